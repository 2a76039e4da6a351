#pragma once
// The JSON command protocol of an instance: one request text in, one answer text out.
//
// A request is a JSON object with at least one member. Its first member's name is the command
// and its value the argument; for the commands that answer with data ("get", "change",
// "_info", "_vars_xml", "_image", "_ico") that value is replaced by the data and the whole
// request, further members unchanged, is the compact answer. "set" answers
// {"OK":{"command":"set"}} (with "warnings" when the settings application recorded some), a
// failing command {"ERROR":{"command":...,"message":...}}, and a text that is no non-empty
// JSON object (or is no UTF-8, or is longer than kMaxRequestBytes) the fixed kBadJsonAnswer.
//
// Threads: RunJsonCommand runs on the host thread of the client's request; the commands take
// the processing object's settings lock themselves. A client's last state and full-state flag
// have no lock: one client's requests must not overlap.

#include "framework/json_result.h"
#include "framework/json_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The commands of one client on one processing object. The implementation binds the client's
// last state; every operation returns its outcome and never throws for bad JSON.
class IJsonCommands {
  public:
    virtual ~IJsonCommands() = default;
    // "get": the JSON form of the live state written into `target` (the request's template).
    virtual CJsonResult GetJSON(JsonValue& target, JsonAllocator& allocator, std::uint32_t flags) = 0;
    // "change": what differs from the client's last state (everything with `fullState`),
    // bringing that last state up to date.
    virtual CJsonResult DiffToJSON(JsonValue& target, std::uint32_t flags, JsonAllocator& allocator,
                                   bool fullState) = 0;
    // "set": applies the settings form to the live settings and to the client's last state.
    virtual CJsonResult SetJSON(const JsonValue& source, std::uint32_t flags) = 0;
    // "_info": `value` becomes the plug-in's description object.
    virtual void GetProductInfoJSON(JsonValue& value) = 0;
    // "_vars_xml": the processing description text.
    virtual const char* ProcessDescription() = 0;
};

// Flags of the commands: "get" and "change" write only what the template names; "set" passes
// a value that the settings application does not test.
inline constexpr std::uint32_t kGetCommandFlags = JSON_ONLY_PRESENT;
inline constexpr std::uint32_t kSetCommandFlags = 0x02;

inline constexpr char kBadJsonAnswer[] = R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";

// A longer request is refused unread with kBadJsonAnswer.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// A request is logged at most this many bytes long, control bytes escaped.
inline constexpr std::size_t kLoggedRequestBytes = 1024;

// Runs one request. `fullState` is the client's flag (cleared by "change", set again when a
// "change" answer could not be written); `changed` becomes true exactly when a "set"
// succeeded and is left alone otherwise (the caller clears it first).
std::string RunJsonCommand(std::string_view request, IJsonCommands& commands, bool& fullState, bool& changed);

// {"OK":{"command":<command>}} or, with warnings, {"OK":{"command":<command>,"warnings":[...]}}.
std::string JsonOkAnswer(std::string_view command, const std::vector<std::string>& warnings);
// {"ERROR":{"command":<command>,"message":<message>}}.
std::string JsonErrorAnswer(std::string_view command, std::string_view message);

// The request as the log shows it: its first kLoggedRequestBytes bytes, control bytes as
// \n, \r, \t or \xNN, and "..." when it was longer.
std::string RequestForLog(std::string_view request);

}  // namespace framework
