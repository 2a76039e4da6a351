/*
 * Loads JSON documents through a preset provider and saves them, leaving failures as error codes,
 * partly with a text, on that provider. ReadJsonFile makes a single attempt; LoadJsonFile repeats
 * it with growing pauses, more often in a container or after errors that may pass. SaveJsonFile
 * writes a temporary neighbour file and renames it over the target only once the stream has closed
 * without failure. The container flag and the sleep function live in function statics, which the
 * ForTesting setters replace.
 */
#include "framework/json_file.h"

#include "framework/json_parse.h"
#include "framework/json_text.h"
#include "framework/preset_providers.h"
#include "log.h"
#include "platform/utf8_path.h"

#include <rapidjson/error/en.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace framework {

namespace fs = std::filesystem;

namespace {

bool RealEnvironmentHas(const char* name) {
    return std::getenv(name) != nullptr;
}

bool RealPathExists(const char* path) {
    std::error_code ec;
    // With the error_code overload a check that fails counts as "not there" instead of throwing.
    return fs::exists(path, ec);
}

bool& ContainerFlag() {
    // The probe runs once, on the first call; later calls see the stored flag or the value a test
    // has put there.
    static bool flag = DetectRunningInContainer({RealEnvironmentHas, RealPathExists});
    return flag;
}

// Computed while the library loads, before any instance exists.
[[maybe_unused]] const bool kContainerAtLoad = ContainerFlag();

std::function<void(std::chrono::milliseconds)>& RetrySleep() {
    static std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
    };
    return sleep;
}

// Sorts the parser's errors into four provider codes, which steer LoadJsonFile: an empty text or a
// syntax error, as a half-written file would give, earns the long retry series, while
// kPresetErrorJsonOther ends the loading at once.
int JsonErrorCode(rapidjson::ParseErrorCode code) {
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
            return api::kPresetErrorEmpty;
        case rapidjson::kParseErrorValueInvalid:
        case rapidjson::kParseErrorObjectMissName:
        case rapidjson::kParseErrorObjectMissColon:
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        case rapidjson::kParseErrorStringEscapeInvalid:
        case rapidjson::kParseErrorStringMissQuotationMark:
        case rapidjson::kParseErrorNumberMissFraction:
        case rapidjson::kParseErrorNumberMissExponent:
            return api::kPresetErrorJsonSyntax;
        case rapidjson::kParseErrorTermination:
        case rapidjson::kParseErrorUnspecificSyntaxError:
            return api::kPresetErrorJsonStopped;
        default:
            return api::kPresetErrorJsonOther;
    }
}

void SetStreamError(api::CPreset_Provider& provider, int error) {
    // A stream can fail without errno being set; EIO then keeps the provider from looking free of
    // errors.
    provider.SetError(error != 0 ? error : EIO);
}

}  // namespace

bool DetectRunningInContainer(const ContainerProbe& probe) {
    return probe.environmentHas("KUBERNETES_SERVICE_HOST") || probe.pathExists("/.dockerenv") ||
           probe.pathExists("/run/.containerenv");
}

bool RunningInContainer() {
    return ContainerFlag();
}

void SetRunningInContainerForTesting(bool inContainer) {
    ContainerFlag() = inContainer;
}

void SetRetrySleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
    RetrySleep() = std::move(sleep);
}

bool ReadJsonFile(api::CPreset_Provider& provider, JsonDocument& doc, const fs::path& name) {
    provider.ClearError();
    std::unique_ptr<std::istream> stream = provider.Read(name, std::ios_base::in);
    if (!stream) {
        // A more exact error set by the provider itself is kept; ENOENT only fills the gap.
        if (provider.GetError() == 0) provider.SetError(ENOENT);
        return false;
    }
    // Cleared so that a value left by an earlier call is not taken for the cause of a read
    // failure.
    errno = 0;
    if (stream->peek() == std::char_traits<char>::eof()) {
        // peek gives eof for an empty file and for a failed read alike; only bad() tells them
        // apart.
        if (stream->bad()) {
            SetStreamError(provider, errno);
        } else {
            provider.SetErrorInfo(api::kPresetErrorEmpty, std::string());
        }
        return false;
    }
    std::string text;
    char chunk[4096];
    // The last block is usually short: read then reports failure, but gcount still holds its
    // bytes. A file of 5000 bytes arrives as 4096 and 904.
    while (stream->read(chunk, sizeof chunk) || stream->gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(stream->gcount()));
    }
    // fail() would not do here, since reaching the end of the file sets it as well.
    if (stream->bad()) {
        SetStreamError(provider, errno);
        return false;
    }

    // Editors on Windows open a UTF-8 file with a byte-order mark; the file is still ours.
    JsonParseError error;
    if (ParseJsonText(SkipByteOrderMark(text), doc, &error)) return true;
    const int code = JsonErrorCode(error.code);
    if (code == api::kPresetErrorEmpty) {
        provider.SetErrorInfo(code, std::string());
        return false;
    }
    std::string message = "JSON Parsing error " + std::to_string(static_cast<int>(error.code)) + ":" +
                          rapidjson::GetParseError_En(error.code) +
                          " @offset=" + std::to_string(error.offset);
    if (code == api::kPresetErrorJsonSyntax) message += " [truncated?]";
    provider.SetErrorInfo(code, std::move(message));
    return false;
}

