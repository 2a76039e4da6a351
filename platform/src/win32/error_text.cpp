/*
 * Turns Windows error codes into UTF-8 text. systemErrorMessage gives nullopt for a code without a
 * message, which windowsErrorText turns into an empty string.
 */
#include "platform/error_text.h"

#include <windows.h>

#include <memory>

#include "platform/text.h"

namespace platform {

namespace {

struct LocalFreer {
    void operator()(wchar_t* buffer) const noexcept { ::LocalFree(buffer); }
};

}  // namespace

std::optional<std::string> systemErrorMessage(std::uint32_t code) {
    wchar_t* raw = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    // The system allocated this text, so it is owned before the length check and freed with
    // LocalFree on each way out.
    const std::unique_ptr<wchar_t, LocalFreer> buffer(raw);
    if (length == 0 || buffer == nullptr) return std::nullopt;
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.get()), length));
}

std::string windowsErrorText(std::uint32_t code) {
    if (code == win32_error::kSuccess) return "No error";
    return systemErrorMessage(code).value_or(std::string());
}

}  // namespace platform
