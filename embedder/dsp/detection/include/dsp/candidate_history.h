#pragma once
// Bounded history of candidate watermark offsets and the vote that turns it into a confidence.
// Offsets are positions within a period of P samples, always kept wrapped into the period
// centred on 0. Used by the detectors only, on the embedding thread.

#include <cstdint>
#include <vector>

namespace dsp {

// One detection step's candidate: where the watermark seems to be, how much it counts, how strong.
struct OffsetCandidate {
    std::int32_t offset = 0;  // samples within the period, wrapped
    std::int32_t weight = 0;  // added to the offset's histogram bin by the vote
    float strength = 0.0f;    // signed detection measure; the vote averages it
    bool polarity = false;    // in a vote result: averaged strength >= 0
};
static_assert(sizeof(OffsetCandidate) == 16);

// x wrapped into the period P (P > 0): [-P/2, P/2 - 1] for even P, [-(P-1)/2, (P-1)/2] for odd P.
std::int32_t WrapOffset(std::int64_t x, std::int32_t period);

// d = wrap(b - a, P); returns |d| <= tolerance.
bool OffsetDifference(std::int32_t a, std::int32_t b, std::int32_t period, std::int32_t tolerance,
                      std::int32_t& difference);

class CandidateHistory {
  public:
    // capacity: entries kept after an append (8 for single-slot layers, 32 for multi-slot ones).
    explicit CandidateHistory(std::uint32_t capacity, bool neighbour = false);

    // Wraps the candidate's offset into the period (the caller's copy too), appends it and drops
    // the oldest entry when the history would exceed its capacity.
    void Append(OffsetCandidate& candidate, std::int32_t period);

    // Moves the reference frame: every offset becomes wrap(offset - delta, P).
    void Shift(std::int32_t delta, std::int32_t period);

    // Votes over the entries near the reference offset; returns the confidence 0, 1 or 2.
    // result starts as a copy of reference and takes the winning offset when the confidence
    // reaches `required` or the forced acceptance rule accepts it. Clears the fresh flag.
    int Vote(const OffsetCandidate& reference, OffsetCandidate& result, std::int32_t period,
             std::uint32_t tolerance, bool force, bool strict, int required);

    // Empties the history; the fresh flag becomes the neighbour flag (the owner's reset).
    void Reset();

    const std::vector<OffsetCandidate>& Entries() const { return entries_; }
    std::uint32_t Capacity() const { return capacity_; }

    // When set: ties go to the bin nearest the reference, adjacent bins merge, and the adjacency
    // rules of the confidence apply.
    bool neighbour = false;
    // Set by the owner's reset, cleared by every vote.
    bool fresh = false;

  private:
    struct Pick {
        std::int32_t offset = 0;
        std::int32_t count = 0;
        bool chosen = false;
    };
    Pick ScanBins(std::int32_t lowest, std::int32_t reference, std::int32_t period, std::int64_t tolerance,
                  bool tiesByDistance);

    std::vector<OffsetCandidate> entries_;  // oldest first
    std::uint32_t capacity_;
    std::vector<std::int32_t> histogram_;  // scratch of the vote, kept to avoid reallocating
};

}  // namespace dsp
