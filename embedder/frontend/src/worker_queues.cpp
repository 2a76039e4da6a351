/*
 * Provides a ring of float samples for one writer and one reader, and a locked queue of output
 * descriptors. The ring's positions are running totals that are reduced modulo the capacity only
 * to find an index. A side that must wait publishes how much it wants and sleeps on an epoch word,
 * and the other side wakes it once that much is there. Flush abandons waiting requests, while
 * Close lets the reader take what remains. After Close, Reset must run before either can be used
 * again.
 */
#include "worker_queues.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/word_wait.h"

namespace AudioWM {

namespace {
constexpr const char* kResetNotEmpty = "Try resetting the queue state but the queue is not empty";
constexpr const char* kResizeNotEmpty = "Try reallocating internal buffer but the queue is not empty";
}  // namespace

// At least 1, so that a writer waiting for half a ring never waits for nothing.
std::size_t FloatRing::HalfOf(std::size_t capacity) {
    return std::max<std::size_t>(capacity / 2, 1);
}

// The epoch changes before the wake. A side that read the old value but is not yet asleep then
// finds a different word and does not sleep through the wake.
void FloatRing::Wake(std::atomic<std::uint32_t>& epoch) {
    epoch.fetch_add(1);
    platform::wakeWordWaiters(epoch);
}

void FloatRing::Sleep(const std::atomic<std::uint32_t>& epoch, std::uint32_t seen) {
    platform::waitWhileWordIs(epoch, seen);
}

// Samples before the flush mark no longer count: with write at 1000, read at 200 and the mark at
// 600, 400 are readable.
std::size_t FloatRing::Readable(std::uint64_t read) const {
    const std::uint64_t from = std::max(read, flushedTo_.load());
    return std::size_t(write_.load() - from);
}

void FloatRing::WakeReaderIfReady() {
    const std::size_t wants = readerWants_.load();
    if (wants == 0 || Readable(read_.load()) < wants) return;
    // The exchange clears the request in one step, so of several callers only one issues the wake.
    if (readerWants_.exchange(0) != 0) Wake(readerEpoch_);
}

void FloatRing::WakeWriterIfReady(std::uint64_t read) {
    const std::size_t wants = writerWants_.load();
    if (wants == 0 || capacity_ - std::size_t(write_.load() - read) < wants) return;
    if (writerWants_.exchange(0) != 0) Wake(writerEpoch_);
}

int FloatRing::Push(const float* samples, std::size_t count) {
    if (closed_.load()) return kClosed;
    // Forgets an earlier flush. Pop still skips the flushed samples because it also compares its
    // position with flushedTo_.
    interrupted_.store(false);
    // While this is set, Pop does not treat a closed ring as finished.
    writerInside_.store(true);
    const std::size_t capacity = capacity_;
    // Woken on a full ring only once half of it is free: one wake per half ring, not per block.
    const std::size_t half = HalfOf(capacity);
    std::uint64_t write = write_.load();
    std::size_t done = 0;
    bool interrupted = false;
    while (done < count) {
        if (interrupted_.load()) {
            interrupted = true;
            break;
        }
        if (capacity == 0) {
            // Nothing ever fits: wait for a flush, or leave once closed.
            const std::uint32_t epoch = writerEpoch_.load();
            if (closed_.load()) break;
            if (!interrupted_.load()) Sleep(writerEpoch_, epoch);
            continue;
        }
        // Measured from read_ and not from the flush mark: flushed space becomes free only when
        // the reader moves on, since it may still be copying from there.
        const std::size_t room = capacity - std::size_t(write - read_.load());
        if (room == 0) {
            // Closed while full: the reader still drains what a writer inside completes.
            const std::uint32_t epoch = writerEpoch_.load();
            // The request is published before the room is measured again. Either the reader sees
            // the request or this check sees the new room, so no wake is lost.
            writerWants_.store(half);
            const bool ready = capacity - std::size_t(write - read_.load()) >= half;
            if (!ready && !interrupted_.load()) Sleep(writerEpoch_, epoch);
            writerWants_.store(0);
            continue;
        }
        const std::size_t n = std::min(count - done, room);
        const std::size_t at = std::size_t(write % capacity);
        // Splits the copy at the end of the storage: with capacity 1000, write at 2900 and 300
        // samples, 100 go to index 900 and 200 to the start.
        const std::size_t first = std::min(n, capacity - at);
        std::memcpy(buffer_.data() + at, samples + done, first * sizeof(float));
        std::memcpy(buffer_.data(), samples + done + first, (n - first) * sizeof(float));
        write += n;
        // Published after the copy, so the reader never counts samples that are not there yet.
        write_.store(write);
        done += n;
        WakeReaderIfReady();
    }
    writerInside_.store(false);
    // A reader of a closed ring waits for the writer inside to leave before it ends short.
    if (closed_.load()) Wake(readerEpoch_);
    if (interrupted) return kInterrupted;
    return closed_.load() ? kClosed : kPushed;
}

FloatRing::PopResult FloatRing::Pop(float* samples, std::size_t count) {
    PopResult result;
    const std::size_t capacity = capacity_;
    std::uint64_t read = read_.load();
    while (result.count < count) {
        // A flush drops the whole request, including samples already copied, and the caller gets a
        // count of 0 marked as abandoned. The plain load first avoids a write on each pass.
        if (interrupted_.load() && interrupted_.exchange(false)) {
            read = std::max(read, flushedTo_.load());
            read_.store(read);
            WakeWriterIfReady(read);
            return PopResult{0, true};
        }
        const std::uint64_t flushed = flushedTo_.load();
        // Catches a flush whose flag a later Push has cleared; the old samples are skipped and the
        // request goes on.
        if (flushed > read) {
            read = flushed;
            read_.store(read);
            WakeWriterIfReady(read);
        }
        const std::size_t remaining = count - result.count;
        // Woken only once the whole request is there. A request larger than what a writer waiting
        // for half a free ring leaves behind is served in parts, so that the two never wait for
        // each other.
        const std::size_t most = capacity > 0 ? capacity - HalfOf(capacity) : 0;
        // With capacity 1000, a request for 800 first waits for 500 and then for the remaining
        // 300.
        const std::size_t need = std::max<std::size_t>(std::min(remaining, most), 1);
        std::size_t available = std::size_t(write_.load() - read);
        if (available < need) {
            // A closed ring ends the request only after the writer has left, because that writer
            // may still be adding samples.
            if (!closed_.load() || writerInside_.load()) {
                const std::uint32_t epoch = readerEpoch_.load();
                readerWants_.store(need);
                const bool ready = interrupted_.load() || Readable(read) >= need ||
                                   (closed_.load() && !writerInside_.load());
                if (!ready) Sleep(readerEpoch_, epoch);
                readerWants_.store(0);
                continue;
            }
            if (available == 0) return result;  // closed: short read
        }
        const std::size_t n = std::min(available, remaining);
        // Never divides by zero: a ring without capacity has nothing available and does not get
        // this far.
        const std::size_t at = std::size_t(read % capacity);
        const std::size_t first = std::min(n, capacity - at);
        std::memcpy(samples + result.count, buffer_.data() + at, first * sizeof(float));
        std::memcpy(samples + result.count + first, buffer_.data(), (n - first) * sizeof(float));
        read += n;
        // Stored after the copy, since the writer may overwrite this space as soon as it sees the
        // new position.
        read_.store(read);
        result.count += n;
        WakeWriterIfReady(read);
    }
    return result;
}

void FloatRing::Flush() {
    // The mark is set before the flag, so a Pop that sees the flag also finds the new mark.
    flushedTo_.store(write_.load());
    interrupted_.store(true);
    Wake(readerEpoch_);
    Wake(writerEpoch_);
}

void FloatRing::Close() {
    closed_.store(true);
    Wake(readerEpoch_);
    Wake(writerEpoch_);
}

// Leaves the positions alone. A closed ring must be empty, otherwise it throws; samples in an open
// ring are kept.
void FloatRing::Reset() {
    if (closed_.load() && Count() > 0) throw std::runtime_error(kResetNotEmpty);
    closed_.store(false);
    interrupted_.store(false);
    writerInside_.store(false);
}

// Moves the reader's own position, so no Pop may be running. An open ring is left as it is.
void FloatRing::Discard() {
    if (closed_.load()) read_.store(write_.load());
}

// Not synchronised with Push or Pop, so neither may be running. The three positions return to 0
// together; an old flush mark above the write position would make the readable count wrap.
void FloatRing::Resize(std::size_t capacity) {
    if (Count() > 0) throw std::runtime_error(kResizeNotEmpty);
    buffer_.assign(capacity, 0.0f);
    capacity_ = capacity;
    write_.store(0);
    read_.store(0);
    flushedTo_.store(0);
}

std::size_t FloatRing::Count() const {
    const std::uint64_t from = std::max(read_.load(), flushedTo_.load());
    return std::size_t(write_.load() - from);
}

// Never waits, as the queue has no limit here. After Close the descriptor is dropped without
// notice, and a pending interruption is cancelled.
void DescriptorQueue::Append(const OutputDescriptor& descriptor) {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
    if (closed_) return;
    queue_.push_back(descriptor);
    notEmpty_.notify_all();
}

DescriptorQueue::TakeResult DescriptorQueue::Take(OutputDescriptor& descriptor) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return interrupted_ || !queue_.empty() || closed_; });
    if (interrupted_) {
        interrupted_ = false;
        return kInterrupted;
    }
    // Closing alone does not end the queue: remaining descriptors are handed out first.
    if (queue_.empty()) return kClosed;
    descriptor = queue_.front();
    queue_.pop_front();
    notFull_.notify_all();
    return kTaken;
}

void DescriptorQueue::Flush() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    // Stays set until the next Take, Append or Reset, so a Take that starts after the flush can
    // still report it.
    interrupted_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
}

void DescriptorQueue::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
}

void DescriptorQueue::Reset() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
    if (closed_ && !queue_.empty()) throw std::runtime_error(kResetNotEmpty);
    closed_ = false;
}

std::size_t DescriptorQueue::Size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace AudioWM
