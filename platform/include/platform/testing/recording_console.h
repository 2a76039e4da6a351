#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace platform::testing {

// A console that keeps what it is asked to do, in order: attribute changes and texts.
// [any-thread] each call is recorded whole; the order of calls from several threads is the order
// in which they took its lock.
class RecordingConsole final : public IConsole {
  public:
    struct Call {
        enum class Kind {
            kSetAttributes,
            kWrite,
        };
        Kind kind;
        ConsoleAttributes attributes = 0;  // kSetAttributes
        std::string text;                  // kWrite

        friend bool operator==(const Call&, const Call&) = default;
    };

    static Call set(ConsoleAttributes a) { return {Call::Kind::kSetAttributes, a, {}}; }
    static Call text(std::string t) { return {Call::Kind::kWrite, 0, std::move(t)}; }

    // A console (with these saved attributes) or, with `console` false, a redirected stream.
    explicit RecordingConsole(bool console, ConsoleAttributes saved = 0x07)
        : console_(console), saved_(console ? saved : 0) {}

    bool isConsole() const noexcept override { return console_; }
    ConsoleAttributes savedAttributes() const noexcept override { return saved_; }

    bool setAttributes(ConsoleAttributes attributes) noexcept override {
        std::lock_guard lock(mutex_);
        calls_.push_back(set(attributes));
        return console_;
    }

    bool write(std::string_view utf8) noexcept override {
        std::lock_guard lock(mutex_);
        calls_.push_back(text(std::string(utf8)));
        return true;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    const bool console_;
    const ConsoleAttributes saved_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace platform::testing
