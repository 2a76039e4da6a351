/*
 * Implements a signed 128-bit integer on top of libtommath's unbounded numbers. Arithmetic is done
 * exactly and then passed through wrap, which brings the result back into the signed range as
 * two's-complement overflow would. libtommath stores a sign and a magnitude, so shifts, bitwise
 * operators and octal or hex output first turn the value into its non-negative bit pattern with
 * unsignedForm. Library errors become C++ exceptions through check.
 */
#include "frontend/int128.h"

#include <tommath.h>

#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

const char* const kInvalidNumber = "Invalid string number";

void check(mp_err err) {
    if (err == MP_OKAY) return;
    if (err == MP_MEM) throw std::bad_alloc();
    throw std::runtime_error("big integer operation failed");
}

bool isDigitOf(char c, int base) {
    // In base 10 or 16 all ten decimal digits pass; letters are accepted only in base 16, in
    // either case.
    if (c >= '0' && c <= '9') return base > c - '0';
    if (base != 16) return false;
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// RAII owner of one libtommath number.
struct Int128::Number {
    mp_int v;
    Number() { check(mp_init(&v)); }
    Number(const Number& other) { check(mp_init_copy(&v, &other.v)); }
    // A member-wise copy would leave two owners of the same digit storage, and both would clear
    // it.
    Number& operator=(const Number&) = delete;
    ~Number() { mp_clear(&v); }
};

namespace {

void powerOfTwo(mp_int* out, int bits) {
    check(mp_2expt(out, bits));
}

// v := the value in [-2^127, 2^127 - 1] that equals v modulo 2^128.
void wrap(mp_int* v) {
    mp_int modulus, half;
    check(mp_init(&modulus));
    // The guard below does not exist yet, so modulus has to be cleared by hand if the second init
    // fails.
    if (mp_init(&half) != MP_OKAY) {
        mp_clear(&modulus);
        throw std::bad_alloc();
    }
    struct Guard {
        mp_int* a;
        mp_int* b;
        ~Guard() {
            mp_clear(a);
            mp_clear(b);
        }
    } guard{&modulus, &half};
    powerOfTwo(&modulus, 128);
    powerOfTwo(&half, 127);
    check(mp_mod(v, &modulus, v));  // non-negative remainder
    // Values from 2^127 up stand for negatives: 2^127 becomes -2^127, and -1, which mp_mod turned
    // into 2^128 - 1, becomes -1 again.
    if (mp_cmp(v, &half) != MP_LT) check(mp_sub(v, &modulus, v));
}

// out := the 128-bit two's-complement pattern of a wrapped value, as a
// non-negative number.
void unsignedForm(const mp_int* v, mp_int* out) {
    check(mp_copy(v, out));
    // Adding 2^128 gives a negative value its bit pattern: -1 becomes 2^128 - 1. The error is kept
    // in err and checked only after mp_clear, so a throw does not leak modulus.
    if (mp_isneg(out) == MP_YES) {
        mp_int modulus;
        check(mp_init(&modulus));
        mp_err err = mp_2expt(&modulus, 128);
        if (err == MP_OKAY) err = mp_add(out, &modulus, out);
        mp_clear(&modulus);
        check(err);
    }
}

std::string radixText(const mp_int* v, int base) {
    int size = 0;
    check(mp_radix_size(v, base, &size));
    std::vector<char> text(static_cast<std::size_t>(size) + 1, '\0');
    check(mp_to_radix(v, text.data(), text.size(), nullptr, base));
    return std::string(text.data());
}

// Reads digits of one base (nothing else: no sign, no space) into out.
void readDigits(const std::string& digits, int base, mp_int* out) {
    // Checked here because mp_read_radix accepts a sign of its own; without this loop "--5" would
    // get through after parse has removed the first minus.
    for (char c : digits) {
        if (!isDigitOf(c, base)) throw std::runtime_error(kInvalidNumber);
    }
    // No digits count as zero, so "", "-" and "0x" all parse to 0.
    if (digits.empty()) {
        mp_zero(out);
        return;
    }
    if (mp_read_radix(out, digits.c_str(), base) != MP_OKAY) throw std::runtime_error(kInvalidNumber);
}

void parse(const std::string& text, mp_int* out) {
    const bool negative = !text.empty() && text[0] == '-';
    // A single character cannot hold a prefix: "7" is read as a digit and a lone "-" as an empty
    // number.
    if (text.size() < 2) {
        readDigits(negative ? std::string() : text, 10, out);
        return;
    }
    const std::size_t prefix = negative ? 1 : 0;
    // Hex digits are read as a bit pattern, so "0x" followed by 32 f digits is -1, and the same
    // text with a leading minus is 1. Only a lowercase x is recognised; "0X1" fails as a decimal
    // number.
    if (text.compare(prefix, 2, "0x") == 0) {
        readDigits(text.substr(prefix + 2), 16, out);
        wrap(out);
        if (negative) {
            check(mp_neg(out, out));
            wrap(out);  // -(-2^127) is 2^127, which wraps back
        }
        return;
    }
    readDigits(text.substr(prefix), 10, out);
    if (negative) check(mp_neg(out, out));
    // Decimal text outside the range wraps instead of failing: 2^127 written out gives -2^127.
    wrap(out);
}

}  // namespace

Int128::Int128() : number_(std::make_unique<Number>()) {}

Int128::Int128(std::int32_t value) : Int128() {
    mp_set_i32(&number_->v, value);
}

Int128::Int128(std::int64_t value) : Int128() {
    mp_set_i64(&number_->v, value);
}

Int128::Int128(const std::string& text) : Int128() {
    parse(text, &number_->v);
}

// A null pointer is treated like empty text and gives 0.
Int128::Int128(const char* text) : Int128(std::string(text ? text : "")) {}

Int128::Int128(const Int128& other) : number_(std::make_unique<Number>(*other.number_)) {}

// Takes over a finished result without copying it; the operators wrap the number before they pass
// it in.
Int128::Int128(std::unique_ptr<Number> number) : number_(std::move(number)) {}

Int128& Int128::operator=(const Int128& other) {
    if (this != &other) check(mp_copy(&other.number_->v, &number_->v));
    return *this;
}

Int128::~Int128() = default;

Int128 Int128::operator+(const Int128& rhs) const {
    auto r = std::make_unique<Number>();
    check(mp_add(&number_->v, &rhs.number_->v, &r->v));
    // The largest value plus 1 wraps to -2^127.
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator-(const Int128& rhs) const {
    auto r = std::make_unique<Number>();
    check(mp_sub(&number_->v, &rhs.number_->v, &r->v));
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator*(const Int128& rhs) const {
    auto r = std::make_unique<Number>();
    check(mp_mul(&number_->v, &rhs.number_->v, &r->v));
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator/(const Int128& rhs) const {
    auto r = std::make_unique<Number>();
    // Division by zero answers 0 instead of throwing. Other quotients are truncated toward zero,
    // so -7 / 2 is -3.
    if (mp_iszero(&rhs.number_->v) == MP_YES) return Int128(std::move(r));
    check(mp_div(&number_->v, &rhs.number_->v, &r->v, nullptr));
    wrap(&r->v);  // -2^127 / -1
    return Int128(std::move(r));
}

Int128 Int128::operator<<(int bits) const {
    if (bits < 0) throw std::invalid_argument("negative shift count");
    auto r = std::make_unique<Number>();
    if (bits >= 128) return Int128(std::move(r));
    unsignedForm(&number_->v, &r->v);
    check(mp_mul_2d(&r->v, bits, &r->v));
    // Drops the bits pushed past bit 127 and restores the sign: 1 << 127 is -2^127.
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator>>(int bits) const {
    if (bits < 0) throw std::invalid_argument("negative shift count");
    auto r = std::make_unique<Number>();
    if (bits >= 128) return Int128(std::move(r));
    // Shifting the unsigned pattern fills with zeros from the left instead of copying the sign, so
    // -1 >> 1 is 2^127 - 1.
    unsignedForm(&number_->v, &r->v);
    check(mp_div_2d(&r->v, bits, &r->v, nullptr));
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator|(const Int128& rhs) const {
    Number a, b;
    unsignedForm(&number_->v, &a.v);
    unsignedForm(&rhs.number_->v, &b.v);
    auto r = std::make_unique<Number>();
    check(mp_or(&a.v, &b.v, &r->v));
    wrap(&r->v);
    return Int128(std::move(r));
}

Int128 Int128::operator&(const Int128& rhs) const {
    // Both operands become non-negative patterns first, so -1 acts as 128 set bits and -1 & 255 is
    // 255.
    Number a, b;
    unsignedForm(&number_->v, &a.v);
    unsignedForm(&rhs.number_->v, &b.v);
    auto r = std::make_unique<Number>();
    check(mp_and(&a.v, &b.v, &r->v));
    wrap(&r->v);
    return Int128(std::move(r));
}

bool Int128::operator==(const Int128& rhs) const {
    // A plain signed comparison is enough because wrapped values have exactly one representation
    // per bit pattern.
    return mp_cmp(&number_->v, &rhs.number_->v) == MP_EQ;
}
bool Int128::operator!=(const Int128& rhs) const {
    return !(*this == rhs);
}
bool Int128::operator<(const Int128& rhs) const {
    return mp_cmp(&number_->v, &rhs.number_->v) == MP_LT;
}
bool Int128::operator>(const Int128& rhs) const {
    return mp_cmp(&number_->v, &rhs.number_->v) == MP_GT;
}
bool Int128::operator<=(const Int128& rhs) const {
    return !(*this > rhs);
}
bool Int128::operator>=(const Int128& rhs) const {
    return !(*this < rhs);
}

std::int64_t Int128::ToInt64() const {
    // Keeps the low 64 bits and drops the rest, so 2^64 + 3 gives 3. For a negative number the
    // magnitude is negated in unsigned arithmetic: -5 has magnitude 5, and ~5 + 1 is the pattern
    // of -5.
    const std::uint64_t low = mp_get_mag_u64(&number_->v);
    const std::uint64_t bits = mp_isneg(&number_->v) == MP_YES ? ~low + 1u : low;
    return static_cast<std::int64_t>(bits);
}

std::string Int128::ToString(int base) const {
    // Bases other than 8 and 16 fall back to signed decimal. Octal and hex show the bit pattern
    // without a prefix, so -1 in hex is 32 F digits, and the text constructor would not read such
    // output back as hex.
    if (base != 8 && base != 16) return radixText(&number_->v, 10);
    Number pattern;
    unsignedForm(&number_->v, &pattern.v);
    return radixText(&pattern.v, base);
}

Int128 power(const Int128& base, std::int32_t exponent) {
    if (exponent < 0) throw std::invalid_argument("negative exponent");
    // Square and multiply with a wrap after each step: the same result as the
    // exact power wrapped once, without numbers of millions of digits.
    Int128 result(1);
    Int128 square(base);
    for (std::uint32_t n = static_cast<std::uint32_t>(exponent); n != 0; n >>= 1) {
        // For exponent 13, binary 1101, the result collects base^1, base^4 and base^8. Exponent 0
        // skips the loop and gives 1.
        if (n & 1u) result = result * square;
        // The last round needs no further square, so it is skipped.
        if (n > 1) square = square * square;
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const Int128& value) {
    const auto basefield = os.flags() & std::ios_base::basefield;
    int base = 10;
    if (basefield == std::ios_base::oct)
        base = 8;
    else if (basefield == std::ios_base::hex)
        base = 16;
    return os << value.ToString(base);
}

std::istream& operator>>(std::istream& is, Int128& value) {
    std::string word;
    is >> word;
    // The word's own prefix decides the base, not the stream's hex or oct flag. A malformed word
    // throws instead of setting failbit, and if nothing could be read the value becomes 0.
    value = Int128(word);
    return is;
}
