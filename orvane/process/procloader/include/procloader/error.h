#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace procloader {

// The package's failure texts. A detail follows some of them after ": ".
inline constexpr std::string_view kFailedText = "failed";
inline constexpr std::string_view kTimeoutText = "timeout";
inline constexpr std::string_view kMissingFunctionText = "missing function in dynamic library";
inline constexpr std::string_view kNotFoundText = "dynamic library not found";
inline constexpr std::string_view kCannotLoadText = "dynamic library can not be loaded";
inline constexpr std::string_view kUnsupportedFramesText = "unsupported frames per chunk";
inline constexpr std::string_view kNoConverterText =
    "procloader: audio converter not available for these parameters";

// An error of the package: its whole text. A default Error is none.
class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

    // A fixed text, optionally with its detail: "text: detail".
    static Error of(std::string_view text, std::string_view detail = {}) {
        std::string whole(text);
        if (!detail.empty()) whole.append(": ").append(detail);
        return Error(std::move(whole));
    }

    explicit operator bool() const noexcept { return set_; }
    const std::string& text() const noexcept { return text_; }

    // Whether this is the fixed text, bare or with a detail after it.
    bool is(std::string_view fixed) const noexcept {
        const std::string_view whole(text_);
        return set_ && whole.substr(0, fixed.size()) == fixed &&
               (whole.size() == fixed.size() || whole.substr(fixed.size(), 2) == ": ");
    }

  private:
    std::string text_;
    bool set_ = false;
};

// A value, or the error that stood in its way (the value is then default-made).
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_{}, error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const& noexcept { return value_; }
    T& value() & noexcept { return value_; }
    // Moves the value out (for values that cannot be copied).
    T take() { return std::move(value_); }
    const Error& error() const noexcept { return error_; }

  private:
    T value_;
    Error error_;
};

}  // namespace procloader
