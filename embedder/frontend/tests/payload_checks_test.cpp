/*
 * Tests how many bits a payload may use and whether an identifier and a time code fit into them.
 * Widths are looked up by layer type, then the range check is tried both through a configuration
 * number and with widths given directly, so the two entry points can be compared on the same
 * limits. Both answer 0 for a fit and a negative code for the reason of a refusal, and the last
 * test turns such codes into text.
 */
#include "frontend/payload_checks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Bounds such as 2^96 do not fit a 64-bit literal. pow2(n) - 1 is the largest value of n bits and
// pow2(n) the first one too large.
Int128 pow2(int bits) {
    return power(Int128(2), bits);
}

}  // namespace

TEST(PayloadBitsForType, EveryLayerType) {
    struct Case {
        std::int32_t type, id, tc, extra;
        bool valid;
    };
    // Unknown types answer false but still fill the outputs: 32 identifier bits for an even type
    // and 96 for an odd one, negatives included. In C++ -1 % 2 is -1, so a parity test written as
    // == 1 would put type -1 among the even ones.
    std::vector<Case> cases = {
        {5, 16, 20, 0, true},  {6, 32, 0, 0, true},   {7, 96, 0, 0, true},   {8, 32, 16, 0, true},
        {22, 32, 0, 0, false}, {4, 32, 0, 0, false},  {0, 32, 0, 0, false},  {27, 96, 0, 0, false},
        {3, 96, 0, 0, false},  {-1, 96, 0, 0, false}, {-2, 32, 0, 0, false},
    };
    for (std::int32_t t = 9; t <= 21; ++t)
        cases.push_back({t, t % 2 ? 96 : 32, 0, 0, true});
    for (std::int32_t t = 23; t <= 26; ++t)
        cases.push_back({t, 32, 21, 10, true});
    for (const Case& c : cases) {
        // No case expects -7, so an output that the call leaves unwritten fails the comparison.
        std::int32_t id = -7, tc = -7, extra = -7;
        EXPECT_EQ(PayloadBitsForType(c.type, id, tc, extra), c.valid) << c.type;
        EXPECT_EQ(id, c.id) << c.type;
        EXPECT_EQ(tc, c.tc) << c.type;
        EXPECT_EQ(extra, c.extra) << c.type;
    }
}

TEST(CheckLayerPayload, Results) {
    struct Case {
        std::int32_t config, type;
        Int128 id, tc;
        std::int32_t result;
    };
    // Configurations 10 and 18 do not depend on the type, so 99 and 0 pass there, while 13 needs a
    // known one. Limits follow the widths: 16 bits allow identifiers to 65535 and 20 bits allow
    // time codes to 1048575.
    const Case cases[] = {
        {10, 0, Int128(65535), Int128(1048575), 0},
        {10, 99, Int128(0), Int128(0), 0},
        {10, 0, Int128(65536), Int128(0), -3},
        {10, 0, Int128(0), Int128(1048576), -4},
        {10, 0, Int128(-1), Int128(0), -3},
        {10, 0, Int128(0), Int128(-1), -4},
        {13, 6, Int128(std::int64_t(4294967295)), Int128(0), 0},
        {13, 6, Int128(std::int64_t(4294967295)), Int128(1), -4},
        {13, 6, Int128(std::int64_t(4294967296)), Int128(0), -3},
        {13, 6, Int128(0), Int128(-1), 0},  // no time-code bits: only a positive time code is refused
        {13, 7, pow2(96) - Int128(1), Int128(0), 0},
        {13, 7, pow2(96), Int128(0), -3},
        {13, 8, Int128(1), Int128(65535), 0},
        {13, 8, Int128(1), Int128(65536), -4},
        {13, 22, Int128(0), Int128(0), -1},
        {13, 4, Int128(0), Int128(0), -1},
        {18, 0, pow2(32) - Int128(1), pow2(21) - Int128(1), 0},
        {18, 0, pow2(32), Int128(0), -3},
        {18, 0, Int128(0), pow2(21), -4},
        {11, 6, Int128(0), Int128(0), -1},
        {0, 6, Int128(0), Int128(0), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckLayerPayload(c.config, c.type, c.id, c.tc), c.result)
            << c.config << "/" << c.type << " id " << c.id << " tc " << c.tc;
    }
}

TEST(CheckPayloadBits, Results) {
    struct Case {
        std::int32_t idBits, tcBits;
        Int128 id, tc;
        std::int32_t result;
    };
    // One zero width is allowed and means that the value must not be positive; both zero, or
    // either negative, gives -2. With a positive width, negative values are refused too.
    const Case cases[] = {
        {0, 0, Int128(0), Int128(0), -2},         {-1, 20, Int128(0), Int128(0), -2},
        {16, -1, Int128(0), Int128(0), -2},       {0, 20, Int128(5), Int128(0), -3},
        {0, 20, Int128(-5), Int128(0), 0},  // no identifier bits: only a positive identifier is refused
        {16, 20, Int128(0), Int128(-1), -4},      {16, 20, Int128(65535), Int128(1048575), 0},
        {16, 20, Int128(65536), Int128(0), -3},   {16, 20, Int128(-1), Int128(0), -3},
        {16, 20, Int128(0), Int128(1048576), -4}, {32, 0, Int128(1), Int128(1), -4},
        {32, 0, Int128(1), Int128(0), 0},         {96, 0, pow2(96) - Int128(1), Int128(0), 0},
        {96, 0, pow2(96), Int128(0), -3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPayloadBits(c.idBits, c.tcBits, c.id, c.tc), c.result)
            << c.idBits << "/" << c.tcBits << " id " << c.id << " tc " << c.tc;
    }
}

TEST(PayloadCheckText, Messages) {
    struct Case {
        std::int32_t result;
        const char* text;
    };
    // Codes without a text of their own, here -6 and the positive 1, share the general message.
    const Case cases[] = {
        {0, "No error."},
        {-1, "Unable to get payload size."},
        {-2, "Invalid payload size."},
        {-3, "Watermark ID value is not compatible with the number of bits allowed."},
        {-4, "Timecode value is not compatible with the number of bits allowed."},
        {-5, "Unknown Watermark strength value."},
        {-40, "Invalid identifier type."},
        {-6, "Check payload general error."},
        {1, "Check payload general error."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PayloadCheckText(c.result), c.text) << c.result;
}
