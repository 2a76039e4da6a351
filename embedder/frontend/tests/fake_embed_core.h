/*
 * Lets the worker run without real signal processing, while a test scripts the core and reads back
 * what happened. The test fills a CoreScript and hands it to FakeEmbedCore, whose set-up calls log
 * their names and build descriptors until trov_emb_create takes one and fixes the packet lengths.
 * After that, packet requests, detection and embedding each count their own calls, and those
 * counts pick the scripted behaviour. The collectors take what the worker sends out, each under
 * its own mutex, and return copies, so a test can read them while other threads still write.
 */
#pragma once
// A fake signal-processing core behind the worker's core interface, and collecting sinks.
// The core "marks" a block by copying it through a delay line of whole blocks, asks for a packet
// every few blocks, reports scripted detector events and fails on demand. Everything a test reads
// is guarded by one mutex, because the worker's threads write it.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frontend/embed_core.h"
#include "frontend/layer_config.h"
#include "frontend/worker.h"
#include "platform/threads.h"

namespace fake {

// One packet as handed to the core. It is recorded before its length is checked, so refused
// packets are in the list too.
struct Load {
    std::vector<uint8_t> bits;
    bool longPacket;
    bool resynchronise;
};

// The values trov_emb_detect writes to its output parameters for a scripted block.
struct DetectorEvent {
    int32_t kind;
    int32_t blockOffset;
    int32_t sampleOffset;
};

// What the fake core was told and how it behaves; shared between the test and the worker's threads.
struct CoreScript {
    // Not recursive. Note locks it as well, so a method of the core calls Note before taking the
    // lock itself, or it would deadlock.
    std::mutex mutex;
    // Behaviour (set before Configure).
    int32_t delayBlocks = 0;
    int32_t payloadEvery = 1;  // need_payload answers 1 on every n-th block
    int32_t symbolCount = 5;
    bool createNull = false;
    // Block numbers here, in failEmbed and in events count calls since the core was built;
    // trov_emb_reset does not restart them.
    std::set<int32_t> failDetect;  // block numbers (0-based) whose detection fails
    std::set<int32_t> failEmbed;
    std::map<int32_t, DetectorEvent> events;  // block number -> reported event
    // Observations.
    int32_t longBits = 0;
    int32_t shortBits = 0;
    std::vector<std::string> setup;  // names of the set-up calls in order
    std::vector<Load> loads;
    // Read before the detection overwrites the same variable, so it shows what the caller passed
    // in.
    std::vector<int32_t> detectEventKindsIn;  // event kind handed to each detection
    int32_t resets = 0;
    // Back at zero once each descriptor was either given to create or freed, which makes a leak on
    // a failed set-up visible.
    int32_t liveDescriptors = 0;  // made, and neither taken by create nor freed
    bool destroyed = false;
    // Written anew on each trov_emb_get_payload_size call, so it holds the latest thread to ask.
    std::thread::id embeddingThread;
    uint32_t embeddingSystemId = 0;  // platform::currentThreadId() on the embedding thread
};

// Keeps a reference to the script, which therefore has to outlive the core.
class FakeEmbedCore final : public AudioWM::IEmbedCore {
  public:
    explicit FakeEmbedCore(CoreScript& script) : s_(script) {}
    ~FakeEmbedCore() override {
        // Descriptors taken by create stay in this list and are deleted here. The live count is
        // left alone, since create has already lowered it.
        for (Descriptor* d : descriptors_)
            delete d;
    }

