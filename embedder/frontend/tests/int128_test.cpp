/*
 * Compares Int128 with the compiler's own 128-bit integers, which supply the expected values. The
 * local helpers turn an expected number into decimal or hex text; that text is matched against
 * Int128's output and also feeds its string constructor, so results are compared through the
 * public interface alone. Fixed tables cover parsing, stream output, wrap-around and refused
 * input, and a seeded random run then checks the operators against arithmetic modulo 2^128.
 */
#include "frontend/int128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

std::string decimal(i128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // The magnitude is taken in unsigned arithmetic because 2^127, the magnitude of kMin, does not
    // fit i128. Here u128(0) - u128(kMin) yields exactly 2^127, while -v would overflow.
    u128 m = negative ? u128(0) - u128(v) : u128(v);
    std::string s;
    while (m != 0) {
        // Digits come out lowest first, so each goes to the front: 42 gives "2", then "42".
        s.insert(s.begin(), char('0' + int(m % 10)));
        m /= 10;
    }
    return negative ? "-" + s : s;
}

std::string hexPattern(i128 v) {
    // The cast keeps the two's-complement bits, so a negative value prints as a large pattern
    // without a sign: -1 becomes 32 F digits.
    u128 m = u128(v);
    if (m == 0) return "0";
    std::string s;
    while (m != 0) {
        s.insert(s.begin(), "0123456789ABCDEF"[int(m & 15)]);
        m >>= 4;
    }
    return s;
}

// Goes through decimal text to carry all 128 bits, so every test that uses it also relies on the
// string constructor.
Int128 from(i128 v) {
    return Int128(decimal(v));
}

const i128 kMax = i128(~u128(0) >> 1);
// Written as -kMax - 1 because +2^127 cannot be held in i128 and then negated.
const i128 kMin = -kMax - 1;

std::string streamed(const Int128& v, std::ios_base& (*base)(std::ios_base&)) {
    std::ostringstream os;
    os << base << v;
    return os.str();
}

}  // namespace

