/*
 * Builds the package's errors and runs the loads and lookups behind a library handle. A failed
 * load or lookup takes one path: the fixed error of its kind, a system text picked by
 * systemTextOf, then wrapSysError to join them with the path or symbol name. Load and GetSymbol
 * return that error as a value, while MustSymbol turns it into a Failure.
 */
#include "dynlib/dynlib.h"

#include "platform/error_text.h"

namespace dynlib {

Error Error::of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kLoad:
            return Error(kind, std::string(kLoadErrorText));
        case ErrorKind::kSymbol:
            return Error(kind, std::string(kSymbolErrorText));
        case ErrorKind::kNone:
            break;
    }
    return Error();
}

Error Error::withDetail(std::string_view detail) const {
    return Error(kind_, text_ + ": " + std::string(detail));
}

Error Error::wrappedIn(std::string_view outer) const {
    return Error(kind_, std::string(outer) + ": " + text_);
}

Error wrapSysError(const Error& fixed, std::string_view name, std::string_view systemText) {
    if (systemText.empty()) return fixed.withDetail(name);
    // An empty name counts as found here, because find returns 0 for it, so the system text then
    // stands alone.
    if (systemText.find(name) == std::string_view::npos)
        return fixed.withDetail(std::string(name) + ": " + std::string(systemText));
    return fixed.withDetail(systemText);
}

namespace {

// The loader's own number where it gives one (Windows), else the layer's text.
std::string systemTextOf(std::uint32_t code, const std::string& layerText) {
    return code != 0 ? SystemErrorText(code) : layerText;
}

}  // namespace

Error Library::Load(std::string_view path) {
    // Stored before the attempt, while lib_ changes on success alone: after a failed reload path_
    // names the new path and the handle is still the earlier library.
    path_ = std::string(path);
    platform::LoadResult loaded = platform::loadLibraryAt(path_);
    if (!loaded)
        return wrapSysError(Error::of(ErrorKind::kLoad), path_,
                            systemTextOf(loaded.systemError, loaded.error));
    lib_ = loaded.library;
    return Error();
}

Result<void*> Library::GetSymbol(std::string_view name) const {
    const std::string wanted(name);
    std::string error;
    std::uint32_t code = 0;
    void* address = lib_.symbol(wanted, &error, &code);
    // An export whose address is null also counts as not found.
    if (address == nullptr)
        return wrapSysError(Error::of(ErrorKind::kSymbol), wanted, systemTextOf(code, error));
    return address;
}

void* Library::MustSymbol(std::string_view name) const {
    Result<void*> found = GetSymbol(name);
    if (!found) throw Failure(found.error());
    return found.value();
}

std::string getThisLibraryPath() {
    return platform::modulePathOf(reinterpret_cast<const void*>(&getThisLibraryPath)).value_or(std::string());
}

std::string SystemErrorText(std::uint32_t code) {
    auto message = platform::systemErrorMessage(code);
    if (!message) return "error " + std::to_string(code);
    // Takes "\r\n" off in two passes, '\n' first; breaks inside the message stay.
    while (!message->empty() && (message->back() == '\r' || message->back() == '\n'))
        message->pop_back();
    return *message;
}

}  // namespace dynlib
