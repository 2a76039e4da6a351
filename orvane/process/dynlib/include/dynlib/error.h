#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace dynlib {

// Which of the package's two failures an error is; it survives every wrapping.
enum class ErrorKind {
    kNone,
    kLoad,    // "can not load dynamic library"
    kSymbol,  // "symbol not found"
};

inline constexpr std::string_view kLoadErrorText = "can not load dynamic library";
inline constexpr std::string_view kSymbolErrorText = "symbol not found";

// An error of the package: its kind and its whole text, the fixed text of its kind first, each
// wrapping in front ("outer: detail"). A default Error is none.
class Error {
  public:
    Error() = default;

    // The fixed error of a kind, as its bare text.
    static Error of(ErrorKind kind);

    ErrorKind kind() const noexcept { return kind_; }
    bool is(ErrorKind kind) const noexcept { return kind_ == kind; }
    const std::string& text() const noexcept { return text_; }
    explicit operator bool() const noexcept { return kind_ != ErrorKind::kNone; }

    // This error with `detail` after it: text ": " detail (same kind).
    Error withDetail(std::string_view detail) const;

    // This error inside an outer context: outer ": " text (same kind).
    Error wrappedIn(std::string_view outer) const;

  private:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ErrorKind kind_ = ErrorKind::kNone;
    std::string text_;
};

// The error for a failure on `name` (a path or a symbol name) with the system's text:
// E ": " N when the text is empty, E ": " N ": " T when it does not name N, E ": " T when it does.
Error wrapSysError(const Error& fixed, std::string_view name, std::string_view systemText);

// A value, or the error that stood in its way.
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_{}, error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const noexcept { return value_; }
    const Error& error() const noexcept { return error_; }

  private:
    T value_;
    Error error_;
};

// What MustSymbol throws: the caller's operation cannot go on. what() is the error's text.
class Failure : public std::runtime_error {
  public:
    explicit Failure(Error error) : std::runtime_error(error.text()), error_(std::move(error)) {}
    const Error& error() const noexcept { return error_; }

  private:
    Error error_;
};

}  // namespace dynlib
