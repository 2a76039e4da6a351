/*
 * Keeps the window placement and page settings in memory and moves them to and from a JSON file.
 * Initialisation settles the file name, which loading and saving both need, then reads the JSON
 * file or imports the INI file. Reading is lenient: each usable value is taken even when a
 * neighbour is bad, and the failure is reported afterwards. Once the window is connected, its
 * reports overwrite the placement in memory, and nothing reaches the disk until the next save.
 */
#include "parameters/file_config.h"

#ifdef QUIRAL_HAVE_INIH
#include <ini.h>
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/utf8_path.h"
#include "platform/whole_file.h"
#include "plog/plog.h"

namespace tolm {

namespace {

// Folds only the ASCII letters, independent of the locale; all other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A field read from JSON: null leaves it as it is; a value of another type leaves it too and
// marks the record as not fully read.
bool ReadField(const rapidjson::Value& v, std::int32_t& out) {
    if (v.IsNull()) return true;
    // IsInt also refuses fractions and numbers beyond 32 bits: 1024.0 and 3000000000 both leave
    // the field unchanged and count as a wrong type.
    if (!v.IsInt()) return false;
    out = v.GetInt();
    return true;
}

bool ReadField(const rapidjson::Value& v, bool& out) {
    if (v.IsNull()) return true;
    if (!v.IsBool()) return false;
    out = v.GetBool();
    return true;
}

bool ReadField(const rapidjson::Value& v, std::string& out) {
    if (v.IsNull()) return true;
    if (!v.IsString()) return false;
    // The length is passed so that a text with an embedded null character is not cut short.
    out.assign(v.GetString(), v.GetStringLength());
    return true;
}

// Each member goes to the field whose key it equals without regard to case; unknown keys are
// skipped; a later duplicate wins.
template <class Fields>
bool ReadObject(const rapidjson::Value& object, Fields&& fields) {
    if (object.IsNull()) return true;
    if (!object.IsObject()) return false;
    bool whole = true;
    // The call stands to the left of "&& whole" so that it still runs after an earlier failure;
    // the other way round, the first bad value would stop the reading of the rest.
    for (const auto& member : object.GetObject())
        whole =
            fields(std::string_view(member.name.GetString(), member.name.GetStringLength()), member.value) &&
            whole;
    return whole;
}

// For {"Left": 10, "width": "x", "top": null} this sets Left to 10, keeps Width and Top, and
// returns false because of the text given for the width. An unknown key returns true, so it does
// not mark the record as faulty.
bool ReadMain(const rapidjson::Value& object, WndPos& main) {
    return ReadObject(object, [&](std::string_view key, const rapidjson::Value& value) {
        if (EqualFold(key, "left")) return ReadField(value, main.Left);
        if (EqualFold(key, "top")) return ReadField(value, main.Top);
        if (EqualFold(key, "width")) return ReadField(value, main.Width);
        if (EqualFold(key, "height")) return ReadField(value, main.Height);
        if (EqualFold(key, "maximize")) return ReadField(value, main.Maximize);
        return true;
    });
}

bool ReadParameters(const rapidjson::Value& object, UserParameters& parameters) {
    return ReadObject(object, [&](std::string_view key, const rapidjson::Value& value) {
        if (EqualFold(key, "Theme")) return ReadField(value, parameters.Theme);
        if (EqualFold(key, "RefreshRate")) return ReadField(value, parameters.RefreshRate);
        return true;
    });
}

#ifdef QUIRAL_HAVE_INIH
// The legacy file's values, applied only when the whole file was read.
struct IniValues {
    std::map<std::string, std::string> main;
    // Set at the first key of "main"; until then, keys of other sections do not end anything.
    bool inMain = false;
    // Once set it stays set, so a second "main" section further down is ignored.
    bool leftMain = false;
};

int IniHandler(void* user, const char* section, const char* name, const char* value) {
    auto& values = *static_cast<IniValues*>(user);
    // Only the first section named exactly "main" counts; once another section's keys come, it
    // is over.
    if (std::strcmp(section, "main") == 0 && !values.leftMain) {
        values.inMain = true;
        // A name repeated within the section overwrites the earlier value.
        values.main[name] = value;
    } else if (values.inMain)
        values.leftMain = true;
    // The INI parser takes zero from its handler as an error, so skipped keys return 1 as well.
    return 1;
}

// Takes a decimal number only if it fills the whole text: "+800" gives 800, while "", "12px" and
// values beyond 32 bits give nothing. The plus sign is removed first because from_chars does not
// accept one.
std::optional<std::int32_t> ParseInt32(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// Spellings are compared exactly, so "tRuE" gives nothing and the caller keeps its current value.
std::optional<bool> ParseBool(const std::string& text) {
    for (const char* spelling :
         {"1", "t", "T", "y", "ON", "On", "on", "YES", "Yes", "yes", "TRUE", "True", "true"})
        if (text == spelling) return true;
    for (const char* spelling :
         {"0", "f", "F", "n", "NO", "No", "no", "OFF", "Off", "off", "FALSE", "False", "false"})
        if (text == spelling) return false;
    return std::nullopt;
}
#endif

}  // namespace

std::string FileConfigError::text() const {
    return "status " + std::to_string(Code) + ": err " + Err;
}

void FileConfig::Initialize(const std::string& appName) {
    Main = WndPos{};
    const auto appData = platform::userAppDataFolder();
    if (!appData) plog::Fatal("Failed to create directory %s", "no application-data folder");
    // Reached only with a folder, since Fatal ends the program; without that the dereference would
    // be undefined.
    InitializeIn(*appData, appName);
}

void FileConfig::InitializeIn(const std::filesystem::path& appData, const std::string& appName) {
    Main = WndPos{};
    const std::filesystem::path folder = appData / "QUIRAL" / platform::pathFromUtf8(appName);
    std::error_code ec;
    // With the default permissions: the folder is the user's, not everyone's.
    std::filesystem::create_directories(folder, ec);
    // The error code covers a failed creation; the second test covers a path that is there but is
    // no folder. In that case there is no error text, so the message carries the path instead.
    if (ec || !std::filesystem::is_directory(folder))
        plog::Fatal("Failed to create directory %s",
                    ec ? ec.message().c_str() : platform::utf8FromPath(folder).c_str());
    // The extension is appended to the name as text. Replacing it on the path would cut at the
    // last dot: "VELDOR.NX TOLM" would become "VELDOR.json".
    fileName_ = folder / platform::pathFromUtf8(appName + ".json");
    const std::filesystem::path legacy = folder / platform::pathFromUtf8(appName + ".ini");
    // The JSON file takes precedence, and a legacy file beside it is left alone. The result of
    // loading is not used here: after a failure, the fields that were not read keep their present
    // values.
    if (std::filesystem::exists(fileName_, ec))
        Load();
    else if (std::filesystem::is_regular_file(legacy, ec)) {
        LoadOldINI(platform::utf8FromPath(legacy));
        std::filesystem::remove(legacy, ec);
        Save();
    }
}

std::optional<FileConfigError> FileConfig::Load() {
    if (fileName_.empty()) return FileConfigError{1, "no file name"};
    std::string text;
    std::string reason;
    if (!platform::readWholeFile(platform::utf8FromPath(fileName_), text, reason))
        return FileConfigError{1, reason};
    rapidjson::Document document;
    // The iterative parser keeps its nesting state on the heap, so deeply nested input cannot
    // exhaust the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError())
        return FileConfigError{2, rapidjson::GetParseError_En(document.GetParseError())};
    // A document that is just null is accepted and changes nothing; an array, number or text at
    // the top level gives code 2.
    bool whole = document.IsObject() || document.IsNull();
    if (document.IsObject())
        for (const auto& member : document.GetObject()) {
            const std::string_view key(member.name.GetString(), member.name.GetStringLength());
            if (EqualFold(key, "main"))
                whole = ReadMain(member.value, Main) && whole;
            else if (EqualFold(key, "parameters"))
                whole = ReadParameters(member.value, UserParam) && whole;
        }
    if (!whole) return FileConfigError{2, "a value of the wrong type"};
    return std::nullopt;
}

std::optional<std::string> FileConfig::Save() const {
    if (fileName_.empty()) return "no file name";
    // The text is complete in memory before any file is opened.
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent('\t', 1);
    writer.StartObject();
    writer.Key("main");
    writer.StartObject();
    writer.Key("left");
    writer.Int(Main.Left);
    writer.Key("top");
    writer.Int(Main.Top);
    writer.Key("width");
    writer.Int(Main.Width);
    writer.Key("height");
    writer.Int(Main.Height);
    writer.Key("maximize");
    writer.Bool(Main.Maximize);
    writer.EndObject();
    writer.Key("parameters");
    writer.StartObject();
    writer.Key("Theme");
    writer.String(UserParam.Theme.data(), static_cast<rapidjson::SizeType>(UserParam.Theme.size()));
    writer.Key("RefreshRate");
    writer.Int(UserParam.RefreshRate);
    writer.EndObject();
    writer.EndObject();

    // Written beside the file and moved over it, so that a failed save leaves the previous file.
    std::filesystem::path partial = fileName_;
    // Appended without a separator, giving "<name>.json.partial" in the same folder, so the final
    // rename stays on one volume.
    partial += ".partial";
    const std::string partialText = platform::utf8FromPath(partial);
    std::FILE* file = platform::createFileNoFollow(partialText.c_str());
    if (file == nullptr) return "cannot write " + partialText;
    const bool written = std::fwrite(buffer.GetString(), 1, buffer.GetSize(), file) == buffer.GetSize();
    // Closing flushes the buffered bytes, so a full disk may show only here. It is a statement of
    // its own so that the file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (!written || !closed || !platform::setReadableByOthers(partialText.c_str(), true)) {
        std::filesystem::remove(partial, ec);
        return "cannot write " + partialText;
    }
    std::filesystem::rename(partial, fileName_, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return ec.message();
    }
    return std::nullopt;
}

void FileConfig::LoadOldINI(const std::string& path) {
#ifdef QUIRAL_HAVE_INIH
    IniValues values;
#ifdef _WIN32
    // The C runtime's narrow names are in the ANSI code page: open by the wide name.
    std::FILE* file = _wfopen(platform::pathFromUtf8(path).c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) return;
    // The parser can report an error after the handler has already received values, so they are
    // collected aside and dropped unless the result is zero.
    const int result = ini_parse_file(file, IniHandler, &values);
    std::fclose(file);
    if (result != 0) return;
    for (const auto& [key, field] : {std::pair<const char*, std::int32_t*>{"width", &Main.Width},
                                     {"height", &Main.Height},
                                     {"left", &Main.Left},
                                     {"top", &Main.Top}}) {
        const auto found = values.main.find(key);
        if (found == values.main.end()) continue;
        // Negative numbers are skipped like unreadable ones: "width=1280" sets the width, while
        // "left=-8" keeps the position Main already has.
        if (const auto value = ParseInt32(found->second); value && *value >= 0) *field = *value;
    }
    if (const auto found = values.main.find("maximize"); found != values.main.end())
        if (const auto value = ParseBool(found->second)) Main.Maximize = *value;
#else
    (void)path;
#endif
}

// The callbacks refer to this object and to the window, so both must live as long as reports can
// arrive.
void FileConfig::HandleWindowSizePos(windowstools::IMainWindow& window) {
    windowstools::HandleWindowSizePos(
        window,
        [this, &window](std::int32_t width, std::int32_t height) {
            // The size of a hidden or minimised window is not one to restore, so Main keeps the
            // last one seen on screen.
            if (window.IsWindowVisible() && !window.IsWindowMinimize()) {
                Main.Width = width;
                Main.Height = height;
            }
        },
        [this, &window](std::int32_t left, std::int32_t top) {
            if (window.IsWindowVisible() && !window.IsWindowMinimize()) {
                Main.Left = left;
                Main.Top = top;
            }
        },
        [this, &window](std::int32_t flag) {
            // Flag 1 records the window as maximised; any other value from a visible window clears
            // that.
            if (window.IsWindowVisible()) Main.Maximize = flag == 1;
        });
    windowstools::SetWindowPosSize(window, Main.Left, Main.Top, Main.Width, Main.Height);
    // Comes after the normal placement, so that the window has that size and position to return to
    // when it is restored.
    if (Main.Maximize) window.MaximizeWindow();
}

}  // namespace tolm
