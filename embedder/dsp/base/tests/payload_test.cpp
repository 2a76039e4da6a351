/*
 * Checks how payload bits become symbols of a value and a shift, first for single encoder stages,
 * then for chains and for the packet object that holds a long and a short chain. The encodeWith
 * helper asks a stage for its output length and encodes into a list of that size, so length and
 * encoding are tested together. The packet tests load bits and then read symbols by index, where
 * sync symbols precede the payload of a long packet.
 */
#include "dsp/payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace AudioWM;

namespace {

SymbolList values(std::initializer_list<std::int32_t> v) {
    SymbolList out;
    for (std::int32_t x : v)
        out.push_back({x, 0});
    return out;
}

SymbolList encodeWith(const StackedECEnc& stage, const SymbolList& input) {
    const auto count = static_cast<std::int32_t>(input.size());
    // ChainEncode gets no capacity, so the list must already have the size that ChainLength
    // promises.
    SymbolList out(static_cast<std::size_t>(stage.ChainLength(count)));
    stage.ChainEncode(input.data(), count, out.data());
    return out;
}

}  // namespace

// The shift bits are floor(log2(modulus / step)) and the width adds the n value bits: 16384 / 4096
// = 4 gives 2 shift bits and width 4 + 2 = 6. A zero step gives no shift bits, and a modulus below
// the step gives -1.
TEST(CyclicEncoder, GeometryFromStepAndModulus) {
    struct Case {
        std::int32_t n;
        std::uint32_t step, modulus;
        std::int32_t shiftBits, width;
    };
    const Case cases[] = {
        {2, 1, 2, 1, 3},        {4, 4096, 16384, 2, 6}, {4, 1024, 16384, 4, 8},
        {4, 1024, 32768, 5, 9}, {4, 0, 16384, 0, 4},     // step 0: no shift bits
        {4, 2048, 1024, -1, 3},                          // modulus below step
        {1, 0, 0, 0, 1},        {4, 3000, 16384, 2, 6},  // q = 5 -> floor(log2 5)
    };
    for (const Case& c : cases) {
        const CyclicEncoder e(c.n, c.step, c.modulus);
        EXPECT_EQ(e.shiftBits(), c.shiftBits) << c.step << "/" << c.modulus;
        EXPECT_EQ(e.width(), c.width) << c.step << "/" << c.modulus;
    }
}

// Each group is read highest bit first: n value bits, then the shift bits as a multiple of the
// step. With n = 4 and step 4096 the bits 1,0,1,1,1,0 give value 11 and shift 2 x 4096 = 8192. A
// short last group is filled with zeros, so 0,1 becomes 0,1,0,0, value 4.
TEST(CyclicEncoder, EncodesGroupsIntoValueAndShift) {
    struct Case {
        std::int32_t n;
        std::uint32_t step, modulus;
        SymbolList bits;
        SymbolList expected;
    };
    const Case cases[] = {
        {2, 1, 2, values({1, 0, 1, 1, 0, 1}), {{2, 1}, {2, 1}}},
        {2, 1, 2, values({1, 0, 1, 1}), {{2, 1}, {2, 0}}},  // short last group: trailing zero, no shift bits
        {4, 4096, 16384, values({1, 0, 1, 1, 1, 0}), {{11, 8192}}},
        {4, 4096, 16384, values({1, 1, 1, 1, 1, 1, 0, 1}), {{15, 12288}, {4, 0}}},
        {1, 0, 0, values({1, 0, 1}), {{1, 0}, {0, 0}, {1, 0}}},  // width 1
        {3, 0, 0, values({1, 1, 0, 1}), {{6, 0}, {4, 0}}},       // modulus 0: value bits only
        {2, 1, 2, values({}), {}},
    };
    for (const Case& c : cases) {
        const CyclicEncoder e(c.n, c.step, c.modulus);
        EXPECT_EQ(encodeWith(e, c.bits), c.expected) << c.n << "/" << c.step << "/" << c.modulus;
    }
}

TEST(CyclicEncoder, EncodedLength) {
    const CyclicEncoder e(2, 1, 2);  // width 3
    struct Case {
        std::int32_t bits, symbols;
    };
    for (const Case& c : {Case{6, 2}, Case{7, 3}, Case{0, 0}, Case{1, 1}, Case{3, 1}}) {
        EXPECT_EQ(e.GetEncodedLength(c.bits), c.symbols) << c.bits;
    }
}

TEST(CyclicEncoder, StageWithoutBitsEncodesNothing) {
    // Zero value bits and a modulus below the step: width -1.
    const CyclicEncoder e(0, 2048, 1024);
    // A negative length cast to size_t in encodeWith would ask for a huge list, so a width of -1
    // has to yield 0 symbols.
    EXPECT_EQ(e.GetEncodedLength(8), 0);
    EXPECT_TRUE(encodeWith(e, values({1, 0, 1})).empty());
}

