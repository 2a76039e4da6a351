#include "worker_queues.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace AudioWM {

namespace {
constexpr const char* kResetNotEmpty = "Try resetting the queue state but the queue is not empty";
constexpr const char* kResizeNotEmpty = "Try reallocating internal buffer but the queue is not empty";
}  // namespace

int FloatRing::Push(const float* samples, std::size_t count) {
    std::unique_lock lock(mutex_);
    if (closed_) return kClosed;
    interrupted_ = false;
    writerInside_ = true;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t capacity = buffer_.size();
        notFull_.wait(lock, [&] { return count_ < capacity || closed_ || interrupted_; });
        if (interrupted_) {
            writerInside_ = false;
            return kInterrupted;
        }
        if (count_ < capacity) {
            const std::size_t n = std::min(count - done, capacity - count_);
            const std::size_t first = std::min(n, capacity - write_);
            std::memcpy(buffer_.data() + write_, samples + done, first * sizeof(float));
            std::memcpy(buffer_.data(), samples + done + first, (n - first) * sizeof(float));
            write_ = (write_ + n) % capacity;
            count_ += n;
            done += n;
            notEmpty_.notify_all();
        } else {
            // Closed while full: the reader still drains what a writer inside completes.
            notFull_.wait_for(lock, std::chrono::milliseconds(1000));
            if (capacity == 0) break;
        }
    }
    writerInside_ = false;
    notEmpty_.notify_all();
    return closed_ ? kClosed : kPushed;
}

FloatRing::PopResult FloatRing::Pop(float* samples, std::size_t count) {
    std::unique_lock lock(mutex_);
    PopResult result;
    while (result.count < count) {
        notEmpty_.wait(lock, [&] { return count_ > 0 || interrupted_ || (closed_ && !writerInside_); });
        if (interrupted_) {
            interrupted_ = false;
            return PopResult{0, true};
        }
        if (count_ == 0) return result;  // closed: short read
        const std::size_t capacity = buffer_.size();
        const std::size_t n = std::min(count - result.count, count_);
        const std::size_t first = std::min(n, capacity - read_);
        std::memcpy(samples + result.count, buffer_.data() + read_, first * sizeof(float));
        std::memcpy(samples + result.count + first, buffer_.data(), (n - first) * sizeof(float));
        read_ = (read_ + n) % capacity;
        count_ -= n;
        result.count += n;
        notFull_.notify_all();
    }
    return result;
}

void FloatRing::Flush() {
    std::lock_guard lock(mutex_);
    count_ = read_ = write_ = 0;
    interrupted_ = true;
    writerInside_ = false;
    notFull_.notify_all();
    notEmpty_.notify_all();
}

void FloatRing::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
}

void FloatRing::Reset() {
    std::lock_guard lock(mutex_);
    if (closed_ && count_ > 0) throw std::runtime_error(kResetNotEmpty);
    closed_ = interrupted_ = writerInside_ = false;
}

void FloatRing::Discard() {
    std::lock_guard lock(mutex_);
    if (closed_) count_ = read_ = write_ = 0;
}

void FloatRing::Resize(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    if (count_ > 0) throw std::runtime_error(kResizeNotEmpty);
    buffer_.assign(capacity, 0.0f);
    read_ = write_ = 0;
}

std::size_t FloatRing::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t FloatRing::Capacity() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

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
    if (queue_.empty()) return kClosed;
    descriptor = queue_.front();
    queue_.pop_front();
    notFull_.notify_all();
    return kTaken;
}

void DescriptorQueue::Flush() {
    std::lock_guard lock(mutex_);
    queue_.clear();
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
