/*
 * Appends events as JSON lines to a file under the system root and reads them back.
 * EventSource::open prepares the source name and, when no root of its own is set, a syslog socket;
 * report then builds one line, writes it with a single append and passes the strings on to syslog.
 * The file is the lasting record, and a failed syslog send is ignored. readApplicationLog needs no
 * open source: it parses the same file and skips lines that do not fit.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "errno_mapping.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr const char* kLogName = "Application";
constexpr const char* kSyslogSocket = "/dev/log";

// Worked out anew on each call, so a changed root setting applies from the next report or read.
// The dereference relies on systemRoot() falling back to a fixed folder.
std::filesystem::path logFile() {
    return *systemRoot() / "eventlog" / "Application.jsonl";
}

// Writes UTC with milliseconds: 1500 ms after the epoch becomes 1970-01-01T00:00:01.500Z.
// parseUtcText reads this same layout, so the two have to change together.
std::string utcText(std::chrono::system_clock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>(millis % 1000));
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseUtcText(const char* text) {
    std::tm fields{};
    int millis = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millis) != 7)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2024-03 is held as 124 and 2.
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t seconds = ::timegm(&fields);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::string recordLine(std::string_view source, EventType type, std::uint16_t category, std::uint32_t eventId,
                       std::span<const std::u16string_view> strings) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string time = utcText(std::chrono::system_clock::now());
    writer.StartObject();
    writer.Key("time");
    writer.String(time.c_str(), static_cast<rapidjson::SizeType>(time.size()));
    writer.Key("log");
    writer.String(kLogName);
    writer.Key("source");
    writer.String(source.data(), static_cast<rapidjson::SizeType>(source.size()));
    writer.Key("type");
    writer.Uint(static_cast<unsigned>(type));
    writer.Key("category");
    writer.Uint(category);
    writer.Key("event");
    writer.Uint(eventId);
    writer.Key("strings");
    writer.StartArray();
    for (const auto& text : strings) {
        const std::string utf8 = utf16ToUtf8(text);
        // The explicit size keeps a string with an embedded null whole.
        writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
    }
    writer.EndArray();
    writer.EndObject();
    std::string line(buffer.GetString(), buffer.GetSize());
    // The JSON writer escapes line breaks inside strings, so this is the only raw one and a record
    // always stays on one line.
    line += '\n';
    return line;
}

// Syslog's own severity numbers: 3 is error, 4 warning and 6 informational, which also covers the
// remaining event types.
int syslogSeverity(EventType type) {
    switch (type) {
        case EventType::kError:
            return 3;
        case EventType::kWarning:
            return 4;
        default:
            return 6;
    }
}

// Accepts a line only if every member recordLine writes is there with the right type; extra
// members are ignored.
std::optional<EventRecord> parseRecord(const std::string& line) {
    rapidjson::Document document;
    // Iterative parsing keeps the nesting state off the call stack, so a deeply nested line cannot
    // exhaust it.
    document.Parse<rapidjson::kParseIterativeFlag>(line.c_str(), line.size());
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;
    auto member = [&](const char* name) -> const rapidjson::Value* {
        // FindMember reports an absent name through MemberEnd, whereas operator[] requires the
        // member to exist.
        const auto found = document.FindMember(name);
        return found == document.MemberEnd() ? nullptr : &found->value;
    };
    const auto* time = member("time");
    const auto* log = member("log");
    const auto* source = member("source");
    const auto* type = member("type");
    const auto* category = member("category");
    const auto* event = member("event");
    const auto* strings = member("strings");
    if (time == nullptr || !time->IsString() || log == nullptr || !log->IsString() || source == nullptr ||
        !source->IsString() || type == nullptr || !type->IsUint() || category == nullptr ||
        !category->IsUint() || event == nullptr || !event->IsUint() || strings == nullptr ||
        !strings->IsArray())
        return std::nullopt;
    EventRecord record;
    const auto when = parseUtcText(time->GetString());
    if (!when) return std::nullopt;
    record.time = *when;
    record.log = log->GetString();
    record.source = utf8ToUtf16(std::string_view(source->GetString(), source->GetStringLength()));
    record.type = static_cast<EventType>(type->GetUint());
    record.category = static_cast<std::uint16_t>(category->GetUint());
    record.eventId = event->GetUint();
    for (const auto& text : strings->GetArray()) {
        // One element that is not a string drops the whole record instead of shifting the later
        // strings.
        if (!text.IsString()) return std::nullopt;
        record.strings.push_back(utf8ToUtf16(std::string_view(text.GetString(), text.GetStringLength())));
    }
    return record;
}

}  // namespace

struct EventSource::Impl {
    std::string source;  // UTF-8
    int syslog = -1;     // an unbound datagram socket for the syslog daemon, -1 when none

    ~Impl() {
        if (syslog >= 0) ::close(syslog);
    }

    void toSyslog(EventType type, std::span<const std::u16string_view> strings) const {
        if (syslog < 0) return;
        // The priority is facility times 8 plus severity. Facility 1, user-level messages, gives
        // the 8, so an error is sent as <11>.
        std::string message = "<" + std::to_string(8 + syslogSeverity(type)) + ">" + source + ": ";
        for (std::size_t i = 0; i < strings.size(); ++i)
            message += (i == 0 ? "" : " ") + utf16ToUtf8(strings[i]);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, kSyslogSocket, std::strlen(kSyslogSocket) + 1);
        // Without a daemon, or with a full queue, the message is dropped; the file holds the record.
        ::sendto(syslog, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
};

EventSource::EventSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
EventSource::~EventSource() = default;

// Returns null only for an empty name, with the reason in error if the caller passed one.
std::unique_ptr<EventSource> EventSource::open(std::u16string_view sourceName, std::uint32_t* error) {
    if (error != nullptr) *error = 0;
    if (sourceName.empty()) {
        if (error != nullptr) *error = detail::kErrorInvalidParameter;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->source = utf16ToUtf8(sourceName);
    // A root of its own (a test's) is a world of its own: the machine's syslog hears only the
    // machine's own log.
    const auto root = getEnvironment(systemRootSetting);
    // If the socket call fails, syslog is -1 and toSyslog does nothing; the source still opens and
    // writes to the file.
    if (!root || root->empty())
        impl->syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return std::unique_ptr<EventSource>(new EventSource(std::move(impl)));
}

// Returns 0 or a Windows error number. Building the line and the path can throw, and an exception
// leaving a noexcept function would end the process, so both handlers turn it into a number.
std::uint32_t EventSource::report(EventType type, std::uint16_t category, std::uint32_t eventId,
                                  std::span<const std::u16string_view> strings) noexcept {
    try {
        const std::string line = recordLine(impl_->source, type, category, eventId, strings);
        const std::filesystem::path file = logFile();
        std::error_code ec;
        // The result is not checked here: if the folder is still missing, the open below fails and
        // supplies the error.
        std::filesystem::create_directories(file.parent_path(), ec);
        // O_NOFOLLOW makes the open fail with ELOOP when the log file itself is a symbolic link,
        // which is reported as 1921.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return detail::windowsErrorOf(errno);
        // One write with O_APPEND: concurrent reporters, in this process or another, never
        // interleave within a record.
        ssize_t written = -1;
        // EINTR means that nothing was written, so repeating the call cannot duplicate a record.
        while ((written = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
        }
        // Saved at once, because close and the syslog send may overwrite errno.
        const int reason = errno;
        ::close(fd);
        impl_->toSyslog(type, strings);
        if (written < 0) return detail::windowsErrorOf(reason);
        // A short write leaves a cut-off line in the file, so it counts as a failure.
        if (static_cast<std::size_t>(written) != line.size()) return detail::kErrorGenFailure;
        return 0;
    } catch (const std::bad_alloc&) {
        return detail::kErrorNotEnoughMemory;
    } catch (...) {
        return detail::kErrorGenFailure;
    }
}

// A log that does not exist yet gives an empty list; no value means that the file could not be
// checked or opened.
std::optional<std::vector<EventRecord>> readApplicationLog() {
    const std::filesystem::path file = logFile();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return ec ? std::nullopt : std::optional<std::vector<EventRecord>>(std::in_place);
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<EventRecord> records;
    std::string line;
    // A line that parseRecord refuses is passed over, so one damaged record does not hide the
    // others.
    while (std::getline(in, line))
        if (auto record = parseRecord(line)) records.push_back(std::move(*record));
    return records;
}

}  // namespace platform
