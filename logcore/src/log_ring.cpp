#include "logcore/log_ring.h"

#include <cstring>

namespace logcore {

// The producer owns a slot from its successful compare-and-swap until its release store of the
// sequence, the consumer likewise; the texts keep the capacity reserved at set-up.
struct alignas(64) LogRing::Slot {
    std::atomic<std::uint64_t> sequence{0};
    Timestamp time;
    int severity = kNone;
    std::uint32_t threadId = 0;
    std::int64_t line = 0;
    std::string_view file;  // static text, not copied
    std::string function;
    std::string message;
};

static_assert((LogRing::kCapacity & LogRing::kMask) == 0, "the slot count must be a power of two");

namespace {

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

}  // namespace

Record LogRingEntry::replayRecord() const noexcept {
    Record record;
    record.time = time_;
    record.severity = severity_;
    record.threadId = threadId_;
    record.line = line_;
    record.file = file_;
    record.function = function_;
    record.message = message_;
    return record;
}

LogRing::LogRing(LogRingTexts texts, const IWriterContext* context)
    : texts_(texts), context_(context), contextSize_(context ? context->size() : 0) {
    static_assert(sizeof(Slot) == kSlotSize);
}

LogRing::~LogRing() = default;

void LogRing::setup() {
    std::lock_guard lock(setupMutex_);
    if (isSetUp()) return;
    slots_ = std::make_unique<Slot[]>(kCapacity);
    for (std::uint64_t i = 0; i < kCapacity; ++i) {
        slots_[i].function.reserve(texts_.function);
        slots_[i].message.reserve(texts_.message);
        slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    if (contextSize_ > 0) contexts_ = std::make_unique<char[]>(contextSize_ * kCapacity);
    setUp_.store(true, std::memory_order_release);
}

char* LogRing::contextOf(std::uint64_t position) const noexcept {
    return contexts_.get() + (position & kMask) * contextSize_;
}

bool LogRing::push(const Record& record) noexcept {
    if (!isSetUp()) return false;
    std::uint64_t position = enqueue_.load();
    for (;;) {
        Slot& slot = slots_[position & kMask];
        const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::int64_t>(sequence - position);
        if (difference == 0) {
            if (enqueue_.compare_exchange_weak(position, position + 1)) break;
            // `position` now holds the one another producer left: try that.
        } else if (difference < 0) {
            // The slot still holds the entry of one lap before: full. Never wait for the consumer.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            position = enqueue_.load();
        }
    }
    Slot& slot = slots_[position & kMask];
    slot.time = record.time;
    slot.severity = record.severity;
    slot.threadId = record.threadId;
    slot.line = record.line;
    slot.file = record.file;
    if (texts_.longer == LogRingTexts::Longer::kCut) {
        slot.function.assign(cut(record.function, texts_.function));
        slot.message.assign(cut(record.message, texts_.message));
    } else {
        try {
            slot.function.assign(record.function);
            slot.message.assign(record.message);
        } catch (...) {
            // Out of memory for a long text: the slot carries the cut texts instead.
            slot.function.assign(cut(record.function, slot.function.capacity()));
            slot.message.assign(cut(record.message, slot.message.capacity()));
        }
    }
    if (context_) context_->save({contextOf(position), contextSize_});
    slot.sequence.store(position + 1, std::memory_order_release);
    return true;
}

bool LogRing::pop(LogRingEntry& entry) {
    if (!isSetUp()) return false;
    std::uint64_t position = dequeue_.load();
    for (;;) {
        Slot& slot = slots_[position & kMask];
        const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::int64_t>(sequence - (position + 1));
        if (difference == 0) {
            if (dequeue_.compare_exchange_weak(position, position + 1)) break;
        } else if (difference < 0) {
            return false;  // nothing published at this position: empty
        } else {
            position = dequeue_.load();
        }
    }
    Slot& slot = slots_[position & kMask];
    entry.time_ = slot.time;
    entry.severity_ = slot.severity;
    entry.threadId_ = slot.threadId;
    entry.line_ = slot.line;
    entry.file_ = slot.file;
    try {
        entry.function_.assign(slot.function);
        entry.message_.assign(slot.message);
        entry.context_.resize(contextSize_);
    } catch (...) {
        // The slot is released whatever happens; the entry goes out without its texts.
        entry.function_.clear();
        entry.message_.clear();
        entry.context_.clear();
    }
    if (entry.context_.size() == contextSize_ && contextSize_ > 0)
        std::memcpy(entry.context_.data(), contextOf(position), contextSize_);
    slot.sequence.store(position + kCapacity, std::memory_order_release);
    return true;
}

LogRingEntry LogRing::makeEntry() const {
    LogRingEntry entry;
    entry.function_.reserve(texts_.function);
    entry.message_.reserve(texts_.message);
    entry.context_.resize(contextSize_);
    return entry;
}

std::size_t LogRing::drainInto(const Logger& target) {
    if (!isSetUp()) return 0;
    LogRingEntry entry = makeEntry();
    std::size_t replayed = 0;
    while (pop(entry)) {
        if (context_ && entry.context().size() == contextSize_)
            context_->replay(entry.context(), target, entry.replayRecord());
        else
            target.write(entry.replayRecord());
        ++replayed;
    }
    return replayed;
}

}  // namespace logcore