// The shift, rounded to a step index, goes below the value: 11 x 4 + 2 = 46. The shift 8190 still
// gives index 2, as 8190 / 4096 is just under 2. The shift is cleared in each case, even when no
// bits are folded.
TEST(CyclicEncoder, SymbolToValueFoldsShiftBack) {
    struct Case {
        std::int32_t n;
        std::uint32_t step, modulus;
        SymbolPair in;
        std::int32_t value;
    };
    const Case cases[] = {
        {2, 1, 2, {2, 1}, 5},
        {4, 4096, 16384, {11, 8192}, 46},
        {4, 4096, 16384, {11, 8190}, 46},  // shift rounds to the nearest step
        {4, 0, 16384, {11, 8192}, 11},     // no shift bits: value kept
        {4, 2048, 1024, {11, 512}, 11},    // negative shift bits: value kept
    };
    for (const Case& c : cases) {
        const CyclicEncoder e(c.n, c.step, c.modulus);
        SymbolPair p = c.in;
        e.SymbolToValue(p);
        EXPECT_EQ(p.value, c.value) << c.in.value << "," << c.in.shift;
        EXPECT_EQ(p.shift, 0);
    }
}

// Parity j covers the inputs whose index leaves remainder j when divided by p. For 1,0,1,1,0 and p
// = 2, inputs 0, 2, 4 sum to 2 and inputs 1, 3 to 1, so even parity appends 0,1 and odd parity
// 1,0. A count p of zero or less passes the input through.
TEST(ParityEncSymb, AppendsParityValues) {
    struct Case {
        std::int32_t p;
        bool odd;
        SymbolList in;
        SymbolList out;
    };
    const Case cases[] = {
        {2, false, values({1, 0, 1, 1, 0}), values({1, 0, 1, 1, 0, 0, 1})},
        {2, true, values({1, 0, 1, 1, 0}), values({1, 0, 1, 1, 0, 1, 0})},
        {1, false, values({1, 1, 1}), values({1, 1, 1, 1})},
        {3, false, values({1}), values({1, 1, 0, 0})},  // parities 1 and 2 cover no input
        {0, false, values({1, 0, 1}), values({1, 0, 1})},
        {-2, false, values({1, 0, 1}), values({1, 0, 1})},
    };
    for (const Case& c : cases) {
        const ParityEncSymb e(c.p, c.odd);
        EXPECT_EQ(encodeWith(e, c.in), c.out) << c.p << (c.odd ? " odd" : " even");
    }
}

TEST(EncoderChain, LastStageRunsFirst) {
    std::unique_ptr<StackedECEnc> chain;
    StackedECEnc::Append(chain, std::make_unique<CyclicEncoder>(2, 1, 2));
    StackedECEnc::Append(chain, std::make_unique<ParityEncSymb>(2, false));
    ASSERT_NE(chain->next(), nullptr);
    // Parity first makes 4 + 2 = 6 bits, which fill 2 groups of 3; the opposite order would give 2
    // symbols plus 2 parities, 4 in all.
    EXPECT_EQ(chain->ChainLength(4), 2);
    // Parity of 1,0,1,1 (p = 2, even): 0, 1 -> 1,0,1,1,0,1 grouped in threes.
    EXPECT_EQ(encodeWith(*chain, values({1, 0, 1, 1})), (SymbolList{{2, 1}, {2, 1}}));
}

TEST(StackedPld, LongPacketStartsWithSyncSymbols) {
    StackedPld pld({{17, 0}, {18, 100}, {17, 200}}, 4, 0, false, 1, 0);
    EXPECT_EQ(pld.GetSymbolCount(), 7);

    SymbolPair s;
    std::uint8_t longPacket = 9;
    // Before any load every index answers the first sync symbol.
    for (std::int32_t i : {0, 1, 5}) {
        EXPECT_EQ(pld.GetSymbol(s, i, longPacket, 0), (SymbolPair{17, 0})) << i;
        EXPECT_EQ(longPacket, 1);
    }

    const std::vector<std::uint8_t> bits = {1, 0, 1, 1};
    EXPECT_EQ(pld.SetPayloadBits(bits, 1), 0);
    // A nonzero last argument replaces the shift of a sync symbol, and 0 keeps its own. The
    // payload starts at index 3, and its symbol there keeps shift 0 even with the argument 5.
    EXPECT_EQ(pld.GetSymbol(s, 1, longPacket, 5), (SymbolPair{18, 5}));
    EXPECT_EQ(pld.GetSymbol(s, 1, longPacket, 0), (SymbolPair{18, 100}));
    EXPECT_EQ(pld.GetSymbol(s, 3, longPacket, 5), (SymbolPair{1, 0}));
    EXPECT_EQ(pld.GetSymbol(s, 6, longPacket, 0), (SymbolPair{1, 0}));
    EXPECT_EQ(pld.GetSymbol(s, 4, longPacket, 0), (SymbolPair{0, 0}));
    EXPECT_THROW(pld.GetSymbol(s, 7, longPacket, 0), std::out_of_range);
}

