#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Payload coding: one packet of payload bits becomes the sequence of symbols
// that the core marks, one after another, into the audio. A long packet is a
// fixed list of sync symbols followed by the encoded payload; a short packet
// carries encoded symbols only. Encoding runs through a chain of stages whose
// last stage is applied first.
namespace AudioWM {

// One symbol: a value and a cyclic shift (in samples with the worker's
// settings: a multiple of the sub-block length below the block length).
struct SymbolPair {
    std::int32_t value = 0;
    std::int32_t shift = 0;
    bool operator==(const SymbolPair&) const = default;
};

using SymbolList = std::vector<SymbolPair>;

// One bit per byte.
using BitSpan = std::span<const std::uint8_t>;

// One encoder stage of a chain; owns the stages behind it.
class StackedECEnc {
  public:
    virtual ~StackedECEnc() = default;
    // Folds a symbol's shift back into its value (stages that move bits into
    // the shift undo that here); the base leaves the pair alone.
    virtual void SymbolToValue(SymbolPair& pair) const;
    virtual std::int32_t GetEncodedLength(std::int32_t inputCount) const = 0;
    // output holds GetEncodedLength(count) zero-filled pairs.
    virtual void Encode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const = 0;

    StackedECEnc* next() const { return next_.get(); }

    // Length through this stage and every stage behind it.
    std::int32_t ChainLength(std::int32_t inputCount) const;
    // Encodes through the stages behind this one first, then through this one.
    void ChainEncode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const;

    // Links stage behind the last stage of the chain starting at head (an
    // empty chain takes it as its head).
    static void Append(std::unique_ptr<StackedECEnc>& head, std::unique_ptr<StackedECEnc> stage);

  private:
    std::unique_ptr<StackedECEnc> next_;
};

// Groups bits into symbols: the first width - shiftBits bits of a group form
// the value, the remaining shiftBits bits choose the cyclic shift as a
// multiple of step modulo modulus.
class CyclicEncoder : public StackedECEnc {
  public:
    // bitsPerSymbol value bits per symbol; shift bits = floor(log2(modulus /
    // step)) (0 for step 0, -1 when modulus < step).
    CyclicEncoder(std::int32_t bitsPerSymbol, std::uint32_t step, std::uint32_t modulus);

    void SymbolToValue(SymbolPair& pair) const override;
    std::int32_t GetEncodedLength(std::int32_t inputCount) const override;
    void Encode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const override;

    std::uint32_t step() const { return step_; }
    std::uint32_t modulus() const { return modulus_; }
    std::int32_t width() const { return width_; }
    std::int32_t shiftBits() const { return shiftBits_; }

  private:
    std::uint32_t step_;
    std::uint32_t modulus_;
    std::int32_t width_;  // input bits consumed per output symbol
    std::int32_t shiftBits_;
};

// Appends parityCount parity values: parity j covers inputs j, j + p, j + 2p...
// An odd stage starts its accumulators at 1.
class ParityEncSymb : public StackedECEnc {
  public:
    ParityEncSymb(std::int32_t parityCount, bool odd);

    std::int32_t GetEncodedLength(std::int32_t inputCount) const override;
    void Encode(const SymbolPair* input, std::int32_t count, SymbolPair* output) const override;

    std::int32_t parityCount() const { return parityCount_; }
    bool odd() const { return odd_; }

  private:
    std::int32_t parityCount_;
    bool odd_;
};

// A packet source: load bits, then read the packet symbol by symbol.
class Payload {
  public:
    virtual ~Payload() = default;
    virtual std::int32_t GetSymbolValue(std::int32_t index) const = 0;
    // Symbol index of the packet last loaded; longPacket receives its kind.
    virtual SymbolPair& GetSymbol(SymbolPair& out, std::int32_t index, std::uint8_t& longPacket,
                                  std::int32_t phase) const = 0;
    virtual std::int32_t GetSymbolCount() const = 0;
    virtual std::int32_t GetLongBitCount() const = 0;
    virtual std::int32_t GetShortBitCount() const = 0;
    virtual std::int32_t SetPayloadBits(BitSpan bits, std::uint8_t longPacket) = 0;
    virtual SymbolPair& EncodeCyclicSymbol(SymbolPair& out, BitSpan bits, std::uint32_t modulus) const = 0;
    virtual std::int32_t GetLongEncodedLength(std::int32_t bitCount) const = 0;
    virtual std::int32_t GetShortEncodedLength(std::int32_t bitCount) const = 0;
};

// Payload of sync symbols and two encoder chains (long and short packets).
class StackedPld : public Payload {
  public:
    // singleKind: no separate short packet; every load goes through the long
    // chain and every packet starts with the sync symbols.
    StackedPld(SymbolList sync, std::int32_t longBitCount, std::int32_t shortBitCount, bool singleKind,
               std::int32_t bitsPerSymbolValue, std::int32_t cyclicBits);

    std::int32_t GetSymbolValue(std::int32_t index) const override;
    // phase > 0 replaces a sync symbol's shift.
    SymbolPair& GetSymbol(SymbolPair& out, std::int32_t index, std::uint8_t& longPacket,
                          std::int32_t phase) const override;
    std::int32_t GetSymbolCount() const override;
    std::int32_t GetLongBitCount() const override;
    std::int32_t GetShortBitCount() const override;
    // bits must hold at least the configured bit count of the chosen chain;
    // an empty list only switches the packet kind.
    std::int32_t SetPayloadBits(BitSpan bits, std::uint8_t longPacket) override;
    SymbolPair& EncodeCyclicSymbol(SymbolPair& out, BitSpan bits, std::uint32_t modulus) const override;
    std::int32_t GetLongEncodedLength(std::int32_t bitCount) const override;
    std::int32_t GetShortEncodedLength(std::int32_t bitCount) const override;

    // Chains, for the descriptor functions that append stages.
    std::unique_ptr<StackedECEnc>& longChain() { return longChain_; }
    std::unique_ptr<StackedECEnc>& shortChain() { return shortChain_; }
    const SymbolList& syncSymbols() const { return sync_; }
    const SymbolList& encodedSymbols() const { return encoded_; }
    bool singleKind() const { return singleKind_; }
    std::int32_t bitsPerSymbolValue() const { return bitsPerSymbolValue_; }
    std::int32_t cyclicBits() const { return cyclicBits_; }

  private:
    SymbolList sync_;
    std::unique_ptr<StackedECEnc> longChain_;
    std::unique_ptr<StackedECEnc> shortChain_;
    std::int32_t longBitCount_;
    std::int32_t shortBitCount_;
    SymbolList encoded_;
    std::uint8_t longPacket_ = 1;
    bool singleKind_;
    std::int32_t bitsPerSymbolValue_;
    std::int32_t cyclicBits_;
};

}  // namespace AudioWM
