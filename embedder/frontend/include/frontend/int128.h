#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// Signed 128-bit integer with two's-complement wrap-around, for watermark
// identifiers (up to 96 bits) and time-code arithmetic beyond 64 bits.
// Every operation returns a new value and leaves its operands unchanged;
// results are brought back into [-2^127, 2^127 - 1].
//
// Text forms: decimal with an optional leading "-", or hexadecimal after a
// "0x" / "-0x" prefix (lower-case x; digits in either case). Unreadable text
// throws std::runtime_error("Invalid string number").
class Int128 {
  public:
    Int128();                    // 0
    Int128(std::int32_t value);  // exact
    Int128(std::int64_t value);  // exact
    explicit Int128(const std::string& text);
    explicit Int128(const char* text);
    Int128(const Int128& other);
    Int128& operator=(const Int128& other);
    ~Int128();

    Int128 operator+(const Int128& rhs) const;
    Int128 operator-(const Int128& rhs) const;
    Int128 operator*(const Int128& rhs) const;
    // Quotient truncated toward zero; a zero divisor gives 0.
    Int128 operator/(const Int128& rhs) const;
    // Shifts and bitwise operations work on the 128-bit pattern, so the
    // right shift is logical: a negative value becomes positive.
    // A negative shift count throws std::invalid_argument.
    Int128 operator<<(int bits) const;
    Int128 operator>>(int bits) const;
    Int128 operator|(const Int128& rhs) const;
    Int128 operator&(const Int128& rhs) const;

    bool operator==(const Int128& rhs) const;
    bool operator!=(const Int128& rhs) const;
    bool operator<(const Int128& rhs) const;
    bool operator>(const Int128& rhs) const;
    bool operator<=(const Int128& rhs) const;
    bool operator>=(const Int128& rhs) const;

    // The low 64 bits of the magnitude, negated for a negative value: exact
    // within the signed 64-bit range.
    std::int64_t ToInt64() const;

    // Text in base 10 (signed), or the 128-bit pattern in base 8 or 16
    // (upper-case digits, no prefix).
    std::string ToString(int base = 10) const;

    // base^exponent with wrap-around; a negative exponent throws
    // std::invalid_argument.
    friend Int128 power(const Int128& base, std::int32_t exponent);

    // Output follows the stream's base field (oct, hex: the 128-bit pattern;
    // otherwise signed decimal) and is written as one string, so width and
    // fill apply to it whole.
    friend std::ostream& operator<<(std::ostream& os, const Int128& value);
    // Reads one whitespace-delimited word; an empty word (failed read) gives
    // 0; unreadable text throws out of the extraction.
    friend std::istream& operator>>(std::istream& is, Int128& value);

  private:
    struct Number;
    explicit Int128(std::unique_ptr<Number> number);
    std::unique_ptr<Number> number_;  // never null
};
