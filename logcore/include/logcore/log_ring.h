#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logcore/appender.h"
#include "logcore/logger.h"
#include "logcore/record.h"

namespace logcore {

// What a ring reserves for the texts of each entry, and what it does with a longer text.
struct LogRingTexts {
    enum class Longer {
        kCut,    // cut at the last whole UTF-8 character that fits: a producer never allocates
        kWhole,  // copied whole: a longer text allocates on the producer (kept if that fails)
    };

    std::size_t function = 96;  // bytes reserved for the logging site's function name
    std::size_t message = 256;  // bytes reserved for the message
    Longer longer = Longer::kCut;
};

// What a ring keeps of the writing thread besides its record (the plug-in's instance name), and
// how that is put back around the replay. The service's entries keep nothing.
class IWriterContext {
  public:
    virtual ~IWriterContext() = default;

    // Bytes kept per entry; fixed for the object's lifetime.
    virtual std::size_t size() const noexcept = 0;

    // [producer] Fills `out` (size() bytes) with the calling thread's context. No allocation, no lock.
    virtual void save(std::span<char> out) const noexcept = 0;

    // [consumer] Writes `record` to `target` with the saved context in place on the calling
    // thread, then puts the caller's own context back.
    virtual void replay(std::span<const char> saved, const Logger& target, const Record& record) const = 0;
};

// The consumer's copy of one ring entry; its replayRecord() view answers every question a formatter
// or appender asks, with the time, severity and thread of the logging site.
class LogRingEntry {
  public:
    // A view over this copy; valid until the entry is refilled or destroyed. The file is the
    // logging site's static text (empty when it had none).
    Record replayRecord() const noexcept;

    // The writer's context bytes (IWriterContext::size() of them; none without a context).
    std::span<const char> context() const noexcept { return context_; }

  private:
    friend class LogRing;
    Timestamp time_;
    int severity_ = kNone;
    std::uint32_t threadId_ = 0;
    std::int64_t line_ = 0;
    std::string_view file_;
    std::string function_;
    std::string message_;
    std::vector<char> context_;
};

// A bounded lock-free queue of log records: kCapacity slots of 128 bytes in one block aligned to 64
// bytes, each with a sequence number (slot i starts with sequence i), and two 64-bit positions that
// only grow, each on a cache line of its own. Producers agree through a compare-and-swap on the
// enqueue position and the slot's sequence; consumers likewise on the dequeue position. The store
// of a sequence that hands a slot over is a release, its read an acquire, so an entry is whole
// when it is seen. Entries leave in the order their producers claimed positions.
// The slots and their texts' capacity are allocated by setup(), once; they live as long as the ring.
class LogRing {
  public:
    static constexpr std::uint64_t kCapacity = 1024;  // a power of two: position & kMask is the slot
    static constexpr std::uint64_t kMask = kCapacity - 1;
    static constexpr std::size_t kSlotSize = 128;

    // `context`, when given, must outlive the ring.
    explicit LogRing(LogRingTexts texts = {}, const IWriterContext* context = nullptr);
    ~LogRing();
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;

    // Allocates the slots and reserves their texts; the set-up flag is set last. Later calls do
    // nothing. [any-thread] concurrent calls set the ring up once.
    void setup();
    bool isSetUp() const noexcept { return setUp_.load(std::memory_order_acquire); }

    // [producer, any-thread, real-time] Copies the record (the file as a pointer: it must be a
    // static text) and the writer's context into the next slot. No lock, no system call, no
    // allocation under LogRingTexts::Longer::kCut. False when the ring is not set up, or full: then
    // the record is dropped (a full ring counts it), never waited for.
    bool push(const Record& record) noexcept;

    // [consumer, any-thread] Moves the oldest entry into `entry` and frees its slot; false when the
    // ring is empty or not set up. Several consumers may pop at once; each entry leaves once.
    bool pop(LogRingEntry& entry);

    // Records dropped because the ring was full, since it was made. [any-thread]
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    // An entry whose texts have the ring's capacity already, so that popping into it does not
    // allocate for texts that fitted.
    LogRingEntry makeEntry() const;

    // Writes each entry that pop() yields to `target` (under the writer's context when the ring
    // has one); returns how many it replayed. The target applies its own maximum. [consumer]
    std::size_t drainInto(const Logger& target);

  private:
    struct Slot;
    char* contextOf(std::uint64_t position) const noexcept;

    alignas(64) std::atomic<std::uint64_t> enqueue_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_{0};  // written by producers of a full ring only
    alignas(64) std::atomic<bool> setUp_{false};
    const LogRingTexts texts_;
    const IWriterContext* const context_;
    const std::size_t contextSize_;
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<char[]> contexts_;  // contextSize_ bytes per slot, beside the slots
    std::mutex setupMutex_;
};

// The appender of a buffered logger: write() queues the record in its ring and returns at once;
// flush() replays the queued records into another logger. [any-thread] as LogRing.
class AsyncAppender final : public IAppender {
  public:
    explicit AsyncAppender(LogRingTexts texts = {}, const IWriterContext* context = nullptr)
        : ring_(texts, context) {}

    void setup() { ring_.setup(); }
    bool isSetUp() const noexcept { return ring_.isSetUp(); }

    // Drops the record before setup() and when the ring is full.
    void write(const Record& record) override { ring_.push(record); }

    // Returns the number of entries replayed into `target`.
    std::size_t flush(const Logger& target) { return ring_.drainInto(target); }

    std::uint64_t dropped() const noexcept { return ring_.dropped(); }

  private:
    LogRing ring_;
};

}  // namespace logcore