// The two chains differ only in the parity kind, so the symbols tell which one ran: a load with
// flag 0 takes the short chain and carries no sync symbol.
TEST(StackedPld, ShortPacketThroughShortChain) {
    StackedPld pld({{17, 0}}, 4, 2, false, 2, 0);
    StackedECEnc::Append(pld.longChain(), std::make_unique<ParityEncSymb>(2, true));
    StackedECEnc::Append(pld.shortChain(), std::make_unique<ParityEncSymb>(2, false));
    EXPECT_EQ(pld.GetShortBitCount(), 2);

    const std::vector<std::uint8_t> bits = {1, 1};
    pld.SetPayloadBits(bits, 0);
    EXPECT_EQ(pld.GetSymbolCount(), 4);  // no sync symbols
    EXPECT_EQ(pld.encodedSymbols(), values({1, 1, 1, 1}));
    SymbolPair s;
    std::uint8_t longPacket = 9;
    EXPECT_EQ(pld.GetSymbol(s, 0, longPacket, 7), (SymbolPair{1, 0}));
    EXPECT_EQ(longPacket, 0);

    const std::vector<std::uint8_t> longBits = {1, 0, 0, 0};
    pld.SetPayloadBits(longBits, 1);
    EXPECT_EQ(pld.GetSymbolCount(), 1 + 6);
    EXPECT_EQ(pld.encodedSymbols(), values({1, 0, 0, 0, 0, 1}));  // odd parity
}

// With the single-kind argument set, the short bit count 5 is dropped, and a load with flag 0
// still gets the sync symbol and the long chain; only the reported flag stays 0.
TEST(StackedPld, SingleKindUsesLongChainForEveryLoad) {
    StackedPld pld({{16, 0}}, 2, 5, true, 2, 0);
    StackedECEnc::Append(pld.longChain(), std::make_unique<ParityEncSymb>(1, true));
    EXPECT_EQ(pld.GetShortBitCount(), 0);

    const std::vector<std::uint8_t> bits = {1, 0};
    pld.SetPayloadBits(bits, 0);
    EXPECT_EQ(pld.GetSymbolCount(), 1 + 3);
    SymbolPair s;
    std::uint8_t longPacket = 9;
    EXPECT_EQ(pld.GetSymbol(s, 0, longPacket, 0), (SymbolPair{16, 0}));
    EXPECT_EQ(longPacket, 0);
    EXPECT_EQ(pld.encodedSymbols(), values({1, 0, 0}));
}

TEST(StackedPld, EmptyLoadOnlySwitchesPacketKind) {
    StackedPld pld({{17, 0}}, 2, 2, false, 2, 0);
    const std::vector<std::uint8_t> bits = {1, 0};
    pld.SetPayloadBits(bits, 1);
    const SymbolList before = pld.encodedSymbols();
    EXPECT_EQ(pld.SetPayloadBits({}, 0), 0);
    EXPECT_EQ(pld.encodedSymbols(), before);
    EXPECT_EQ(pld.GetSymbolCount(), 2);  // short packet now
}

TEST(StackedPld, RefusesBitListShorterThanBitCount) {
    StackedPld pld({{17, 0}}, 8, 0, true, 2, 0);
    StackedECEnc::Append(pld.longChain(), std::make_unique<ParityEncSymb>(2, true));
    const std::vector<std::uint8_t> bits = {1, 0, 1};
    EXPECT_THROW(pld.SetPayloadBits(bits, 1), std::invalid_argument);
}

TEST(StackedPld, SymbolValueFoldsCyclicShift) {
    // Layer-13 style: 4 value bits, cyclic bits 2 with block 16384.
    StackedPld pld({{17, 0}}, 12, 0, true, 4, 2);
    StackedECEnc::Append(pld.longChain(), std::make_unique<CyclicEncoder>(4, 4096, 16384));
    const std::vector<std::uint8_t> bits = {1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
    pld.SetPayloadBits(bits, 1);
    EXPECT_EQ(pld.GetSymbolCount(), 3);
    EXPECT_EQ(pld.GetSymbolValue(1), 46);
    EXPECT_EQ(pld.GetSymbolValue(2), 1);
    EXPECT_EQ(pld.GetSymbolValue(0), 17 << 2);  // a sync symbol folds too
}

TEST(StackedPld, EncodeCyclicSymbol) {
    const StackedPld pld({}, 0, 0, true, 4, 2);
    SymbolPair out{5, 5};
    const std::vector<std::uint8_t> bits = {1, 0, 1, 1, 1, 0};
    // The step is the block size divided by 2^2, 4096, so the last two bits 1,0 give 8192. The
    // empty list after it must clear out, which still holds this result.
    EXPECT_EQ(pld.EncodeCyclicSymbol(out, bits, 16384), (SymbolPair{11, 8192}));
    EXPECT_EQ(pld.EncodeCyclicSymbol(out, {}, 16384), (SymbolPair{0, 0}));
}