    PayloadDescriptor* trov_emb_pld_stacked(const std::vector<PayloadLayout>&, int32_t longBits,
                                            int32_t shortBits, int32_t, uint8_t singleKind, int32_t,
                                            int32_t) override {
        Note("pld_stacked");
        // A nonzero singleKind drops the short packet: lengths 40 and 20 become 40 and 0.
        auto* d = new Descriptor{longBits, singleKind != 0 ? 0 : shortBits};
        descriptors_.push_back(d);
        std::lock_guard lock(s_.mutex);
        ++s_.liveDescriptors;
        return reinterpret_cast<PayloadDescriptor*>(d);
    }
    void FreePayloadDescriptor(PayloadDescriptor* descriptor) override {
        auto* d = reinterpret_cast<Descriptor*>(descriptor);
        // The descriptor has to be one made here and not yet freed, since erase needs a valid
        // position. One that create has taken must not come here either, or the live count would
        // drop twice.
        descriptors_.erase(std::find(descriptors_.begin(), descriptors_.end(), d));
        delete d;
        std::lock_guard lock(s_.mutex);
        --s_.liveDescriptors;
    }
    int32_t trov_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* d, int32_t, uint8_t, int32_t,
                                              int32_t) override {
        Note("pld_add_bit2CyclicSymbol");
        return d != nullptr ? 0 : -1;
    }
    int32_t trov_emb_pld_add_parity(PayloadDescriptor* d, int32_t, uint8_t, int32_t, int32_t,
                                    int32_t) override {
        Note("pld_add_parity");
        return d != nullptr ? 0 : -1;
    }
    void trov_emb_create(PayloadDescriptor* descriptor, int32_t, float, int32_t channels, const BandParams*,
                         uint8_t, TrovEmbedder** core, int32_t, int32_t, int32_t) override {
        Note("create");
        auto* d = reinterpret_cast<Descriptor*>(descriptor);
        std::lock_guard lock(s_.mutex);
        // Ownership passes at this call even when createNull makes it hand back a null core, so
        // the caller must not free the descriptor after such a failure.
        --s_.liveDescriptors;
        s_.longBits = d->longBits;
        s_.shortBits = d->shortBits;
        channels_ = channels;
        *core = s_.createNull ? nullptr : reinterpret_cast<TrovEmbedder*>(&core_);
    }
    // The handle points at a member, so nothing is released; the call is only recorded.
    int32_t trov_emb_destroy(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        s_.destroyed = true;
        return 0;
    }
    int32_t trov_emb_start_marking(TrovEmbedder*) override { return Note("start_marking"), 0; }
    int32_t trov_emb_set_debug_output(TrovEmbedder*, const char*) override {
        return Note("set_debug_output"), 0;
    }
    int32_t trov_emb_set_peak_detection(TrovEmbedder*, float) override {
        return Note("set_peak_detection"), 0;
    }
    int32_t AlignPayloadLength(int32_t a, int32_t b, int32_t c) override {
        // Rounds a + b down to a multiple of c: 50, 7 and 8 give 57 - 1 = 56. The result can fall
        // below a, as 50, 1 and 8 give 48. With b below 1, a comes back unchanged and c is not
        // used; otherwise c must not be zero.
        return b < 1 ? a : a + b - ((a + b) % c);
    }

    int32_t trov_emb_get_payload_size(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        s_.embeddingThread = std::this_thread::get_id();
        s_.embeddingSystemId = platform::currentThreadId();
        return s_.longBits;
    }
    int32_t trov_emb_get_short_payload_size(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        return s_.shortBits;
    }
    int32_t trov_emb_get_symbol_count(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        return s_.symbolCount;
    }
    // Samples over all channels, 1024 for two. Follows the channel count given to create, and 1
    // before that.
    int32_t trov_emb_get_block_length(TrovEmbedder*) override { return channels_ * 512; }
    int32_t trov_emb_get_layer_to_watermark(TrovEmbedder*, int32_t* layer) override {
        *layer = 0;
        return 0;
    }
    int32_t trov_emb_need_payload(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        // With payloadEvery 3, calls 0, 3 and 6 answer 1. The lower bound of 1 keeps a zero from
        // becoming a division by zero.
        return (needCalls_++ % std::max(s_.payloadEvery, 1)) == 0 ? 1 : 0;
    }
    int32_t trov_emb_set_payload_and_resync(TrovEmbedder*, int32_t bitCount, const uint8_t* bits,
                                            uint8_t longPacket, uint8_t resynchronise) override {
        std::lock_guard lock(s_.mutex);
        s_.loads.push_back(
            Load{std::vector<uint8_t>(bits, bits + bitCount), longPacket != 0, resynchronise != 0});
        // Refuses a packet whose bit count differs from the length create recorded for its kind.
        return bitCount == (longPacket != 0 ? s_.longBits : s_.shortBits) ? 0 : -1;
    }
    int32_t trov_emb_detect(TrovEmbedder*, int32_t, const float*, int32_t* outputCount, float*,
                            int32_t* eventKind, int32_t* blockOffset, int32_t* sampleOffset) override {
        // The event kind is both input and output. A block without a scripted event gets kind 0
        // and leaves both offsets as the caller set them.
        std::lock_guard lock(s_.mutex);
        const int32_t block = detectCalls_++;
        s_.detectEventKindsIn.push_back(*eventKind);
        *outputCount = 0;
        auto it = s_.events.find(block);
        if (it != s_.events.end()) {
            *eventKind = it->second.kind;
            *blockOffset = it->second.blockOffset;
            *sampleOffset = it->second.sampleOffset;
        } else {
            *eventKind = 0;
        }
        // A failing block has still been counted and has still written its event, so the caller
        // sees both the error and the values.
        return s_.failDetect.count(block) != 0 ? -1 : 0;
    }
    // Marks by delaying whole blocks: output block k is input block k - delayBlocks.
    int32_t trov_emb_embed(TrovEmbedder*, int32_t sampleCount, const float* input, int32_t* outputCount,
                           float* output) override {
        std::lock_guard lock(s_.mutex);
        const int32_t block = embedCalls_++;
        // A failed block is counted, but its input never enters the delay line, so later output
        // closes up over the gap.
        if (s_.failEmbed.count(block) != 0) {
            *outputCount = 0;
            return -1;
        }
        delay_.insert(delay_.end(), input, input + sampleCount);
        // With delayBlocks 2 and 1024 samples a call, the line holds 1024, 2048, then 3072
        // samples; only the third exceeds 2048, so that call returns block 0. Zero delay returns
        // each block at once. The sample count has to stay the same between calls, because the
        // limit is measured in the current one.
        if (int32_t(delay_.size()) > s_.delayBlocks * sampleCount) {
            std::copy_n(delay_.begin(), sampleCount, output);
            delay_.erase(delay_.begin(), delay_.begin() + sampleCount);
            *outputCount = sampleCount;
        } else {
            *outputCount = 0;
        }
        return 0;
    }
    int32_t trov_emb_reset(TrovEmbedder*) override {
        std::lock_guard lock(s_.mutex);
        ++s_.resets;
        // Samples still held are dropped, so the next delayBlocks calls return nothing again.
        delay_.clear();
        return 0;
    }

