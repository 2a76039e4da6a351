/*
 * Carries the outcome of a JSON operation: a success flag, a message, the path to the failing
 * place and nested failures that did not stop the work. Names join the path while calls return,
 * innermost first, and ToString prints them in reverse. Merge combines results, NestError turns a
 * failure into a nested one, and LogIgnoredErrors writes the nested ones to the log.
 */
#include "framework/json_result.h"

#include "logcore/logger.h"

#include <utility>

namespace framework {

CJsonResult::CJsonResult() = default;

CJsonResult::CJsonResult(bool isOk) : ok(isOk) {}

// The message stream cannot be copied, so a new one is built from its text. Opening it at the end
// (ate) matters: without it the next << would overwrite the copied text from its start.
CJsonResult::CJsonResult(const CJsonResult& other)
    : ok(other.ok),
      path(other.path),
      message(other.message.str(), std::ios_base::out | std::ios_base::ate),
      nested(other.nested) {}

CJsonResult::CJsonResult(CJsonResult&& other) noexcept
    : ok(other.ok),
      path(std::move(other.path)),
      message(other.message.str(), std::ios_base::out | std::ios_base::ate),
      nested(std::move(other.nested)) {
    // The source is left as an empty success, ready for reuse.
    other.ok = true;
    other.path.clear();
    other.message.str(std::string());
    other.message.clear();
    other.nested.clear();
}

CJsonResult& CJsonResult::operator=(const CJsonResult& other) {
    if (this == &other) return *this;
    ok = other.ok;
    path = other.path;
    std::string text = other.message.str();
    message.str(std::string());
    // str() replaces only the text; clear() resets the stream's error flags, without which <<
    // could write nothing.
    message.clear();
    message << text;
    nested = other.nested;
    return *this;
}

CJsonResult& CJsonResult::operator=(CJsonResult&& other) noexcept {
    if (this == &other) return *this;
    ok = other.ok;
    path = std::move(other.path);
    std::string text = other.message.str();
    message.str(std::string());
    message.clear();
    message << text;
    nested = std::move(other.nested);
    other.ok = true;
    other.path.clear();
    other.message.str(std::string());
    other.message.clear();
    other.nested.clear();
    return *this;
}

CJsonResult::~CJsonResult() = default;

CJsonResult& CJsonResult::Merge(const CJsonResult& other) {
    if (this == &other) {
        // Merging a result into itself would append to the list being copied.
        const CJsonResult copy(other);
        return Merge(copy);
    }
    if (!other.ok) {
        ok = false;
        // Of two merged failures the messages are joined, but the path is that of the later one.
        // Merging a success never turns a failure back into ok.
        path = other.path;
        message << other.message.str();
    }
    nested.insert(nested.end(), other.nested.begin(), other.nested.end());
    return *this;
}

CJsonResult& CJsonResult::PushPath(std::string_view name) {
    // A success has no failing place, but its nested failures each keep a path of their own and
    // need the name.
    if (!ok) path.emplace_back(name);
    for (CJsonResult& n : nested)
        n.path.emplace_back(name);
    return *this;
}

CJsonResult& CJsonResult::PushPathIndex(std::size_t index) {
    return PushPath("[" + std::to_string(index) + "]");
}

void CJsonResult::NestError() {
    if (ok) return;
    CJsonResult failure(*this);
    nested.push_back(std::move(failure));
    ok = true;
    message.str(std::string());
    message.clear();
    path.clear();
}

std::string CJsonResult::ToString() const {
    std::string text = message.str();
    if (path.empty()) return text;
    text += " in ";
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        // Names are joined by dots, indices directly: the stored path gain, [2], bands prints as
        // bands[2].gain.
        if (it != path.rbegin() && (it->empty() || it->front() != '[')) text += '.';
        text += *it;
    }
    return text;
}

}  // namespace framework

namespace framework {

// Only the nested failures are logged, one line each; the result's own flag and message are not
// looked at.
void LogIgnoredErrors(std::string_view prefix, const CJsonResult& result) {
    std::vector<std::string> texts;
    texts.reserve(result.nested.size());
    for (const CJsonResult& n : result.nested)
        texts.push_back(n.ToString());

    logcore::Logger* mainLogger = logcore::getLogger(0);
    if (mainLogger == nullptr || !mainLogger->checkSeverity(logcore::kWarn)) return;
    for (const std::string& text : texts) {
        std::string line(prefix);
        line += ": ignored ";
        line += text;
        mainLogger->write(logcore::kWarn, __FILE__, __LINE__, __func__, line);
    }
}

}  // namespace framework
