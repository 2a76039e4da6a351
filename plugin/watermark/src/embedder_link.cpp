/*
 * Takes the wrapper's events and watermarked audio on its output thread and hands the audio to a
 * reader through a ring of 32-bit values. OnAudio is the only one here to move writeIndex, while
 * Read and TrimTo move readIndex, so one writer and one reader need no lock around the samples.
 * Thread priority, class and affinity are requested through atomics and applied by OnAudio, since
 * they concern the thread it runs on.
 */
#include "watermark/embedder_link.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/host_log.h"
#include "api/thread_helpers.h"
#include "logcore/record.h"

namespace watermark {
namespace {

constexpr std::int64_t kOverflowWindowNs = 5'001'000'000;

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Per embedder output thread: the "Pro Audio" class is tried once, a mask is set when it changes.
thread_local bool tProAudioTried = false;
thread_local std::uint64_t tLastMask = 0;

}  // namespace

EmbedderLink::EmbedderLink(const WrapperSlot& slot, std::string linkName)
    : WrapperEmbedder(slot), name(std::move(linkName)) {}

// Closes here and not in the base destructor, because callbacks arriving from Finalize or Destroy
// can still reach OnEvent and OnAudio while this part of the object exists.
EmbedderLink::~EmbedderLink() {
    if (IsInitialised()) {
        const char* report = nullptr;
        Finalize(&report);
    }
    if (HasHandle()) Destroy();
}

void EmbedderLink::OnEvent(const TresilWrapEvent& event) {
    const char* text = event.text != nullptr ? event.text : "";
    if (logEvents.load()) {
        int severity = logcore::kVerb;
        switch (event.kind) {
            case TRESILWRAP_EVENT_INFO:
                severity = logcore::kInfo;
                break;
            case TRESILWRAP_EVENT_WARNING:
                severity = logcore::kWarn;
                break;
            case TRESILWRAP_EVENT_ERROR:
                severity = logcore::kError;
                break;
            default:
                break;
        }
        PLUGIN_LOG(api::kMainLogger, severity)
            << name << " TRESIL_DORN: " << text << "(" << event.code << ")";
    }
    long long id = 0;
    // Runs even with logging off. "Start watermarking using ID 42" stores 42; other texts leave
    // watermarkId as it was.
    if (std::sscanf(text, "Start watermarking using ID %lld", &id) == 1) watermarkId.exchange(id);
}

void EmbedderLink::OnAudio(const std::int32_t* samples, std::uint32_t bytes, std::uint64_t /*context*/) {
    const std::int32_t priority = threadPriority.load(std::memory_order_relaxed);
    if (priority != appliedPriority) {
        appliedPriority = priority;
        api::SetCurrentThreadPriority(priority);
    }
    if (useProAudio.load(std::memory_order_relaxed) && !tProAudioTried) {
        tProAudioTried = true;
        api::JoinMmcssProAudio();
    }
    const std::uint64_t mask = threadAffinity.load(std::memory_order_relaxed);
    if (mask != tLastMask) {
        tLastMask = mask;
        // A change to 0 is remembered but not applied, so the thread keeps its last mask.
        if (mask != 0) api::SetThreadAffinity(mask);
    }

    if (bytes % 8 != 0) {
        PLUGIN_LOG(api::kAudioLogger, logcore::kError)
            << name << ":Internal error Tresil lib returned data size " << bytes
            << " not a multiple of one frame (" << 8 << " bytes)";
        return;
    }
    const std::uint32_t n = bytes / 4;
    const std::uint32_t write = writeIndex.load(std::memory_order_relaxed);
    // Acquire pairs with the release in Read and TrimTo: the slots counted as free are no longer
    // being read.
    const std::uint32_t read = readIndex.load(std::memory_order_acquire);
    // Rounded down to an even count, so a full ring cuts the block between frames and never
    // between the two channels.
    const std::uint32_t space = (kRingValues - RingFill(read, write)) & ~1u;
    const std::uint32_t copied = std::min(n, space);
    const std::uint32_t position = RingPosition(write);
    // The copy is split at the end of the ring: with 6 values left there and 10 to copy, 6 go to
    // the end and 4 to the start.
    const std::uint32_t first = std::min(copied, kRingValues - position);
    std::memcpy(ring + position, samples, first * sizeof(std::int32_t));
    std::memcpy(ring, samples + first, (copied - first) * sizeof(std::int32_t));
    // Release makes the samples visible before the index that announces them.
    writeIndex.store(RingAdvance(write, copied), std::memory_order_release);

    { std::lock_guard<std::mutex> wake(waitMutex); }
    // The brief lock before this keeps the wake-up from falling between a waiter's check under
    // waitMutex and its sleep, where it would be lost.
    waitCondition.notify_all();

    const std::uint32_t dropped = n - copied;
    if (dropped > 0) {
        droppedTotal += dropped;
        if (overflowLimiter.Allow(SteadyNanos(), kOverflowWindowNs, 1)) {
            PLUGIN_LOG(api::kAudioLogger, logcore::kError)
                << name << ": output queue overflow, dropped " << dropped / 2 << " frames (total "
                << droppedTotal / 2 << ")";
        }
    }
}

// Does not check the fill level: the caller must ask for no more than is queued, or old ring
// contents are returned.
void EmbedderLink::Read(float* out, std::uint32_t count, float scale) noexcept {
    const std::uint32_t read = readIndex.load(std::memory_order_relaxed);
    std::uint32_t position = RingPosition(read);
    for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(ring[position]) * scale;
        if (++position == kRingValues) position = 0;
    }
    readIndex.store(RingAdvance(read, count), std::memory_order_release);
}

void EmbedderLink::TrimTo(std::uint32_t keep) noexcept {
    const std::uint32_t fill = Fill();
    if (fill <= keep) return;
    // Skips the oldest values: with 1000 queued and `keep` 200, the index moves on by 800. An even
    // `keep` leaves reading at the start of a frame.
    readIndex.store(RingAdvance(readIndex.load(std::memory_order_relaxed), fill - keep),
                    std::memory_order_release);
}

}  // namespace watermark
