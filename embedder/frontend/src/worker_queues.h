#pragma once
// The worker's float rings, its descriptor queue and the mailbox through which the caller's
// thread has a worker thread change its own scheduling. Each ring and the queue have one writer
// and one reader thread; every wait also serves the waiting thread's mailbox.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace AudioWM {

// A request that must run on one particular worker thread (the platform's thread controls act on
// the calling thread only). [caller-thread] Execute; [owner-thread] Serve, Open, Close.
class ThreadMailbox {
public:
    // Runs request on the owner thread and waits for it; wake must make a waiting owner look at its
    // mailbox. False when the owner does not serve requests (not started or ended).
    bool Execute(const std::function<void()>& request, const std::function<void()>& wake);
    bool Pending() const { return pending_.load(std::memory_order_acquire); }
    void Serve();
    void Open();
    void Close();

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::atomic<bool> pending_{false};
    const std::function<void()>* request_ = nullptr;
    bool open_ = false;
    bool served_ = false;
};

class FloatRing {
public:
    enum PushResult { kPushed = 0, kClosed = 1, kInterrupted = 2 };
    struct PopResult {
        std::size_t count = 0;   // samples delivered
        bool abandoned = false;  // the ring was flushed: nothing delivered
    };

    // Blocks while the ring is full. [writer-thread]
    int Push(const float* samples, std::size_t count, ThreadMailbox* mailbox);
    // Blocks while the ring is empty and open; a closed ring ends the request short. [reader-thread]
    PopResult Pop(float* samples, std::size_t count, ThreadMailbox* mailbox);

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
    std::size_t Capacity() const;
    // Wakes waiting threads so that they look at their mailboxes.
    void Wake();

private:
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::vector<float> buffer_;
    std::size_t count_ = 0;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    bool interrupted_ = false;
    bool closed_ = false;
    bool writerInside_ = false;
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
    TakeResult Take(OutputDescriptor& descriptor, ThreadMailbox* mailbox);
    void Flush();
    void Close();
    // Throws std::runtime_error when closed and not empty; clears the flush either way.
    void Reset();
    std::size_t Size() const;
    void Wake();

private:
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;  // never waited on: the queue has no bound
    std::deque<OutputDescriptor> queue_;
    bool interrupted_ = false;
    bool closed_ = false;
};

}  // namespace AudioWM
