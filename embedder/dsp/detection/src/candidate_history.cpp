/*
 * Keeps a bounded list of recent offset candidates and votes on which offset they agree on.
 * Offsets are cyclic, so they are wrapped around zero when stored or shifted, and distances are
 * measured the short way round. A vote sums the weights of the entries near a reference into a
 * histogram, takes the two strongest bins by clearing each as it is found, and grades the
 * agreement from 0 to 2. The result starts as a copy of the reference and is replaced only when
 * the grade suffices or a forced vote accepts the winner.
 */
#include "dsp/candidate_history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace dsp {

// Returns the equivalent of x nearest zero; period must not be 0. For an even period of 10 the
// range is -5 to 4, so 7 becomes -3 and 5 becomes -5.
std::int32_t WrapOffset(std::int64_t x, std::int32_t period) {
    const std::int64_t p = period;
    const std::int64_t half = p / 2;
    std::int64_t r = x % p;  // truncating: sign of x
    if (r >= half) r -= p;
    // This must stay a separate test, not an else. With period 5, a remainder of 2 first becomes
    // -3 and is brought back to 2 here.
    if (r < -half) r += p;
    return static_cast<std::int32_t>(r);
}

// The difference runs from a to b the short way round and is written even when it exceeds the
// tolerance. With period 1000, a = 490 and b = -490 differ by 20, not -980.
bool OffsetDifference(std::int32_t a, std::int32_t b, std::int32_t period, std::int32_t tolerance,
                      std::int32_t& difference) {
    difference = WrapOffset(static_cast<std::int64_t>(b) - a, period);
    return std::abs(static_cast<std::int64_t>(difference)) <= tolerance;
}

CandidateHistory::CandidateHistory(std::uint32_t capacity, bool neighbourFlag)
    : neighbour(neighbourFlag), fresh(neighbourFlag), capacity_(capacity) {
    // One slot more than the capacity, because Append pushes before it drops the oldest entry.
    entries_.reserve(static_cast<std::size_t>(capacity) + 1);
}

// Also wraps the caller's candidate. Entries stay in order of arrival, which Vote relies on when
// it reads the latest from the back.
void CandidateHistory::Append(OffsetCandidate& candidate, std::int32_t period) {
    candidate.offset = WrapOffset(candidate.offset, period);
    entries_.push_back(candidate);
    if (entries_.size() > capacity_) entries_.erase(entries_.begin());
}

// Moves the origin by delta, so stored offsets stay comparable with candidates measured from the
// new origin.
void CandidateHistory::Shift(std::int32_t delta, std::int32_t period) {
    for (auto& e : entries_)
        e.offset = WrapOffset(static_cast<std::int64_t>(e.offset) - delta, period);
}

void CandidateHistory::Reset() {
    entries_.clear();
    fresh = neighbour;
}

namespace {
std::int64_t Distance(std::int32_t offset, std::int32_t reference, std::int32_t period) {
    return std::abs(
        static_cast<std::int64_t>(WrapOffset(static_cast<std::int64_t>(offset) - reference, period)));
}
}  // namespace

// One pass over the histogram: the greatest count wins; equal counts go to the nearer bin only
// for bin 0 (which can only displace the empty start) or when ties are decided by distance.
// The chosen bin is cleared so that the next pass finds the runner-up.
CandidateHistory::Pick CandidateHistory::ScanBins(std::int32_t lowest, std::int32_t reference,
                                                  std::int32_t period, std::int64_t tolerance,
                                                  bool tiesByDistance) {
    Pick pick;
    std::size_t index = 0;
    std::int64_t distance = static_cast<std::int64_t>(period) + 1;
    for (std::size_t i = 0; i < histogram_.size(); ++i) {
        const std::int32_t offset = lowest + static_cast<std::int32_t>(i);
        const std::int64_t d = Distance(offset, reference, period);
        if (d > tolerance) continue;
        const std::int32_t count = histogram_[i];
        if (count > pick.count || (count == pick.count && d < distance && (i == 0 || tiesByDistance))) {
            pick = {offset, count, true};
            index = i;
            distance = d;
        }
    }
    if (pick.chosen) {
        histogram_[index] = 0;
    } else {
        pick.offset = 0;
        pick.count = 0;
    }
    return pick;
}