  private:
    struct Descriptor {
        int32_t longBits;
        int32_t shortBits;
    };
    void Note(const char* name) {
        std::lock_guard lock(s_.mutex);
        s_.setup.push_back(name);
    }

    CoreScript& s_;
    std::vector<Descriptor*> descriptors_;
    // Only its address is used, as a non-null handle.
    int32_t core_ = 0;  // the handle points here
    int32_t channels_ = 1;
    int64_t needCalls_ = 0;
    int32_t detectCalls_ = 0;
    int32_t embedCalls_ = 0;
    std::vector<float> delay_;
};

// Collects the worker's output buffers.
class OutputCollector final : public AudioWM::AWM_Box {
  public:
    void OnOutputBuffer(AudioWM::AWM_SampleBuffer* buffer) override {
        std::lock_guard lock(mutex_);
        // For example, 512 frames of two channels at 4 bytes each add 4096 bytes. They are copied
        // during the call, so the buffer is not needed afterwards.
        const std::size_t bytes = std::size_t(buffer->GetFrameCount()) *
                                  std::size_t(buffer->GetChannelCount()) *
                                  std::size_t(buffer->GetBytesPerSample());
        const auto* data = static_cast<const uint8_t*>(buffer->GetData());
        bytes_.insert(bytes_.end(), data, data + bytes);
        frames_.push_back(buffer->GetFrameCount());
        stamps_.push_back(buffer->GetStamp());
        thread_ = std::this_thread::get_id();
        systemId_ = platform::currentThreadId();
        changed_.notify_all();
    }
    // Also restarts the count that WaitForBuffers looks at, while the recorded thread stays.
    void Clear() {
        std::lock_guard lock(mutex_);
        bytes_.clear();
        frames_.clear();
        stamps_.clear();
    }
    // Returns at once if enough buffers have arrived since the last Clear. There is no time limit,
    // so asking for more than the worker sends hangs the test.
    void WaitForBuffers(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return frames_.size() >= count; });
    }
    std::vector<uint8_t> Bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::vector<int32_t> Frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<int64_t> Stamps() const {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    std::thread::id Thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    uint32_t SystemId() const {
        std::lock_guard lock(mutex_);
        return systemId_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> frames_;
    std::vector<int64_t> stamps_;
    std::thread::id thread_;
    uint32_t systemId_ = 0;
};

struct Report {
    int32_t kind;
    int32_t code;
    std::string text;
};

class ReportCollector final : public AWM_AlarmManager {
  public:
    int32_t OnAlarm(const AWM_StatusReport* report) override {
        std::lock_guard lock(mutex_);
        // The text becomes a string of its own, so a report stays readable after the callback
        // returns.
        reports_.push_back(Report{report->kind, report->code, report->text});
        return 0;
    }
    std::vector<Report> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // All three values have to match exactly; part of a text is not enough.
    bool Has(int32_t kind, int32_t code, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(reports_.begin(), reports_.end(), [&](const Report& r) {
            return r.kind == kind && r.code == code && r.text == text;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

class EventCollector final : public PayloadEventManager {
  public:
    int32_t OnPayloadEvent(const PayloadEventRecord* event) override {
        std::lock_guard lock(mutex_);
        // Stores a copy of the record, because the pointer is only used during the callback.
        events_.push_back(*event);
        return 0;
    }
    std::vector<PayloadEventRecord> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PayloadEventRecord> events_;
};

}  // namespace fake
