/*
 * Finds the lag at which an input best matches stored references, using circular correlation
 * through Fourier transforms. References are collected as samples and turned into conjugated band
 * spectra when a row is first needed; a row stands for one resampling rate, a column for one
 * reference. The input is transformed once and kept, so several columns can be correlated against
 * it. Correlating multiplies the two spectra, transforms back and yields an array whose middle
 * index is lag 0, which the peak search relies on. An input spectrum and a prepared row must
 * therefore exist before correlating, and the input must be reset before a new block.
 */
#include "dsp/correlator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/fft.h"
#include "dsp/resampler.h"
#include "dsp/vec.h"

namespace dsp {

CorrelatorBase::~CorrelatorBase() = default;

namespace {

struct Window {
    std::int32_t begin;  // first index searched
    std::int32_t end;    // one past the last
};

// Clamps the lag window [lo, hi) to a correlation of `length` values centred at length/2.
Window ClampWindow(std::int32_t length, std::int32_t lo, std::int32_t hi) {
    // Index g + lag holds a lag, so length 8 covers lags -4 to 3. A window of [-10, 10) becomes
    // [-4, 4) and gives indices 0 to 8. A window wholly outside, such as [5, 9), ends up inverted
    // and throws, while an empty one inside passes.
    const std::int64_t g = length / 2;
    std::int64_t h = hi;
    std::int64_t l = lo;
    if (length < h + g) h = length - g;
    if (l < -g) l = -g;
    if (h < l) throw std::logic_error("invalid range in correlator max search");
    return {static_cast<std::int32_t>(g + l), static_cast<std::int32_t>(g + h)};
}

// Greatest square in [begin, end); the lowest index wins a tie. Returns begin for an empty window.
std::int32_t MaxSquare(const float* data, std::int32_t begin, std::int32_t end, float* energy) {
    std::int32_t best = begin;
    // Below any square, so the first index wins even if the data is all zeros.
    float bestSquare = -1.0f;
    float sum = 0.0f;
    for (std::int32_t i = begin; i < end; ++i) {
        const float sq = data[i] * data[i];
        sum += sq;
        if (sq > bestSquare) {
            bestSquare = sq;
            best = i;
        }
    }
    // Added to the caller's value rather than replacing it, so energy can be gathered over several
    // searches and must be initialised by the caller.
    if (energy) *energy += sum;
    return best;
}

}  // namespace

CorrelationPeak CorrelatorBase::SearchArray(std::span<const float> data, std::int32_t lo, std::int32_t hi,
                                            float* energy) const {
    const auto length = static_cast<std::int32_t>(data.size());
    const Window w = ClampWindow(length, lo, hi);
    const std::int32_t g = length / 2;
    // An empty window (hi == lo after clamping) reports its lower lag with value 0.
    if (w.begin >= w.end) {
        return {w.begin - g, 0.0f};
    }
    const std::int32_t i = MaxSquare(data.data(), w.begin, w.end, energy);
    // The search ranks by square, but the value keeps its sign, so the caller can tell an inverted
    // match.
    return {i - g, data[static_cast<std::size_t>(i)]};
}

CorrelationPeak CorrelatorBase::Strongest(std::span<const float> data) const {
    if (data.empty()) return {};
    const auto i = MaxSquare(data.data(), 0, static_cast<std::int32_t>(data.size()), nullptr);
    // Looks at the whole array without a lag window and counts the lag from GetCentre().
    return {i - GetCentre(), data[static_cast<std::size_t>(i)]};
}

// Prepares the row, correlates one column and searches [lo, hi). The input spectrum must already
// be in place, because it is not computed here. The extras are filled from the same correlation
// and ignore the lag window, except for energy and the excerpt's position.
CorrelationPeak CorrelatorBase::SearchPeak(std::int32_t column, std::int32_t lo, std::int32_t hi,
                                           std::int32_t row, bool computeFlag,
                                           const PeakSearchExtras& extras) {
    const std::int32_t length = GetOutputLength(row);
    output_.resize(static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
    PrepareReferences(row, true, false);
    Correlate(column, output_, length, computeFlag, false);

    const CorrelationPeak peak = SearchArray(output_, lo, hi, extras.energy);
    if (extras.strongest) *extras.strongest = Strongest(output_);
    if (extras.centreValue) *extras.centreValue = output_.at(static_cast<std::size_t>(GetCentre()));
    if (!extras.excerpt.empty() && length > 0) {
        // Circular copy; for an excerpt no longer than the correlation this is the tail-then-head
        // copy around the peak.
        const std::int64_t start = static_cast<std::int64_t>(length / 2) + peak.lag -
                                   static_cast<std::int64_t>(extras.excerpt.size() / 2);
        for (std::size_t j = 0; j < extras.excerpt.size(); ++j) {
            std::int64_t idx = (start + static_cast<std::int64_t>(j)) % length;
            if (idx < 0) idx += length;
            extras.excerpt[j] = output_[static_cast<std::size_t>(idx)];
        }
    }
    return peak;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::int32_t TruncBin(double bins, double factor, double edge, double offset) {
    return static_cast<std::int32_t>(bins * 2.0 * factor * edge + offset);
}

// A length of 0 marks a transform that isn't configured; Select throws when such a one is asked
// for.
std::unique_ptr<Fft> MakeFft(std::int32_t length) {
    return length > 0 ? std::make_unique<Fft>(length) : nullptr;
}

}  // namespace

// Sets up to three transform lengths: n, n * d2 and n * l. The last two exist only for factors of
// at least 2, and each length has its own band limits.
CircCorrelator::CircCorrelator(std::int32_t n, double fLo, double fHi, std::int32_t /*ignored*/,
                               std::int32_t fullLength, std::int32_t d, std::int32_t d2, std::int32_t l)
    : n_(n),
      loBin_(TruncBin(n / 2 + 1, d, fLo, 0.0)),
      hiBin_(TruncBin(n / 2 + 1, d, fHi, 0.5)),
      lengthFull_(d2 >= 2 ? n * d2 : 0),
      lengthLong_(l >= 2 ? n * l : 0),
      loFull_(TruncBin(fullLength / 2 + 1, 1, fLo, 0.0)),
      hiFull_(TruncBin(fullLength / 2 + 1, 1, fHi, 0.5)),
      loLong_(TruncBin((static_cast<std::int64_t>(n) * l) / 2 + 1, d, fLo, 0.0)),
      hiLong_(TruncBin((static_cast<std::int64_t>(n) * l) / 2 + 1, d, fHi, 0.5)) {
    fftBase_ = MakeFft(n_);
    fftFull_ = MakeFft(lengthFull_);
    fftLong_ = MakeFft(lengthLong_);
}

CircCorrelator::~CircCorrelator() = default;

// Picks transform, band and input buffer together, so spectra stored for one length aren't mixed
// with another. The base length is tested first, and fullRateOff sends a length shared by the
// other two to the long transform.
CircCorrelator::Transform CircCorrelator::Select(std::int32_t length, bool fullRateOff) {
    Transform t;
    if (length == n_) {
        t = {loBin_, hiBin_, fftBase_.get(), &inputBase_};
    } else if (length == lengthFull_ && !fullRateOff) {
        t = {loFull_, hiFull_, fftFull_.get(), &inputFull_};
    } else {
        t = {loLong_, hiLong_, fftLong_.get(), &inputLong_};
    }
    // Only the three lengths have a transform; any other length would read past the caller's data.
    if (!t.fft || t.fft->length() != length) throw std::out_of_range("correlator length without a transform");
    // A band never reaches past the packed spectrum of its transform.
    const std::int32_t bins = t.fft->size() / 2 + 1;
    t.lo = std::clamp(t.lo, 0, bins);
    // Clamped against lo, so the band's width can't be negative and serves directly as a count of
    // stored bins.
    t.hi = std::clamp(t.hi, t.lo, bins);
    return t;
}

// Takes a spectrum computed elsewhere, where firstBin is the bin number of its first value, and
// copies out the full-rate band. With firstBin 100 and a band of 150 to 250, it copies 100 values
// from index 50, so at least 150 are needed.
void CircCorrelator::SetInputSpectrum(std::span<const cfloat> spectrum, std::int32_t firstBin) {
    const std::int64_t from = static_cast<std::int64_t>(loFull_) - firstBin;
    const std::int64_t count = static_cast<std::int64_t>(hiFull_) - loFull_;
    if (from < 0 || count < 0 || from + count > static_cast<std::int64_t>(spectrum.size()))
        throw std::out_of_range("input spectrum does not cover the full-rate band");
    inputFull_.assign(spectrum.begin() + from, spectrum.begin() + from + count);
}

std::span<const CorrelatorBase::cfloat> CircCorrelator::GetInputSpectrum(std::int32_t& lo,
                                                                         std::int32_t& hi) const {
    lo = loFull_;
    hi = hiFull_;
    // A view of the stored band, not a copy: it is valid only until the full-rate input is next
    // assigned.
    return inputFull_;
}

std::int32_t CircCorrelator::GetOutputLength(std::int32_t row) const {
    if (row == 0) return n_;
    const double rate = rates_.at(static_cast<std::size_t>(row));
    // The fraction of the rate is dropped: 2.5 gives 2 * n_, and rates below 1 still give n_.
    return n_ * std::max<std::int32_t>(1, static_cast<std::int32_t>(rate));
}

// Transforms the input and prepares the row for Correlate. With force set or a row outside the
// list, the input is always transformed, row 0 is selected and false is returned.
bool CircCorrelator::ProcessInput(std::span<const float> samples, std::int32_t length, std::int32_t row,
                                  bool mode, bool fullRateOff, bool force) {
    bool rowValid = false;
    if (row >= 0 && row < RowCount() && !force) {
        // A kept input is reused without looking at samples or length, so ResetInput must come
        // between two blocks.
        if (inputProcessed_) return PrepareReferences(row, true, mode);
        rowValid = true;
    }
    const Transform t = Select(length, fullRateOff);
    if (samples.size() < static_cast<std::size_t>(t.fft->size()))
        throw std::out_of_range("correlator input shorter than its length");
    work_.resize(static_cast<std::size_t>(t.fft->size() / 2 + 1));
    t.fft->forward(samples.data(), reinterpret_cast<float*>(work_.data()));
    // Stores just the band, so index 0 of the input is bin t.lo.
    t.input->assign(work_.begin() + t.lo, work_.begin() + t.hi);
    ++fftCount_;
    // After a forced call or one without a valid row this is false, so the next call transforms
    // its input again.
    inputProcessed_ = rowValid;
    return PrepareReferences(row, rowValid, mode);
}

// Works on the row that PrepareReferences selected last. The length and fullRateOff must lead to
// the same transform as the one used for the input and the reference, as both hold only that
// transform's band.
void CircCorrelator::Correlate(std::int32_t column, std::span<float> out, std::int32_t length,
                               bool fullRateOff, bool plain) {
    const Transform t = Select(length, fullRateOff);
    const auto& reference =
        references_.at(static_cast<std::size_t>(currentRow_)).at(static_cast<std::size_t>(column));
    const std::vector<cfloat>& input = *t.input;
    const auto band = static_cast<std::size_t>(t.hi - t.lo);
    if (input.size() < band || reference.size() < band)
        throw std::out_of_range("correlation without input or reference spectrum");
    if (out.size() < static_cast<std::size_t>(t.fft->size()))
        throw std::out_of_range("correlation output too short");

    const auto bins = static_cast<std::size_t>(t.fft->size() / 2 + 1);
    product_.resize(bins);
    cfloat* spectrum = product_.data();
    const auto lo = static_cast<std::size_t>(t.lo);
    if (plain) {
        std::fill(spectrum, spectrum + lo, cfloat{});
        std::fill(spectrum + lo + band, spectrum + bins, cfloat{});
        // An ordinary complex product is enough here, because BuildReferences has already
        // conjugated the reference.
        for (std::size_t j = 0; j < band; ++j) {
            const cfloat a = input[j];
            const cfloat b = reference[j];
            spectrum[lo + j] = {a.real() * b.real() - a.imag() * b.imag(),
                                a.real() * b.imag() + a.imag() * b.real()};
        }
    } else {
        vec::fill(spectrum, cfloat{}, bins);
        vec::mul(input.data(), reference.data(), spectrum + lo, band);
    }
    t.fft->inverseConsuming(reinterpret_cast<float*>(spectrum), out.data());  // product_ is scratch
    ++fftCount_;
}

// Builds a row's spectra on first use and selects it for Correlate. Disabling selects row 0
// without building anything.
bool CircCorrelator::PrepareReferences(std::int32_t row, bool enable, bool mode) {
    if (!enable) {
        currentRow_ = 0;
        return false;
    }
    if (IsRowEmpty(row)) BuildReferences(row, mode);
    currentRow_ = row;
    return true;
}

void CircCorrelator::BuildReferences(std::int32_t row, bool mode) {
    // A copy is needed because SetRates takes a view and may change rates_ while reading from it.
    const std::vector<double> own = rates_;
    SetRates(own);  // sizes the last row to the pending references
    const double rate = rates_.at(static_cast<std::size_t>(row));
    const bool resampling = rate != 1.0;
    // Taken after SetRates, which can resize references_ and would leave an earlier reference
    // dangling.
    auto& columns = references_.at(static_cast<std::size_t>(row));
    const std::size_t count = std::min(columns.size(), pending_.size());
    for (std::size_t k = 0; k < count; ++k) {
        // Columns built before are kept, so only newly added references cost a transform.
        if (!columns[k].empty()) continue;
        const std::vector<float>& ref = pending_[k];
        const auto length = static_cast<std::int32_t>(ref.size());
        const Transform t = Select(length, mode);
        const std::size_t size = static_cast<std::size_t>(length);
        const std::size_t half = size / 2;
        scratch_.resize(size);
        // Only references of the base length are resampled; longer ones keep their rate.
        if (resampling && length == n_) {
            std::vector<float> resampled(size, 0.0f);
            VAV::resampleOneShot(ref.data(), resampled.data(), length, rate);
            std::rotate_copy(resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(half),
                             resampled.end(), scratch_.begin());
        } else {
            // Lag 0 of later correlations falls at index L/2.
            std::rotate_copy(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(half), ref.end(),
                             scratch_.begin());
        }
        work_.resize(static_cast<std::size_t>(t.fft->size() / 2 + 1));
        t.fft->forward(scratch_.data(), reinterpret_cast<float*>(work_.data()));
        columns[k].assign(work_.begin() + t.lo, work_.begin() + t.hi);
        // Conjugating one side turns the later product of spectra into a correlation instead of a
        // convolution.
        for (auto& bin : columns[k])
            bin = std::conj(bin);
        ++fftCount_;
    }
}

// Copies the samples, so the caller's buffer may go. The length given here later decides which
// transform the reference uses.
void CircCorrelator::AddReference(std::span<const float> samples) {
    pending_.emplace_back(samples.begin(), samples.end());
}

// The list grows only by whole rate lists: a list shorter than the new one is replaced, a list
// that already starts with the same rate is kept.
void CircCorrelator::SetRates(std::span<const double> rates) {
    if (rates.empty()) return;
    std::size_t firstNew;
    if (!rates_.empty() && rates_.size() < rates.size()) {
        rates_.clear();
        references_.clear();
    }
    // With {1, 2} stored, a new {1} changes no rates and only revisits the last row, while {3} is
    // appended as a third row. With {1} stored, {1, 2} is longer, so the list has been emptied
    // above and both are inserted.
    if (!rates_.empty() && rates_.size() >= rates.size() && rates_.front() == rates.front()) {
        firstNew = rates_.size() - 1;
    } else {
        firstNew = rates_.size();
        rates_.insert(rates_.end(), rates.begin(), rates.end());
    }
    references_.resize(rates_.size());
    for (std::size_t r = firstNew; r < references_.size(); ++r)
        references_[r].resize(pending_.size());
}

// Drops the kept input but not the references, so the next block needs only its own transform.
void CircCorrelator::ResetInput() {
    inputProcessed_ = false;
    fftCount_ = 0;
    inputBase_.clear();
    inputFull_.clear();
    inputLong_.clear();
}

std::int32_t CircCorrelator::ReferenceCount() const {
    // Reads the first row alone, as the column counts of rows can differ.
    return references_.empty() ? 0 : static_cast<std::int32_t>(references_.front().size());
}

// Judges a row by its first column. A row outside the list or without columns counts as not empty,
// so PrepareReferences builds nothing for it.
bool CircCorrelator::IsRowEmpty(std::int32_t row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= references_.size()) return false;
    const auto& columns = references_[static_cast<std::size_t>(row)];
    return !columns.empty() && columns.front().empty();
}

}  // namespace dsp
