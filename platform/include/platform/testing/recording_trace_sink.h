/*
 * Turns each written event into an owning copy and appends it to one mutex-guarded list, which
 * tests read back as snapshots, whole or as event names only, and can empty between steps.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace.h"

namespace platform::testing {

// A sink that keeps every event, for tests. [any-thread]
class RecordingTraceSink final : public ITraceSink {
  public:
    // An event with its own copies of the texts.
    struct Event {
        std::string name;
        // An Event built by hand starts at channel 0, whereas a TraceEvent defaults to 11.
        std::uint8_t channel = 0;
        std::uint8_t level = 0;
        std::uint64_t keyword = 0;
        std::uint8_t opcode = 0;
        std::optional<ActivityId> activity;
        std::optional<ActivityId> related;
        // Empty optional: the event had no such field; an empty string: it had one without text.
        std::optional<std::string> instName;
        std::optional<std::uint64_t> counter;
        TraceText instNameText = TraceText::kAnsi;
    };
    struct Entry {
        std::string provider;
        Event event;
    };

    void write(std::string_view providerName, const TraceEvent& e) override {
        // The texts are copied before the lock is taken, so concurrent writers wait only for the
        // append.
        Entry entry{std::string(providerName),
                    Event{std::string(e.name), e.channel, e.level, e.keyword, e.opcode, e.activity, e.related,
                          e.instName ? std::optional<std::string>(std::string(*e.instName)) : std::nullopt,
                          e.counter, e.instNameText}};
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy, which later write or clear calls leave unchanged.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            out.push_back(e.event.name);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform::testing
