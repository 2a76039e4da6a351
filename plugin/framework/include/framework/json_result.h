#pragma once
// CJsonResult: the outcome of every JSON read, write or comparison of the plug-in.
//
// JSON operations never throw for bad input; they return one of these. A result carries a
// success flag, the path of the failing member (innermost first), a message built by
// stream insertion, and results that were recorded without failing the operation. Each
// level of a document that an operation walks pushes its member name, so ToString() names
// the failing member completely ("... in settings.wm.channelname").
//
// A result belongs to the thread running the operation; it is a plain value.

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

class CJsonResult {
  public:
    CJsonResult();
    explicit CJsonResult(bool isOk);
    // The copy's message stream continues the other's text.
    CJsonResult(const CJsonResult& other);
    // The source is left ok and empty, ready to be reused.
    CJsonResult(CJsonResult&& other) noexcept;
    CJsonResult& operator=(const CJsonResult& other);
    CJsonResult& operator=(CJsonResult&& other) noexcept;
    ~CJsonResult();

    // Takes over another result's failure (its path replaces ours, its message is appended
    // without separator) and, failed or not, copies of its nested results.
    CJsonResult& Merge(const CJsonResult& other);
    // A failed result gets `name` as its next outer path component; every directly nested
    // result gets it too, whatever its own flag.
    CJsonResult& PushPath(std::string_view name);
    // PushPath with the component "[index]".
    CJsonResult& PushPathIndex(std::size_t index);
    // Moves a failure into `nested` and makes this result ok and empty again.
    void NestError();
    // The message, then " in " and the path outermost first when there is a path.
    std::string ToString() const;
    std::string MessageText() const { return message.str(); }

    // Stream insertion into the message.
    template <class T>
    CJsonResult& operator<<(const T& value) {
        message << value;
        return *this;
    }

    bool ok = true;
    std::vector<std::string> path;  // innermost first
    std::ostringstream message;
    std::vector<CJsonResult> nested;
};

// Logs the text of every nested result of `result` as one WARN record
// "<prefix>: ignored <text>" on the main logger, when it admits WARN. The result's own
// message is not logged. Any thread.
void LogIgnoredErrors(std::string_view prefix, const CJsonResult& result);

}  // namespace framework
