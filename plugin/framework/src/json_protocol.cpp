/*
 * Answers commands sent as JSON text: a request is an object whose first member names the command
 * and carries its argument. RunJsonCommand trims, measures and parses the request, calls the
 * matching IJsonCommands method and turns the outcome into text. A successful command other than
 * set answers with the request document itself, its argument replaced or filled in; set and failed
 * commands get a separately built OK or ERROR object. A request that cannot be used is logged and
 * gets the fixed kBadJsonAnswer.
 */
#include "framework/json_protocol.h"

#include "framework/json_parse.h"
#include "framework/json_text.h"
#include "log.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <utility>

namespace framework {

namespace {

using detail::LogMain;
using detail::MainLogs;

// The text up to its first zero byte (the host's text ends there), without the byte-order
// mark bytes that open it.
std::string_view RequestBody(std::string_view request) {
    const std::size_t zero = request.find('\0');
    if (zero != std::string_view::npos) request = request.substr(0, zero);
    return SkipByteOrderMark(request);
}

const char* ParseErrorText(const JsonParseError& error) {
    // The parser stops itself at the nesting limit; its own text would blame a handler.
    if (error.code == rapidjson::kParseErrorTermination) return "nesting deeper than the limit";
    return rapidjson::GetParseError_En(error.code);
}

void LogBadRequest(std::string_view request, const char* why) {
    // The reason is logged as a warning, the request's own text only at the verbose level. Asking
    // first saves building lines that nobody would log.
    if (MainLogs(logcore::kWarn)) {
        std::string line = " ProcessJson parse error: ";
        line += why;
        LogMain(logcore::kWarn, line, "ProcessJson");
    }
    if (MainLogs(logcore::kVerb3))
        LogMain(logcore::kVerb3, "  message was: " + RequestForLog(request), "ProcessJson");
}

// The compact answer; false when the writer refused a value (a number that is not finite, a
// text that is no UTF-8): the text is then unusable.
bool TryWriteAnswer(const JsonValue& document, std::string& text) {
    using Buffer = rapidjson::GenericStringBuffer<JsonEncoding, JsonAllocator>;
    Buffer buffer;
    if (!HoldsOnlyUtf8(document)) return false;  // the library's own check writes the bytes before refusing
    rapidjson::Writer<Buffer, JsonEncoding, JsonEncoding, JsonAllocator> writer(buffer);
    writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
    if (!document.Accept(writer)) return false;
    // The caller's text changes only on success, so a refused document leaves it as it was.
    text.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace

std::string JsonOkAnswer(std::string_view command, const std::vector<std::string>& warnings) {
    std::string answer = R"({"OK":{"command":)";
    // QuoteJsonText has to supply the quotation marks, as the literal ends at the colon. Two
    // warnings a and b for set give {"OK":{"command":"set","warnings":["a","b"]}}.
    answer += QuoteJsonText(command);
    if (!warnings.empty()) {
        answer += R"(,"warnings":[)";
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            if (i != 0) answer += ',';
            answer += QuoteJsonText(warnings[i]);
        }
        answer += ']';
    }
    answer += "}}";
    return answer;
}

std::string JsonErrorAnswer(std::string_view command, std::string_view message) {
    std::string answer = R"({"ERROR":{"command":)";
    answer += QuoteJsonText(command);
    answer += R"(,"message":)";
    answer += QuoteJsonText(message);
    answer += "}}";
    return answer;
}

std::string RequestForLog(std::string_view request) {
    const bool cut = request.size() > kLoggedRequestBytes;
    if (cut) request = request.substr(0, kLoggedRequestBytes);
    std::string text;
    text.reserve(request.size() + 8);
    for (const char c : request) {
        // As a signed char, a byte from 0x80 up would be negative and fall into the escapes;
        // unsigned, it passes unchanged and UTF-8 text stays readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else {
            // Room for the backslash, the x, two digits and the closing zero: byte 0x1B becomes
            // \x1B.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    if (cut) text += "...";
    return text;
}

std::string RunJsonCommand(std::string_view request, IJsonCommands& commands, bool& fullState,
                           bool& changed) {
    JsonDocument document;
    JsonParseError error;
    const std::string_view body = RequestBody(request);
    // The limit applies to the trimmed body, and comes before the parser so that an oversized text
    // is never parsed.
    if (body.size() > kMaxRequestBytes) {
        LogBadRequest(request, "request larger than 1 MiB");
        return kBadJsonAnswer;
    }
    if (!ParseJsonText(body, document, &error)) {
        LogBadRequest(request, ParseErrorText(error));
        return kBadJsonAnswer;
    }
    if (!document.IsObject() || document.MemberCount() == 0) {
        LogBadRequest(request, "not a non-empty JSON object");
        return kBadJsonAnswer;
    }

    // Only the first member is carried out; further ones stay in the document and are written back
    // with the answer.
    auto first = document.MemberBegin();
    const std::string command(first->name.GetString(), first->name.GetStringLength());
    // A reference into the document: what a command writes here is what TryWriteAnswer later
    // sends.
    JsonValue& argument = first->value;
    JsonAllocator& allocator = document.GetAllocator();

    CJsonResult result;
    if (command == "get") {
        result.Merge(commands.GetJSON(argument, allocator, kGetCommandFlags));
    } else if (command == "change") {
        result.Merge(commands.DiffToJSON(argument, kGetCommandFlags, allocator, fullState));
        // The full state is asked for once: DiffToJSON has seen the flag, so the next change
        // reports differences again.
        fullState = false;
    } else if (command == "set") {
        result.Merge(commands.SetJSON(argument, kSetCommandFlags));
    } else if (command == "_info") {
        JsonValue info;
        commands.GetProductInfoJSON(info);
        // Swapping puts the filled value under the command's name without copying it.
        argument.Swap(info);
    } else if (command == "_vars_xml") {
        // This overload copies the text into the document, so the description need not outlive the
        // call.
        argument.SetString(rapidjson::StringRef(commands.ProcessDescription()), allocator);
    } else if (command == "_image" || command == "_ico") {
        // Known names with an empty text as their answer, unlike the unknown commands below.
        argument.SetString("", 0, allocator);
    } else {
        result.ok = false;
        result << "unknown command";
    }

    // Leaving here keeps changed untouched after a failed set.
    if (!result.ok) return JsonErrorAnswer(command, result.ToString());

    if (command == "set") {
        changed = true;
        std::vector<std::string> warnings;
        // Nested failures did not stop the set; each becomes a warning in the OK answer.
        warnings.reserve(result.nested.size());
        for (const CJsonResult& n : result.nested)
            warnings.push_back(n.ToString());
        return JsonOkAnswer(command, warnings);
    }

    std::string answer;
    if (TryWriteAnswer(document, answer)) return answer;
    if (MainLogs(logcore::kError))
        LogMain(logcore::kError, "Failed create answer to " + command, "ProcessJson");
    // The client's last state already holds what this answer would have reported.
    if (command == "change") fullState = true;
    return JsonErrorAnswer(command, "");
}

}  // namespace framework