bool LoadJsonFile(api::CPreset_Provider& provider, JsonDocument& doc, const fs::path& name) {
    if (ReadJsonFile(provider, doc, name)) return true;

    int retries = 1;
    bool retryAll = false;
    // The first error alone chooses the retry policy; the loop then looks at the error of each
    // later attempt.
    const int first = provider.GetError();
    if (RunningInContainer() || first == api::kPresetErrorJsonSyntax || first == api::kPresetErrorEmpty ||
        first == EINTR || first == EAGAIN || first == EBUSY || first == EPIPE) {
        // Four retries make five reads in all, with pauses of 5, 10, 20 and 40 ms, 75 ms together.
        // The default is one retry after 5 ms.
        retries = 4;
        retryAll = true;
    }

    std::chrono::milliseconds delay(5);
    for (int attempt = 1;; ++attempt) {
        const int code = provider.GetError();
        // A missing or forbidden file fails without a pause, unless the long series is on, where
        // it is retried like the rest.
        if (!retryAll && (code == EPERM || code == ENOENT || code == EACCES)) return false;
        if (code == api::kPresetErrorJsonOther) return false;
        detail::LogMain(logcore::kWarn,
                        "Loading " + platform::utf8FromPath(name) + ": failed to read file (" +
                            provider.GetErrorText() + "), retrying in " + std::to_string(delay.count()) +
                            " ms",
                        __func__);
        RetrySleep()(delay);
        if (ReadJsonFile(provider, doc, name)) return true;
        // Checked after the read, so the provider keeps the error of the last attempt.
        if (attempt == retries) return false;
        delay *= 2;
    }
}

bool SaveJsonFile(api::CPreset_Provider& provider, const JsonValue& value, const fs::path& name) {
    provider.ClearError();
    if (provider.IsReadOnly()) {
        provider.SetError(EROFS);
        return false;
    }
    if (name.empty()) {
        provider.SetError(EINVAL);
        return false;
    }
    fs::path temporary = name;
    // Appended, not exchanged for the extension: a.json becomes a.json.tmp in the same directory,
    // so the rename need not cross file systems.
    temporary += ".tmp";

    std::unique_ptr<std::ostream> stream = provider.Write(temporary, std::ios_base::out);
    if (!stream) {
        if (provider.GetError() == 0) provider.SetError(ENOENT);
        detail::LogMain(
            logcore::kError,
            "Failed to save  " + platform::utf8FromPath(temporary) + ":" + std::strerror(provider.GetError()),
            __func__);
        return false;
    }

    // A failed write never reaches the rename: the temporary text goes, the file stays.
    const auto discard = [&](int code, std::string message) {
        // The stream closes first, because Windows does not normally delete an open file. The
        // error is set last, so it replaces whatever Remove may have left on the provider.
        stream.reset();
        provider.Remove(temporary);
        provider.SetErrorInfo(code, std::move(message));
        return false;
    };

    std::string text;
    if (!TryWritePrettyJson(value, text)) {
        detail::LogMain(logcore::kError, "Failed to save  " + platform::utf8FromPath(temporary), __func__);
        return discard(EIO, "JSON serialization failed");
    }
    errno = 0;
    stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    stream->flush();
    if (auto* own = dynamic_cast<CFileWriteStream*>(stream.get())) {
        own->Close();  // on the disk before the rename
    } else if (auto* file = dynamic_cast<std::ofstream*>(stream.get())) {
        file->close();
    }
    // Both this flag and errno are read before the reset: it destroys the stream, and the clean-up
    // calls may change errno.
    const bool failed = stream->fail();  // also set by a failed close
    const int error = errno != 0 ? errno : EIO;
    stream.reset();
    if (failed) return discard(error, std::strerror(error));
    return provider.Rename(temporary, name);
}

}  // namespace framework
