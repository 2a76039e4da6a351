#pragma once
// The worker's float rings and its descriptor queue. Each ring and the queue have one writer and
// one reader thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace AudioWM {

// Single producer, single consumer: the positions are atomic, and neither side takes a lock to move
// data. A side sleeps only when it cannot go on, and the other wakes it only once it can do a whole
// step: the reader once its whole request (at most the capacity) is there, a writer on a full ring
// once half the ring is free. Flush, Close and Discard come from the writer's thread or while the
// reader is idle; Reset and Resize only while neither side is inside.
class FloatRing {
  public:
    enum PushResult { kPushed = 0, kClosed = 1, kInterrupted = 2 };
    struct PopResult {
        std::size_t count = 0;   // samples delivered
        bool abandoned = false;  // the ring was flushed: nothing delivered
    };

    // Blocks while the ring is full. [writer-thread]
    int Push(const float* samples, std::size_t count);
    // Blocks while the ring is empty and open; a closed ring ends the request short. [reader-thread]
    PopResult Pop(float* samples, std::size_t count);

    // Empties the ring and makes a waiting or the next reader abandon its request.
    void Flush();
    void Close();
    // Reopens a closed ring; throws std::runtime_error when a closed ring still holds samples.
    void Reset();
    // Drops what a closed ring still holds (surplus of a padded last block).
    void Discard();
    // Throws std::runtime_error when the ring holds samples.
    void Resize(std::size_t capacity);
    std::size_t Count() const;
    std::size_t Capacity() const { return capacity_; }

  private:
    // Samples the reader may take: from the later of its position and the last flush.
    std::size_t Readable(std::uint64_t read) const;
    void WakeReaderIfReady();
    void WakeWriterIfReady(std::uint64_t read);
    static void Wake(std::atomic<std::uint32_t>& epoch);
    // Sleeps until `epoch` moves on from `seen`, or spuriously: callers test their condition again.
    // Not std::atomic<>::wait, which loses wakes under MinGW.
    static void Sleep(const std::atomic<std::uint32_t>& epoch, std::uint32_t seen);
    // The free room a writer on a full ring waits for.
    static std::size_t HalfOf(std::size_t capacity);

    std::vector<float> buffer_;
    std::size_t capacity_ = 0;
    // Positions count samples since the last resize; a slot is position % capacity.
    alignas(64) std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> flushedTo_{0};  // what a flush left behind ends here
    alignas(64) std::atomic<std::uint64_t> read_{0};
    // Sleeping sides: what each waits for (0 while awake) and the word it sleeps on.
    alignas(64) std::atomic<std::size_t> readerWants_{0};
    std::atomic<std::uint32_t> readerEpoch_{0};
    alignas(64) std::atomic<std::size_t> writerWants_{0};
    std::atomic<std::uint32_t> writerEpoch_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> writerInside_{false};
};

// One per input buffer: what the output thread needs to rebuild it.
struct OutputDescriptor {
    int64_t frames = 0;
    int64_t stamp = 0;
    int32_t containerBytes = 2;
    int32_t wide = 0;
};

class DescriptorQueue {
  public:
    enum TakeResult { kTaken, kInterrupted, kClosed };

    // Clears a flush; appends unless closed. Never blocks.
    void Append(const OutputDescriptor& descriptor);
    // Waits while the queue is empty and open. [reader-thread]
    TakeResult Take(OutputDescriptor& descriptor);
    void Flush();
    void Close();
    // Throws std::runtime_error when closed and not empty; clears the flush either way.
    void Reset();
    std::size_t Size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;  // never waited on: the queue has no bound
    std::deque<OutputDescriptor> queue_;
    bool interrupted_ = false;
    bool closed_ = false;
};

}  // namespace AudioWM
