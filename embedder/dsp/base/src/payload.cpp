/*
 * Turns payload bits into a packet's symbols and serves them by index. SetPayloadBits runs the
 * bits through a linked chain of encoder stages and stores the result with the packet kind, which
 * GetSymbol then reads, so the bits must be set before the payload symbols are asked for. Long
 * packets, and all packets of a single-kind payload, put the sync symbols in front; short ones
 * carry encoded symbols alone.
 */
#include "dsp/payload.h"

#include <algorithm>
#include <stdexcept>

namespace AudioWM {

namespace {

// v = 2 v + value over input[from, to), most significant first. Unsigned
// arithmetic: a long run of bits wraps instead of overflowing.
std::uint32_t fold(const SymbolPair* input, std::int32_t from, std::int32_t to) {
    // Bits 1, 0, 1 give 5. An empty range gives 0, which Encode relies on when the input ends
    // before a symbol's shift bits.
    std::uint32_t v = 0;
    for (std::int32_t j = from; j < to; ++j)
        v = 2u * v + static_cast<std::uint32_t>(input[j].value);
    return v;
}

SymbolList toPairs(BitSpan bits) {
    SymbolList pairs(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i)
        pairs[i].value = static_cast<std::int8_t>(bits[i]);
    return pairs;
}

}  // namespace

void StackedECEnc::SymbolToValue(SymbolPair&) const {}

// Recurses to the tail first: the tail sees the raw input count, and each stage nearer the head
// takes the length produced behind it.
std::int32_t StackedECEnc::ChainLength(std::int32_t inputCount) const {
    const std::int32_t n = next_ ? next_->ChainLength(inputCount) : inputCount;
    return GetEncodedLength(n);
}

void StackedECEnc::ChainEncode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const {
    if (!next_) {
        Encode(input, count, output);
        return;
    }
    // The stages behind this one encode into temp, and their output count becomes this stage's
    // input count.
    const std::int32_t m = next_->ChainLength(count);
    SymbolList temp(static_cast<std::size_t>(std::max(m, 0)));
    next_->ChainEncode(input, count, temp.data());
    Encode(temp.data(), m, output);
}

// Adds at the tail, so the newest stage runs first on the raw bits and the head still produces the
// final symbols. Walking the links themselves makes an empty chain no special case.
void StackedECEnc::Append(std::unique_ptr<StackedECEnc>& head, std::unique_ptr<StackedECEnc> stage) {
    std::unique_ptr<StackedECEnc>* slot = &head;
    while (*slot)
        slot = &(*slot)->next_;
    *slot = std::move(stage);
}

CyclicEncoder::CyclicEncoder(std::int32_t bitsPerSymbol, std::uint32_t step, std::uint32_t modulus)
    : step_(step), modulus_(modulus) {
    // The shift carries as many whole bits as fit in modulus / step: 1024 / 256 = 4 gives 2 bits,
    // and a quotient of 5 still gives 2. A zero step counts as a quotient of 1, hence no shift
    // bits.
    std::uint32_t q = step == 0 ? 1u : modulus / step;
    shiftBits_ = q == 0 ? -1 : 0;
    while (q > 1) {
        q >>= 1;
        ++shiftBits_;
    }
    width_ = bitsPerSymbol + shiftBits_;
}

void CyclicEncoder::SymbolToValue(SymbolPair& pair) const {
    // Negative shift bits (modulus below step) carry nothing in the shift.
    if (shiftBits_ > 0) {
        // Adding 0.5 before the truncating cast picks the nearest step: with step 256, a shift of
        // 500 gives 1.95 + 0.5, index 2.
        const double index =
            static_cast<double>(static_cast<float>(pair.shift) / static_cast<float>(step_)) + 0.5;
        // Reverses the split made by Encode: value 1 and index 2 with 2 shift bits give 1 x 4 + 2
        // = 6, the original bits 1, 1, 0.
        pair.value = static_cast<std::int32_t>((static_cast<std::uint32_t>(pair.value) << shiftBits_) +
                                               static_cast<std::uint32_t>(static_cast<std::int32_t>(index)));
    }
    pair.shift = 0;
}

std::int32_t CyclicEncoder::GetEncodedLength(std::int32_t inputCount) const {
    // A stage that consumes no bits per symbol (only from a modulus below the
    // step) encodes nothing rather than dividing by zero or looping forever.
    if (width_ < 1) return 0;
    // Rounds up so a partial last group still gets a symbol: 7 bits at width 3 need 3 symbols.
    return (inputCount + width_ - 1) / width_;
}

void CyclicEncoder::Encode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const {
    if (width_ < 1) return;
    if (width_ == 1) {
        for (std::int32_t k = 0; k < count; ++k)
            output[k] = {input[k].value, 0};
        return;
    }
    // Each group's leading bits form the value and the rest choose a multiple of step_. With one
    // value bit, two shift bits, step 256 and modulus 1024, bits 1, 1, 0 give value 1 and shift 2
    // x 256 = 512.
    const std::int32_t valueBits = width_ - shiftBits_;
    std::int32_t i = 0;
    for (std::int32_t pos = 0; pos < count; pos += width_, ++i) {
        const std::int32_t end = std::min(count, pos + valueBits);
        std::uint32_t v = fold(input, pos, end);
        if (pos + valueBits > count) v <<= valueBits - (count - pos);  // missing bits are trailing zeros
        output[i].value = static_cast<std::int32_t>(v);
        if (modulus_ != 0) {
            const std::uint32_t f = fold(input, end, std::min(count, pos + width_));
            output[i].shift = static_cast<std::int32_t>((f * step_) % modulus_);
        } else {
            output[i].shift = 0;
        }
    }
}

// A negative parity count would shrink the output below the copied inputs: it adds nothing.
ParityEncSymb::ParityEncSymb(std::int32_t parityCount, bool odd)
    : parityCount_(std::max(parityCount, 0)), odd_(odd) {}

std::int32_t ParityEncSymb::GetEncodedLength(std::int32_t inputCount) const {
    return inputCount + parityCount_;
}

void ParityEncSymb::Encode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const {
    // Only values are copied; the shift fields of output are left as they were.
    for (std::int32_t k = 0; k < count; ++k)
        output[k].value = input[k].value;
    for (std::int32_t j = 0; j < parityCount_; ++j) {
        std::int32_t acc = odd_ ? 1 : 0;
        // Parity j covers every parityCount_-th input from j on. Inputs 1, 0, 1, 1 with two
        // parities append 0, 1, or 1, 0 when odd_ is set.
        for (std::int32_t k = j; k < count; k += parityCount_)
            acc = (acc + input[k].value) & 1;
        output[count + j].value = acc;
    }
}

StackedPld::StackedPld(SymbolList sync, std::int32_t longBitCount, std::int32_t shortBitCount,
                       bool singleKind, std::int32_t bitsPerSymbolValue, std::int32_t cyclicBits)
    : sync_(std::move(sync)),
      longBitCount_(longBitCount),
      shortBitCount_(shortBitCount),
      singleKind_(singleKind),
      bitsPerSymbolValue_(bitsPerSymbolValue),
      cyclicBits_(cyclicBits) {}

std::int32_t StackedPld::GetLongBitCount() const {
    return longBitCount_;
}

std::int32_t StackedPld::GetShortBitCount() const {
    return singleKind_ ? 0 : shortBitCount_;
}

std::int32_t StackedPld::GetLongEncodedLength(std::int32_t bitCount) const {
    return longChain_ ? longChain_->ChainLength(bitCount) : bitCount;
}

std::int32_t StackedPld::GetShortEncodedLength(std::int32_t bitCount) const {
    return shortChain_ ? shortChain_->ChainLength(bitCount) : bitCount;
}

std::int32_t StackedPld::GetSymbolCount() const {
    if (!longPacket_ && !singleKind_) return GetShortEncodedLength(shortBitCount_);
    return static_cast<std::int32_t>(sync_.size()) + GetLongEncodedLength(longBitCount_);
}

std::int32_t StackedPld::SetPayloadBits(BitSpan bits, std::uint8_t longPacket) {
    // An empty bit list keeps the symbols already encoded and changes only the packet kind.
    if (!bits.empty()) {
        const bool useLong = longPacket || singleKind_;
        const StackedECEnc* chain = useLong ? longChain_.get() : shortChain_.get();
        const std::int32_t bitCount = useLong ? longBitCount_ : shortBitCount_;
        SymbolList pairs = toPairs(bits);
        if (!chain) {
            // Without a chain the whole list is stored, whatever bitCount says.
            encoded_ = std::move(pairs);
        } else {
            // The chain reads exactly bitCount inputs; a shorter list would be
            // read past its end.
            if (bitCount < 0 || static_cast<std::size_t>(bitCount) > pairs.size()) {
                // Thrown before any member changes, so the previous payload and packet kind
                // survive.
                throw std::invalid_argument("payload bit list shorter than the packet's bit count");
            }
            SymbolList encoded(static_cast<std::size_t>(std::max(chain->ChainLength(bitCount), 0)));
            chain->ChainEncode(pairs.data(), bitCount, encoded.data());
            encoded_ = std::move(encoded);
        }
    }
    longPacket_ = longPacket;
    return 0;
}

SymbolPair& StackedPld::GetSymbol(SymbolPair& out, std::int32_t index, std::uint8_t& longPacket,
                                  std::int32_t phase) const {
    longPacket = longPacket_;
    if (longPacket_ || singleKind_) {
        const auto syncCount = static_cast<std::int32_t>(sync_.size());
        // With 8 sync symbols, index 3 reads the sync list and index 10 reads encoded_[2]. While
        // nothing is encoded, every index answers with the first sync symbol.
        if (encoded_.empty() || (index >= 0 && index < syncCount)) {
            out = sync_.at(encoded_.empty() ? 0 : static_cast<std::size_t>(index));
            // A positive phase replaces the shift of sync symbols only; encoded symbols keep
            // theirs.
            if (phase > 0) out.shift = phase;
            return out;
        }
        index -= syncCount;
    }
    // An index outside the list, negative ones included, throws std::out_of_range.
    out = encoded_.at(static_cast<std::size_t>(index));
    return out;
}

std::int32_t StackedPld::GetSymbolValue(std::int32_t index) const {
    SymbolPair pair;
    std::uint8_t longPacket = 0;
    GetSymbol(pair, index, longPacket, 0);
    // The head stage made the final symbols, so it is the one asked to merge the shift back into
    // the value.
    if (cyclicBits_ > 0 && longChain_) longChain_->SymbolToValue(pair);
    return pair.value;
}

SymbolPair& StackedPld::EncodeCyclicSymbol(SymbolPair& out, BitSpan bits, std::uint32_t modulus) const {
    out = {};
    if (bits.empty()) return out;
    // Shifting a 32-bit value by 32 or more is undefined, so such counts give step 0. With modulus
    // 1024, 2 cyclic bits give step 256.
    const std::uint32_t step = cyclicBits_ >= 32 ? 0u : modulus >> std::max(cyclicBits_, 0);
    const CyclicEncoder encoder(bitsPerSymbolValue_, step, modulus);
    const SymbolList pairs = toPairs(bits);
    const auto count = static_cast<std::int32_t>(pairs.size());
    SymbolList encoded(static_cast<std::size_t>(encoder.GetEncodedLength(count)));
    if (encoded.empty()) return out;
    encoder.Encode(pairs.data(), count, encoded.data());
    // Only the first symbol is returned; bits beyond its width have no effect.
    out = encoded[0];
    return out;
}

}  // namespace AudioWM