TEST(Int128, ReadsText) {
    struct Case {
        const char* text;
        i128 expected;
    };
    // Oversized numbers wrap modulo 2^128 in both bases instead of being refused, and a sign or
    // prefix without digits reads as 0. The minus is applied to the wrapped value, so negating
    // 0x80...0 gives kMin again.
    const Case cases[] = {
        {"", 0},
        {"-", 0},
        {"7", 7},
        {"-7", -7},
        {"0x", 0},
        {"-0x", 0},
        {"0x10", 16},
        {"-0x10", -16},
        {"0xabcDEF", 0xabcdef},
        {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", -1},
        {"0x80000000000000000000000000000000", kMin},
        {"-0x80000000000000000000000000000000", kMin},
        {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", kMax},
        {"340282366920938463463374607431768211455", -1},    // 2^128 - 1
        {"170141183460469231731687303715884105728", kMin},  // 2^127
        {"170141183460469231731687303715884105727", kMax},
        {"-170141183460469231731687303715884105728", kMin},
        {"340282366920938463463374607431768211461", 5},    // 2^128 + 5
        {"-340282366920938463463374607431768211457", -1},  // -(2^128 + 1)
        {"0x100000000000000000000000000000005", 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Int128(c.text).ToString(), decimal(c.expected)) << c.text;
    }
}

TEST(Int128, RefusesUnreadableText) {
    // The prefix must be a lower-case 0x and one minus may stand before it, not after. Hex letters
    // need the prefix, so "12a" and "-a" are refused.
    for (const char* text : {"0X10", "12a", "+5", " 5", "5 ", "x", "--5", "0x-5", "0xG", "-a", "1\n"}) {
        try {
            Int128 v(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid string number") << text;
        }
    }
}

TEST(Int128, WritesTextByStreamBase) {
    struct Case {
        i128 value;
        const char* dec;
        const char* hex;
    };
    const Case cases[] = {
        {0, "0", "0"},
        {-1, "-1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {255, "255", "FF"},
        {kMax, "170141183460469231731687303715884105727", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {kMin, "-170141183460469231731687303715884105728", "80000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        const Int128 v = from(c.value);
        EXPECT_EQ(streamed(v, std::dec), c.dec);
        EXPECT_EQ(streamed(v, std::hex), c.hex);
    }
    // 128 bits split into 42 groups of three with two bits left on top, hence a leading 3 and 42
    // sevens.
    EXPECT_EQ(streamed(Int128(-1), std::oct), "3" + std::string(42, '7'));
    EXPECT_EQ(streamed(Int128(8), std::oct), "10");

    std::ostringstream padded;
    // The width counts the sign: "-42" has three characters, so three fill characters bring it to
    // six.
    padded << std::setw(6) << std::setfill('*') << Int128(-42);
    EXPECT_EQ(padded.str(), "***-42");
}

TEST(Int128, StreamInput) {
    std::istringstream in("0x10 -3 bad");
    Int128 a, b, c(9);
    in >> a >> b;
    EXPECT_EQ(a, Int128(16));
    EXPECT_EQ(b, Int128(-3));
    EXPECT_THROW(in >> c, std::runtime_error);

    std::istringstream empty("");
    // Starting at 5 shows that reading from an empty stream overwrites the target with 0.
    Int128 d(5);
    empty >> d;
    EXPECT_EQ(d, Int128(0));
}

TEST(Int128, WrapsAtTheEdges) {
    EXPECT_EQ(from(kMax) + Int128(1), from(kMin));
    EXPECT_EQ(from(kMin) - Int128(1), from(kMax));
    // The right shift is logical: a zero enters at the sign bit, so -1 becomes kMax instead of
    // staying -1.
    EXPECT_EQ(Int128(-1) >> 1, from(kMax));
    EXPECT_EQ(Int128(1) << 127, from(kMin));
    // Counts of 128 and more give 0, where the built-in type would be undefined; negative counts
    // throw.
    EXPECT_EQ(Int128(1) << 128, Int128(0));
    EXPECT_EQ(Int128(-1) >> 200, Int128(0));
    // The true quotient 2^127 does not fit and wraps back to kMin.
    EXPECT_EQ(from(kMin) / Int128(-1), from(kMin));
    EXPECT_EQ(from(kMin) * Int128(-1), from(kMin));
    EXPECT_THROW(Int128(1) << -1, std::invalid_argument);
    EXPECT_THROW(Int128(1) >> -1, std::invalid_argument);
}

TEST(Int128, DivisionAndPower) {
    EXPECT_EQ(Int128(7) / Int128(2), Int128(3));
    // Division truncates towards zero, so -3.5 becomes -3, and a zero divisor yields 0 without a
    // trap.
    EXPECT_EQ(Int128(-7) / Int128(2), Int128(-3));
    EXPECT_EQ(Int128(5) / Int128(0), Int128(0));
    EXPECT_EQ(power(Int128(2), 16) - Int128(1), Int128(65535));
    EXPECT_EQ(power(Int128(2), 96) - Int128(1), Int128("79228162514264337593543950335"));
    EXPECT_EQ(power(Int128(2), 127), from(kMin));
    EXPECT_EQ(power(Int128(2), 128), Int128(0));
    u128 expected = 1;
    // Unsigned multiplication wraps by definition, so 4194307 plain steps give 3^4194307 modulo
    // 2^128 as the reference.
    for (int k = 0; k < (1 << 22) + 3; ++k)
        expected *= 3;
    EXPECT_EQ(power(Int128(3), (1 << 22) + 3), from(i128(expected)));  // wraps many times over
    EXPECT_EQ(power(Int128(-3), 0), Int128(1));
    EXPECT_THROW(power(Int128(2), -1), std::invalid_argument);
}

TEST(Int128, ToInt64) {
    EXPECT_EQ(Int128(-5).ToInt64(), -5);
    // Only the low 64 bits are kept, without saturation: 2^64 + 3 gives 3.
    EXPECT_EQ((power(Int128(2), 64) + Int128(3)).ToInt64(), 3);
    EXPECT_EQ(Int128(INT64_MIN).ToInt64(), INT64_MIN);
    EXPECT_EQ(Int128(INT64_MAX).ToInt64(), INT64_MAX);
}

TEST(Int128, CopiesAreIndependent) {
    Int128 a(5);
    Int128 b(a);
    Int128 c;
    c = a;
    a = Int128(9);
    EXPECT_EQ(b, Int128(5));
    EXPECT_EQ(c, Int128(5));
    c = c;
    EXPECT_EQ(c, Int128(5));
}

// The compiler's 128-bit integer is the reference for wrap-around arithmetic.
TEST(Int128, MatchesCompilerIntegerOnRandomValues) {
    std::mt19937_64 rng(12345);
    auto draw = [&]() -> i128 {
        // Mix full-width values with small ones so that division and
        // comparisons meet both.
        const u128 hi = rng(), lo = rng();
        u128 v = (hi << 64) | lo;
        // Two of the four outcomes keep the full width, one shifts down to a random bit length,
        // and one produces a sign-extended 64-bit value.
        switch (rng() % 4) {
            case 0:
                v >>= (rng() % 128);
                break;
            case 1:
                // The shift happens while the value is still signed, so small negative numbers
                // occur too.
                v = u128(i128(std::int64_t(rng()) >> (rng() % 64)));
                break;
            default:
                break;
        }
        return i128(v);
    };
    for (int i = 0; i < 2000; ++i) {
        const i128 x = draw(), y = draw();
        // Counts stay below 128 because the built-in shifts used as reference are undefined beyond
        // that.
        const int s = int(rng() % 128);
        const Int128 a = from(x), b = from(y);
        SCOPED_TRACE(decimal(x) + " , " + decimal(y));
        // The reference adds in u128 since signed overflow is undefined; the cast back then reads
        // the wrapped bits as signed.
        EXPECT_EQ((a + b).ToString(), decimal(i128(u128(x) + u128(y))));
        EXPECT_EQ((a - b).ToString(), decimal(i128(u128(x) - u128(y))));
        EXPECT_EQ((a * b).ToString(), decimal(i128(u128(x) * u128(y))));
        // A zero divisor and kMin / -1 are undefined for the built-in type, so they are left out
        // here and have fixed expectations in the tests above.
        if (y != 0 && !(x == kMin && y == -1)) {
            EXPECT_EQ((a / b).ToString(), decimal(x / y));
        }
        EXPECT_EQ((a << s).ToString(), decimal(i128(u128(x) << s)));
        EXPECT_EQ((a >> s).ToString(), decimal(i128(u128(x) >> s)));
        EXPECT_EQ((a | b).ToString(), decimal(x | y));
        EXPECT_EQ((a & b).ToString(), decimal(x & y));
        EXPECT_EQ(a < b, x < y);
        EXPECT_EQ(a > b, x > y);
        EXPECT_EQ(a <= b, x <= y);
        EXPECT_EQ(a >= b, x >= y);
        EXPECT_EQ(a == b, x == y);
        EXPECT_EQ(a != b, x != y);
        EXPECT_EQ(a.ToInt64(), std::int64_t(std::uint64_t(u128(x))));
        EXPECT_EQ(a.ToString(16), hexPattern(x));
        EXPECT_EQ(Int128("0x" + hexPattern(x)), a);
        const std::int32_t n = std::int32_t(rng() % 200);
        u128 p = 1;
        for (int k = 0; k < n; ++k)
            p *= u128(x);
        EXPECT_EQ(power(a, n).ToString(), decimal(i128(p)));
    }
}
