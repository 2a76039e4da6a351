// The library-wide state: settings, the log callback, the call journal.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "veldor/veldor_standin_control.h"

namespace veldor {

namespace {

// The whole text has to be the number: from_chars skips no blanks and takes no plus sign, and the
// check of the end pointer rejects a tail. So "48000" parses, while "48000Hz", " 1" and an empty
// text fail, as does a value out of range for T or a minus sign when T is unsigned. The caller's
// variable changes only on success.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

template <class T>
bool SetAtomic(std::atomic<T>& target, std::string_view text) {
    // from_chars has no form for bool, so a flag is read as an int and only 0 or 1 is let through.
    // For "2" or "true" the target keeps its earlier value.
    if constexpr (std::is_same_v<T, bool>) {
        int value = 0;
        if (!ParseNumber(text, value) || (value != 0 && value != 1)) return false;
        target.store(value == 1);
    } else {
        T value{};
        if (!ParseNumber(text, value)) return false;
        target.store(value);
    }
    return true;
}

}  // namespace

bool Settings::Set(std::string_view name, std::string_view value) {
    if (name == "sample_rate") return SetAtomic(sampleRate, value);
    if (name == "channels") return SetAtomic(channels, value);
    if (name == "inputs") return SetAtomic(inputs, value);
    if (name == "outputs") return SetAtomic(outputs, value);
    if (name == "chunk_frames") return SetAtomic(chunkFrames, value);
    if (name == "ready_delay_ms") return SetAtomic(readyDelayMs, value);
    if (name == "json_null") return SetAtomic(jsonNull, value);
    if (name == "metadata_odd") return SetAtomic(metadataOdd, value);
    return false;
}

Settings& settings() {
    static Settings* const loaded = [] {
        auto* s = new Settings();  // never destroyed: threads of the library may outlive static destruction
        const std::optional<std::string> text = platform::getEnvironment(VELDOR_STANDIN_SETTINGS_VARIABLE);
        std::string_view rest = text ? std::string_view(*text) : std::string_view();
        // Items are applied from left to right, so the last of two equal names wins. With
        // "channels=1;;foo;inputs=2" the empty item and "foo" have no '=' and are skipped, and the
        // other two are set. An item that Set rejects leaves its default in place.
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            const std::string_view item = rest.substr(0, end);
            // The test for npos ends the loop: npos + 1 wraps to 0, so without it the last item
            // would be cut from the same text again and again.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::size_t eq = item.find('=');
            if (eq != std::string_view::npos) (void)s->Set(item.substr(0, eq), item.substr(eq + 1));
        }
        return s;
    }();
    return *loaded;
}

void Log::Write(std::int32_t severity, const std::string& text) const {
    // A higher number means more detail: with the default of 4, kInfo (4) passes and kVerbose (5)
    // is dropped.
    if (severity > severity_.load(std::memory_order_acquire)) return;
    WriteAlways(severity, text.c_str());
}

void Log::WriteAlways(std::int32_t severity, const char* text) const {
    // The pointer is loaded once, so a SetCallback(nullptr) on another thread cannot slip in
    // between the test and the call.
    const VeldorLogCallback callback = callback_.load(std::memory_order_acquire);
    if (callback != nullptr) callback(severity, text != nullptr ? text : "");
}

Log& log() {
    static Log* const instance = new Log();
    return *instance;
}

std::string JournalNumber(std::int64_t value) {
    return std::to_string(value);
}

std::string JournalText(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, fall
        // below 0x20 and be escaped as a control character.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(c));
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string JournalActivity(const std::uint8_t* id16) {
    if (id16 == nullptr) return "null";
    std::string out;
    // Room for two digits and the terminator. The 16 bytes become 32 lower-case digits in memory
    // order, without dashes.
    char buffer[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", unsigned(id16[i]));
        out += buffer;
    }
    return out;
}

void Journal::Add(std::string_view function, const void* instance,
                  std::initializer_list<std::string> arguments) {
    // The line is built before the lock is taken, which keeps the lock short and each entry whole
    // when threads write at once. A function "f" without an instance and with the arguments 1 and
    // null gives "f - 1 null".
    std::string line(function);
    if (instance != nullptr) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, " 0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(instance)));
        line += buffer;
    } else {
        line += " -";
    }
    for (const std::string& a : arguments)
        line += ' ' + a;
    line += '\n';
    std::lock_guard<std::mutex> guard(mutex_);
    text_ += line;
}

void Journal::AddLines(const std::string& lines) {
    // The text is appended as it is, so it has to bring its own line ends; otherwise the next Add
    // continues its last line.
    std::lock_guard<std::mutex> guard(mutex_);
    text_ += lines;
}

std::string Journal::Text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
}

void Journal::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    text_.clear();
}

Journal& journal() {
    static Journal* const instance = new Journal();
    return *instance;
}

std::filesystem::path LibraryFolder() {
    // The function's own address lies inside this library, which is what ties the lookup to the
    // library's file and not to the host program's. When the lookup fails the result is an empty
    // path.
    const std::optional<std::string> path =
        platform::modulePathOf(reinterpret_cast<const void*>(&LibraryFolder));
    return path ? platform::pathFromUtf8(*path).parent_path() : std::filesystem::path();
}

char* CopyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    // The extra byte is the terminator that std::string keeps behind its text. The result is null
    // when malloc fails.
    std::memcpy(copy, text.data(), text.size() + 1);
    return copy;
}

}  // namespace veldor
