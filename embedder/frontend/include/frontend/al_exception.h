#pragma once
// The support library's own exception type. The embedder object's exception mapper turns it into
// the running operation's default status, with the message as the text.

#include <exception>
#include <string>

namespace AL {

class Exception : public std::exception {
  public:
    Exception() = default;
    explicit Exception(std::string message) : message_(std::move(message)) {}
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    // Hook run before an exception is raised; does nothing in this library.
    virtual void Report() {}
    // Throws a copy of this object as AL::Exception (a derived kind is sliced to the base).
    [[noreturn]] virtual void Raise() const { throw Exception(*this); }

    // Construct with the message, Report, Raise.
    [[noreturn]] static void Throw(std::string message) {
        Exception e(std::move(message));
        e.Report();
        e.Raise();
    }

  private:
    // Kept for layout parity with the library's other users; always 0 or empty here.
    int code_ = 0;
    int subCode_ = 0;
    int line_ = 0;
    std::string message_;
    std::string detail_;
    bool reported_ = false;
    bool fatal_ = false;
};

}  // namespace AL
