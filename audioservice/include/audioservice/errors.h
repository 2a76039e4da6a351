#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace audioservice {

// The service's failures of the system calls it makes: a message (the exception's text, exactly as
// the service logs it) and the Windows error number that came with it, kept apart from the text.
// [any-thread] Plain values.
class CodedError : public std::exception {
  public:
    CodedError(std::string message, std::uint32_t code) : message_(std::move(message)), code_(code) {}

    const char* what() const noexcept override { return message_.c_str(); }
    std::uint32_t Code() const noexcept { return code_; }

  private:
    std::string message_;
    std::uint32_t code_;
};

// A registry key or value could not be opened, read, written or watched.
class RegistryError final : public CodedError {
  public:
    using CodedError::CodedError;
};

// A wait on events, or a set or reset of one, failed.
class EventError final : public CodedError {
  public:
    using CodedError::CodedError;
};

}  // namespace audioservice
