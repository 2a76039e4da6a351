// Payload scheduling of the layer worker: payload structure and core set-up, packet loading in
// counter and clock mode, detector events and the time line of the multi-layer configuration.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frontend/worker.h"

namespace AudioWM {

namespace {

// Decides what each watermark packet carries and hands the bits to the core through api_. Set-up
// runs first: BuildPayloadStructure makes the descriptor, then UpdateAndCheckSettingsConsistency
// gives it to a new core and fixes the range of the counter. After that, LoadNextPacket fills
// packets from a counter or the clock, while HandleDetectorEvent answers kinds of events and gets
// its timeline position from BuildTimelineBits. Both report through SendPacketEvent. The clock
// position, a pending resync and the timeline request in config_ are shared state, mostly handled
// under timecodeLock_.
int64_t FloorMod(int64_t value, int64_t modulus) {
    if (modulus <= 0) return 0;
    const int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// Days from 1970-01-01 to the first of January of year (proleptic Gregorian).
int64_t DaysToYearStart(int64_t year) {
    // Counts the leap days of the years before this one and subtracts those up to 1969. For 2024
    // that is 490 - 477 = 13, so the result is 365 * 54 + 13 = 19723.
    const int64_t y = year - 1;
    const int64_t leapDays = (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
    return 365 * (year - 1970) + leapDays;
}

// Converts towards zero but saturates, because casting a NaN or an out-of-range double to an
// integer is undefined. The bounds lie just inside the int64_t range; NaN becomes 0.
int64_t Truncate(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return int64_t(value);
}

// With value 44 and multiple 7 this gives 42. A multiple of 0 or less leaves the value alone
// instead of dividing by it.
int32_t RoundDownTo(int32_t value, int32_t multiple) {
    return multiple > 0 ? value - value % multiple : value;
}

struct ClockReading {
    int64_t seconds;      // whole seconds since 1970
    double fraction;      // the same reading's part of a second
    int64_t millisecond;  // of that second
    int32_t year;         // UTC
};

// Takes all fields from one clock reading, so the seconds, the fraction and the year cannot fall
// on different sides of a second or a new year.
ClockReading Read(const platform::IClock& clock) {
    const platform::UnixMicros now = clock.unixNow();
    const platform::CalendarTime utc = platform::utcCalendar(now);
    return ClockReading{utc.unixSeconds, utc.microsecond / 1e6, utc.millisecond, utc.year};
}

}  // namespace

// Builds the descriptor in a fixed order: layouts, then cyclic symbols, then parity. Returns 0, or
// 1 after a report; a descriptor that fails half-way stays owned by descriptor_.
int32_t Hybrid_C_Embedder::BuildPayloadStructure() {
    const auto& base = config_.base;
    const int32_t id = base.identifierBits;
    const int32_t total = base.totalPayloadBits;
    const int32_t u = base.bitsPerSymbolValue + config_.cyclicBits;
    const int32_t aligned = api_->AlignPayloadLength(id, base.extraBits, u);
    // A split payload sends the aligned part as the long packet and the rest as the short one:
    // total 60, aligned 42 and multiplier 1 give 42 and 18 bits. Unsplit, the long packet holds
    // the whole total and singleKind tells the core so.
    const int32_t longBits = (base.splitPackets ? aligned : total) * base.bitMultiplier;
    const int32_t shortBits = (total - aligned) * base.bitMultiplier;
    const uint8_t singleKind = base.splitPackets ? 0 : 1;

    descriptor_ = {api_->trov_emb_pld_stacked(base.payloadLayouts, longBits, shortBits, base.symbolValueCount,
                                              singleKind, base.bitsPerSymbolValue, config_.cyclicBits),
                   DescriptorRelease{api_.get()}};
    PayloadDescriptor* descriptor = descriptor_.get();
    if (descriptor == nullptr) {
        Report(0, 5, "Error in method: trov_emb_pld_stacked()");
        return 1;
    }
    if (u > 1 &&
        api_->trov_emb_pld_add_bit2CyclicSymbol(descriptor, base.bitsPerSymbolValue, singleKind,
                                                base.subBlockLength, config_.band.blockLength) != 0) {
        Report(0, 5, "Error in method: trov_emb_pld_add_bit2CyclicSymbol()");
        return 1;
    }
    if (base.parityCount >= 1 &&
        api_->trov_emb_pld_add_parity(descriptor, base.parityCount, singleKind, u, id, total - id) != 0) {
        Report(0, 5, "Error in method: trov_emb_pld_add_parity()");
        return 1;
    }
    return 0;
}

// Needs a descriptor from BuildPayloadStructure. The descriptor is given away here, so a second
// call without building a new one would pass null. Returns 0, or 1 after a report; failures after
// the create leave core_ set, and the next call destroys it.
int32_t Hybrid_C_Embedder::UpdateAndCheckSettingsConsistency() {
    if (config_.AdjustQuality() < 0) {
        Report(0, 0, "Error in method: UpdateAndCheckSettingsConsistency(), object m_sConfigParamsLayer1SC");
        return 1;
    }
    const auto& base = config_.base;
    const int32_t id = base.identifierBits;
    const int32_t total = base.totalPayloadBits;
    const int32_t u = base.bitsPerSymbolValue + config_.cyclicBits;
    // Symbols needed for the identifier, rounded up, plus one, or plus two when time bits or a
    // second packet kind follow. With id 36, u 7 and a split payload: 36 / 7 rounds up to 6,
    // giving 8.
    const float symbols = u != 0 ? std::ceil(float(id) / float(u)) : 0.0f;
    const auto cyclicSymbols = int32_t(symbols) + ((base.splitPackets || id < total) ? 2 : 1);
    const int32_t blockLength = config_.band.blockLength;
    const auto packetBlocks = int32_t(blockLength != 0 ? config_.packetLength / blockLength : 0);

    PayloadDescriptor* descriptor = descriptor_.release();  // taken by create in every case
    if (core_ != nullptr) {
        // A Configure that failed after the core was made is being repeated.
        api_->trov_emb_destroy(core_);
        // The create call reports success only through core_, so the pointer must be null
        // beforehand for the test below to notice a failure.
        core_ = nullptr;
    }
    api_->trov_emb_create(descriptor, config_.watermarkKey, config_.sampleRate, config_.channelCount,
                          &config_.band, detectorOption_, &core_, base.subBlockLength, packetBlocks,
                          cyclicSymbols);
    if (core_ == nullptr) {
        Report(0, 0, "Error in method: trov_emb_create()");
        return 1;
    }
    api_->trov_emb_start_marking(core_);
    // SendPacketEvent stays silent until this is set.
    marking_ = true;
    if (config_.debugOutput && !debugOutputPath_.empty() &&
        api_->trov_emb_set_debug_output(core_, debugOutputPath_.c_str()) < 0) {
        Report(0, 0, "Error in method: trov_emb_set_debug_output()");
        return 1;
    }
    if (api_->trov_emb_set_peak_detection(core_, config_.peakDetectionLevel) < 0) {
        Report(0, 0, "Error in method: trov_emb_set_peak_detection()");
        return 1;
    }
    const int32_t timecodeBits = total - id;
    // Number of values the time bits can hold: 24 bits give 16777216. Shifting by 63 or more would
    // overflow int64_t, so such widths saturate; without time bits only the value 0 remains.
    const int64_t full = timecodeBits >= 63  ? INT64_MAX
                         : timecodeBits <= 0 ? 1
                                             : (int64_t(1) << timecodeBits);
    if (config_.timecodeLimit >= 1) {
        // The configured limit can only narrow the range: a limit of 100000 with 16 time bits
        // still ends at 65536. LoadNextPacket goes back to wrapValue_ when its counter reaches
        // effectiveLimit_.
        effectiveLimit_ = std::min(full, config_.timecodeLimit);
        wrapValue_ = config_.timecodeStart;
    } else {
        effectiveLimit_ = full;
        wrapValue_ = 0;
    }
    return 0;
}

// Sets the sample position and timecode from the clock: since the start of the UTC year with a
// timeline layer, otherwise within the current period counted from 2006. At 48000 Hz, 10.5 s into
// the period with a cycle of 4 s, the position is 504000 and the timecode 2.
void Hybrid_C_Embedder::ClockStart() {
    const ClockReading now = Read(clock_);
    double l = 0.0;
    double m = 0.0;
    std::lock_guard lock(timecodeLock_);
    if (TimelineLayer()) {
        l = double(now.seconds - DaysToYearStart(now.year) * 86400);
        m = now.fraction;
    } else {
        l = double(FloorMod(now.seconds - kSeconds1970To2006, periodSeconds_));
        m = double(now.millisecond) / 1000.0;
    }
    samplesInPeriod_ = Truncate(double(config_.sampleRate) * (l + m));
    clockTimecode_ = config_.cycleDuration > 0.0 ? Truncate((l + m) / config_.cycleDuration) : 0;
    if (TimelineLayer()) {
        // BuildTimelineBits picks this request up and makes the position its new totalSamples_.
        config_.timelineResyncRequest = true;
        config_.timelinePosition = samplesInPeriod_;
    }
}

// Returns true when the caller has to load a new packet, because the period rolled over or a
// pending resync fell due.
bool Hybrid_C_Embedder::PerBlockChecks() {
    bool needPacket = false;
    std::lock_guard lock(timecodeLock_);
    if (hasTimecode_ && periodSamples_ > 0 && samplesInPeriod_ >= periodSamples_) {
        clockTimecode_ = 0;
        // Subtracts instead of zeroing, so samples already past the period end still count: 1010
        // in a period of 1000 leaves 10.
        samplesInPeriod_ -= periodSamples_;
        // A split payload starts again with its identifier packet, so that the new timecode
        // follows a complete identifier.
        if (config_.base.splitPackets) nextPacketLong_ = true;
        if (TimelineLayer()) {
            config_.timelineResyncRequest = true;
            config_.timelinePosition = samplesInPeriod_;
            RecomputePeriod();
        }
        needPacket = true;
    }
    // Comes after the rollover so that a due resync overrides the values set there. Its position
    // and timecode are taken over together, and only once the cycle boundary chosen by
    // ResynchronizeTimecode is reached.
    if (pendingResync_ && pendingSamples_ >= pendingTarget_) {
        clockTimecode_ = pendingTimecode_;
        samplesInPeriod_ = pendingSamples_;
        pendingResync_ = false;
        pendingSamples_ = 0;
        pendingTimecode_ = 0;
        if (config_.base.splitPackets) nextPacketLong_ = true;
        needPacket = true;
    }
    return needPacket;
}

// Carries out the request that ResynchronizeTimecode left for the four-layer timeline; without one
// it does nothing.
void Hybrid_C_Embedder::ApplyTimelineRequest() {
    if (!timelineResyncPending_) return;
    config_.timelineResyncRequest = true;
    // Multiplies before dividing to keep the part below a second: 1500 ms at 48000 Hz is 72000
    // samples. The 64-bit product has ample room for a year of milliseconds.
    const int64_t position = int64_t(int32_t(config_.sampleRate)) * msIntoYear_ / 1000;
    config_.timelinePosition = position;
    samplesInPeriod_ = position;
    timelineResyncPending_ = false;
}

// Does nothing outside clock mode or without a timecode. It only records the new position:
// ApplyTimelineRequest uses it for four timeline layers, PerBlockChecks in the other cases, so the
// running packet is not disturbed here.
void Hybrid_C_Embedder::ResynchronizeTimecode() {
    if (!ClockMode() || !hasTimecode_) return;
    const ClockReading now = Read(clock_);
    std::lock_guard lock(timecodeLock_);
    if (TimelineLayer() && config_.band.layerCount == 4) {
        const double intoYear = double(now.seconds - DaysToYearStart(now.year) * 86400) + now.fraction;
        timelineResyncPending_ = true;
        msIntoYear_ = Truncate(intoYear * 1000.0);
        RecomputePeriod();
        return;
    }
    const double l =
        double(FloorMod(now.seconds - kSeconds1970To2006, periodSeconds_)) + double(now.millisecond) / 1000.0;
    const int64_t cycle = std::max<int64_t>(cycleLength_, 1);
    const auto samples = int64_t(uint64_t(std::max(0.0, double(config_.sampleRate) * l)));
    pendingSamples_ = samples;
    // The next cycle boundary strictly after now. At 48000 Hz, 10 s in, with cycles of 192000
    // samples, 480000 leads to 576000, and the timecode below is 10 / 4 + 1 = 3, the cycle
    // starting there. A reading exactly on a boundary waits one full cycle.
    pendingTarget_ = samples - samples % cycle + cycle;
    pendingTimecode_ = config_.cycleDuration > 0.0 ? int32_t(Truncate(l / config_.cycleDuration + 1.0)) : 0;
    pendingResync_ = true;
}

// Fills packetBits_ with the identifier, the time bits or, for a single packet kind, both in that
// order, then sends it. Returns 1 after a report when the core refuses the packet.
int32_t Hybrid_C_Embedder::LoadNextPacket() {
    const auto& base = config_.base;
    const int32_t id = base.identifierBits;
    const int32_t timeBits = base.totalPayloadBits - id;
    const bool longPacket = singleKind_ || nextPacketLong_.load();
    const std::size_t size = packetBits_.size();
    std::size_t p = 0;
    if (longPacket) {
        for (std::size_t i = 0; i < identifierBits_.size() && i < size; ++i)
            packetBits_[i] = identifierBits_[i];
        p = identifierBits_.size();
    }
    // Only packets that carry time bits use up a timecode; the identifier packet of a split
    // payload leaves the counter as it is.
    const bool timePart = !longPacket || singleKind_;
    if (timePart) {
        if (ClockMode()) {
            if (timeBits > 0) {
                // Reading and advancing must happen under one lock, since PerBlockChecks may
                // replace clockTimecode_ on a rollover or resync.
                std::lock_guard lock(timecodeLock_);
                tcCounter_ = clockTimecode_;
                clockTimecode_ += 1;
            }
        } else if (tcCounter_ >= effectiveLimit_) {
            // The wrap is tested before use, as the increment below may have reached the limit:
            // with limit 100 and start 5, the packet after 99 carries 5.
            tcCounter_ = wrapValue_;
        }
        // Lowest bit first, so a counter of 6 is written as 0, 1, 1, 0. Positions from 64 up are
        // zero, because shifting a 64-bit value that far is undefined.
        for (int32_t i = 0; i < timeBits && p + std::size_t(i) < size; ++i)
            packetBits_[p + std::size_t(i)] = i < 64 ? uint8_t((uint64_t(tcCounter_) >> i) & 1) : 0;
    }
    const int64_t value = Truncate(double(tcCounter_) * config_.cycleDuration * 1000.0);
    // Must precede both the increment and the flip of nextPacketLong_: SendPacketEvent reads the
    // two members to describe the packet being sent now.
    SendPacketEvent(value, value);
    if (!ClockMode() && timePart) tcCounter_ += 1;

    int32_t result = 0;
    if (longPacket)
        result = api_->trov_emb_set_payload_and_resync(core_, longBits_, packetBits_.data(), 1, 0);
    else if (shortBits_ != 0)
        result = api_->trov_emb_set_payload_and_resync(core_, shortBits_, packetBits_.data(), 0, 0);
    if (!singleKind_) nextPacketLong_ = !nextPacketLong_.load();
    if (result != 0) {
        Report(0, 0, "Error in method: trov_emb_set_payload_and_resync()");
        return 1;
    }
    return 0;
}

// Tracks which layer and packet kind come next, renews the bits when layer 0 is due, reports the
// packet and passes it to the core. Returns the core's result, or -1 when a short packet is due
// but has no bits.
int32_t Hybrid_C_Embedder::HandleDetectorEvent(int32_t kind, int32_t blockOffset, int32_t sampleOffset) {
    const auto& base = config_.base;
    const int32_t layers = std::max(config_.band.layerCount, 1);
    const int32_t id = base.identifierBits;
    const int32_t x = base.extraBits;
    const int32_t tc = TimecodeBits();
    const int32_t u = base.bitsPerSymbolValue + config_.cyclicBits;
    const int64_t blockLength = config_.band.blockLength;
    const int64_t cycle = config_.cycleLength;
    // Length in samples of one timeline step, the cycle divided into 2^x parts: a cycle of 1024
    // with x = 3 gives 128. The range test keeps the shift valid.
    const double step = x >= 0 && x < 63 ? double(cycle) / double(int64_t(1) << x) : 0.0;
    const bool packetEvent = kind == 1 || kind == 3;
    const bool layerEvent = kind == 2 || kind == 3;

    if (base.splitPackets && packetEvent) {
        // Identifier and time packets alternate, and a layer is finished after both, so the layer
        // advances only when an identifier packet is due again.
        idPacketNext_ = !idPacketNext_;
        if (idPacketNext_) currentLayer_ = (currentLayer_ + 1) % layers;
    }
    if (layerEvent) {
        // Runs after the alternation above so that for kind 3 the layer event has the last word.
        // An offset within the first packet's symbols means the identifier packet, and counting
        // restarts at layer 0.
        idPacketNext_ = int64_t(blockOffset) < int64_t(api_->trov_emb_get_symbol_count(core_)) * blockLength;
        currentLayer_ = 0;
    }
    const bool longPacket = singleKind_ || idPacketNext_;
    const int32_t alignedIdentifier = RoundDownTo(id + x, u);
    const std::size_t m = longPacket ? std::size_t(std::max(alignedIdentifier, 0)) : 0;
    const std::size_t size = packetBits_.size();
    auto put = [&](std::size_t at, uint8_t bit) {
        if (at < size) packetBits_[at] = bit;
    };

    int64_t eventCounter = tcCounter_;
    // The counter and the bits change only for layer 0, so the other layers of a round keep the
    // same timecode.
    if (currentLayer_ == 0) {
        if (longPacket && layerEvent) BuildTimelineBits(longPacket, sampleOffset, blockOffset);
        // Read again because BuildTimelineBits may have replaced tcCounter_. The event thus
        // reports the count from before the correction and increment below.
        eventCounter = tcCounter_;
        if (longPacket) {
            for (std::size_t i = 0; i < m && i < 128; ++i)
                put(i, ((timelineBits_ >> int(i)) & Int128(1)) != Int128(0) ? 1 : 0);
        }
        if (!longPacket || singleKind_) {
            // The count expected from the sample position, the inverse of the formula for the
            // event's payload value below. A counter more than half a cycle away is replaced: 7
            // against 7.8 becomes 8, while 7 against 7.3 stays.
            const double e = (double(totalSamples_) + 4.0 * double(blockLength) + 2560.0 -
                              step * double(timelineOffset_)) /
                             double(std::max<int64_t>(cycle, 1));
            const int64_t rounded = Truncate(e + 0.5);
            if (std::fabs(e - double(tcCounter_)) > 0.5 && rounded < effectiveLimit_) tcCounter_ = rounded;
            // Offset bits that found no room in the aligned identifier part. With id 36, x 8 and u
            // 7, the aligned length is 42, which takes 6 of them and leaves 2 to go ahead of the
            // timecode.
            const int32_t remainderBits = std::max(x - (alignedIdentifier - id), 0);
            for (int32_t i = 0; i < remainderBits && i < 63; ++i)
                put(m + std::size_t(i), uint8_t((uint64_t(timelineRemainder_) >> i) & 1));
            for (int32_t i = 0; i < tc && i < 64; ++i)
                put(m + std::size_t(remainderBits + i), uint8_t((uint64_t(tcCounter_) >> i) & 1));
            if (packetEvent) tcCounter_ += 1;
        }
        if (tcCounter_ >= effectiveLimit_) tcCounter_ = 0;
    }

    auto roundHalf = [](double v) { return Truncate(v + 0.5); };
    SendPacketEvent(roundHalf(double(totalSamples_ - blockOffset + sampleOffset) / 48.0),
                    roundHalf((double(cycle) * double(eventCounter) - 2560.0 +
                               step * double(timelineOffset_) - 4.0 * double(blockLength)) /
                              48.0));

    if (longPacket)
        return api_->trov_emb_set_payload_and_resync(core_, longBits_, packetBits_.data(), 1,
                                                     layerEvent ? 1 : 0);
    if (shortBits_ == 0) return -1;
    return api_->trov_emb_set_payload_and_resync(core_, shortBits_, packetBits_.data(), 0,
                                                 layerEvent ? 1 : 0);
}

// Turns the sample position into a cycle count (tcCounter_) and a step within the cycle
// (timelineOffset_), then packs the step's upper bits below the identifier and keeps the others in
// timelineRemainder_.
void Hybrid_C_Embedder::BuildTimelineBits(bool longPacket, int32_t sampleOffset, int32_t blockOffset) {
    const auto& base = config_.base;
    const int32_t id = base.identifierBits;
    const int32_t x = std::clamp(base.extraBits, 0, 62);
    const int32_t u = base.bitsPerSymbolValue + config_.cyclicBits;
    const int32_t k = (longPacket || singleKind_) ? RoundDownTo(id + base.extraBits, u) : 0;
    {
        std::lock_guard lock(timecodeLock_);
        // A resync replaces the running position before anything is derived from it.
        if (config_.timelineResyncRequest) totalSamples_ = config_.timelinePosition;
    }
    const auto cycle = uint64_t(std::max<int64_t>(config_.cycleLength, 1));
    const uint64_t v = uint64_t(config_.packetLength - blockOffset + sampleOffset + totalSamples_);
    uint64_t q = v / cycle;
    const uint64_t r = v % cycle;
    const uint64_t w = std::max<uint64_t>(cycle >> x, 1);
    // Rounds to the nearest step, an exact half downwards. With cycle 1024 and x = 3, w is 128: v
    // = 3000 gives q 2, r 952 and t 7, as the remaining 56 is not above 64.
    uint64_t t = r / w + ((r % w) > w / 2 ? 1 : 0);
    // Rounding up can reach the end of the cycle, which does not fit in x bits: v = 3050 gives t =
    // 8, which becomes step 0 of cycle 3.
    if (t >= (uint64_t(1) << x)) {
        q += 1;
        t -= uint64_t(1) << x;
    }
    timelineOffset_ = int64_t(t);
    const int32_t shift = std::max(k - id, 0);
    Int128 bits = identifier_ << shift;
    uint64_t rest = t;
    // Puts the highest step bit at position 0, the next at 1 and so on. With x = 8, shift = 6 and
    // t = 177 (10110001), the low six bits become 13 and rest keeps the last two bits, 1.
    for (int32_t i = 0; i < shift && i < x; ++i) {
        const uint64_t bit = uint64_t(1) << (x - 1 - i);
        if ((t & bit) != 0) {
            bits = bits | (Int128(1) << i);
            rest &= ~bit;
        }
    }
    timelineBits_ = bits;
    timelineRemainder_ = int64_t(rest);
    tcCounter_ = int64_t(q);
    std::lock_guard lock(timecodeLock_);
    config_.timelineResyncRequest = false;
    config_.timelinePosition = 0;
}

// Sends nothing unless marking is on and either events are enabled or the first one is still
// pending, so with events disabled the pending flag lets a single call through.
void Hybrid_C_Embedder::SendPacketEvent(int64_t timeValue, int64_t payloadValue) {
    if (!((config_.payloadEvents || firstEventPending_) && marking_.load())) return;
    firstEventPending_ = false;
    const int32_t layers = std::max(config_.band.layerCount, 1);
    const bool multiLayer = layers > 1;  // no record defines the flag: several time-code layers
    PayloadEventRecord event;
    event.time = timeValue;
    bool chooser = false;
    if (config_.band.rateFlag != 2) {
        event.layerType = 5;
        chooser = nextPacketLong_.load();
    } else if (layers == 1) {
        event.layerType =
            config_.base.payloadLayouts.empty() ? 0 : config_.base.payloadLayouts.front().layerType;
        chooser = nextPacketLong_.load();
    } else {
        int32_t g = 0;
        api_->trov_emb_get_layer_to_watermark(core_, &g);
        // The sum wraps round the layer count. The test below lets through only currentLayer_ 0
        // with g 0, so events sent from this branch carry layer type 23.
        event.layerType = 23 + int32_t(FloorMod(int64_t(currentLayer_) + g, layers));
        chooser = idPacketNext_;
        if (currentLayer_ != 0 || (multiLayer && g != 0)) return;
    }
    // Identifier packets report the identifier. Otherwise several layers report the caller's
    // payload value, while a single layer reports the raw counter, which is why callers must not
    // have advanced it yet.
    if (chooser) {
        event.kind = kPayloadEventIdentifier;
        event.text = kEventTextIdentifier;
        event.value = identifier_;
    } else if (multiLayer) {
        event.kind = kPayloadEventTimestamp;
        event.text = kEventTextTimestamp;
        event.value = Int128(payloadValue);
    } else {
        event.kind = kPayloadEventTimecode;
        event.text = kEventTextTimecode;
        event.value = Int128(tcCounter_);
    }
    SendPayloadEvent(config_.payloadEventSink, event);
}

}  // namespace AudioWM
