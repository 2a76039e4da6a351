#pragma once
// The instance-name context: a thread-local text of 128 bytes (at most 127 characters and a NUL)
// naming the plug-in instance for which the calling thread works. Every guarded entry, host
// callback and queued task sets it on entry and restores it on exit; the host log appender puts
// it in front of every message. [any-thread] each thread sees only its own buffer; no lock.

#include <cstddef>
#include <string_view>

namespace api {

inline constexpr std::size_t kInstanceNameSize = 128;

// Sets the calling thread's context to `name` (a NUL-terminated text; at most 127 characters are
// copied). Returns false, changing nothing, when the text equals the current context (compared
// as NUL-terminated texts over at most 128 characters); true when it changed the context.
bool SetThreadInstanceName(const char* name);

// Copies the calling thread's whole 128-byte buffer into `saved`.
void SaveThreadInstanceName(char (&saved)[kInstanceNameSize]);

// The calling thread's context as a view (valid until the thread changes its context).
std::string_view ThreadInstanceName();

// Sets the context for a scope and puts the previous one back on every way out, only when the
// set changed it. Non-copyable; lives on the stack of the entry or callback.
class ScopedInstanceName {
  public:
    explicit ScopedInstanceName(const char* name);
    ~ScopedInstanceName();
    ScopedInstanceName(const ScopedInstanceName&) = delete;
    ScopedInstanceName& operator=(const ScopedInstanceName&) = delete;

    bool changed() const { return changed_; }

  private:
    char saved_[kInstanceNameSize];
    bool changed_;
};

}  // namespace api