// The return value is the grade r alone. A forced vote can therefore change result while returning
// less than required. The early exits leave result equal to reference, but fresh is cleared even
// then.
int CandidateHistory::Vote(const OffsetCandidate& reference, OffsetCandidate& result, std::int32_t period,
                           std::uint32_t tolerance, bool force, bool strict, int required) {
    result = reference;
    fresh = false;
    if (entries_.empty()) return 0;

    const std::int64_t tol = tolerance;
    const std::int32_t ref = reference.offset;
    auto inRange = [&](std::int32_t x) { return Distance(x, ref, period) <= tol; };

    std::int32_t lowest = period;
    std::int32_t highest = -period;
    std::int32_t k = 0;
    for (const auto& e : entries_) {
        if (!inRange(e.offset)) continue;
        lowest = std::min(lowest, e.offset);
        highest = std::max(highest, e.offset);
        ++k;
    }
    if (k == 0) return 0;

    // Spans just the offsets found in range, so index 0 stands for lowest. Offsets 3, 5 and 5 give
    // three bins.
    histogram_.assign(static_cast<std::size_t>(highest - lowest + 1), 0);
    for (const auto& e : entries_)
        if (inRange(e.offset)) histogram_[static_cast<std::size_t>(e.offset - lowest)] += e.weight;

    Pick best = ScanBins(lowest, ref, period, tol, neighbour);
    // Finds the runner-up only because the first scan cleared the winning bin.
    const Pick second = ScanBins(lowest, ref, period, tol, neighbour);
    std::int32_t w = best.offset;
    std::int32_t m = best.count;
    const std::int32_t u = second.offset;
    const std::int32_t q = second.count;
    if (m == 0) return 0;

    const bool adjacent = std::abs(static_cast<std::int64_t>(u) - w) == 1;
    std::int32_t n = 0;
    std::int32_t a = 0;
    float s = 0.0f;
    for (const auto& e : entries_) {
        if (e.offset == w) {
            ++n;
            s += e.strength;
        }
        if (adjacent && neighbour && e.offset == u) ++a;
    }
    // m > 0 needs at least one entry at w, so n >= 1 unless weights are not positive.
    if (n == 0) return 0;
    const float mean = s / static_cast<float>(n);

    // The minimum support: capacity 8 gives g = 2, and 16 or more gives 4. An unforced vote needs
    // more than g entries in range and a mean strength beyond 4.5 in either direction.
    const std::int32_t g = std::min<std::int32_t>(static_cast<std::int32_t>(capacity_ / 4), 4);
    if (!force && (k <= g || std::fabs(mean) <= 4.5f)) return 0;

    // A winner split over two neighbouring bins is counted as one, unless the caller asks for
    // grade 2.
    if (neighbour && required < 2 && adjacent) m += q;

    int r = 0;
    if (k > 2 * g) {
        const std::int64_t size = static_cast<std::int64_t>(entries_.size());
        // Full agreement is measured against the whole history, so one entry out of range is
        // enough to prevent it on this path.
        if (n == size ||
            (adjacent && std::abs(w) >= 3 &&
             static_cast<std::int64_t>(n) + a >= (7 * static_cast<std::int64_t>(capacity_)) / 8 &&
             neighbour)) {
            r = 2;
        } else {
            // With m = 6 and q = 2 the share is 4 / 6 = 0.67, which passes the normal limit of 0.5
            // but not the strict one of 0.9. If q was merged above, m is 8 and the share 0.75.
            const double share = static_cast<double>(m - q) / static_cast<double>(m);
            if (share > (strict ? 0.9 : 0.5) && m > 2) r = 1;
        }
    } else if (k > g && (m > k || n + a == k)) {
        r = 1;
    }

    bool accepted = false;
    // A forced vote accepts a winner less than 2 away from the reference whatever its grade. Up to
    // 6 away it needs neighbour mode and further checks.
    if (force) {
        const std::int64_t d = std::abs(static_cast<std::int64_t>(ref) - w);
        if (d < 2) {
            accepted = true;
        } else if (d <= 6 && neighbour) {
            if (entries_.back().offset == ref) {
                const Pick third = ScanBins(lowest, ref, period, tol, true);
                if (third.chosen) w = third.offset;
                m = third.count;
                // Keeps the reference when it has support of its own, that is more than 3 votes as
                // runner-up or as third pick.
                accepted = !((u == ref && q > 3) || (w == ref && m > 3));
            } else {
                accepted = true;
            }
        }
    }

    if (r >= required || accepted) {
        result.offset = w;
        // Average weight per entry, rounded to nearest: m = 8 over n = 3 gives 2.67 and is stored
        // as 3.
        result.weight =
            static_cast<std::int32_t>(std::floor(static_cast<float>(m) / static_cast<float>(n) + 0.5f));
        result.strength = mean;
        result.polarity = mean >= 0.0f;
    }
    return r;
}

}  // namespace dsp
