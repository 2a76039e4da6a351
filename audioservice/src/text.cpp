/*
 * Gives the service its own names for the platform layer's error text and its UTF-8 and UTF-16
 * conversions.
 */
#include "audioservice/text.h"

#include "platform/error_text.h"
#include "platform/text.h"

namespace audioservice {

std::string FormatWindowsError(std::uint32_t code) {
    return platform::windowsErrorText(code);
}

std::string ToUtf8(std::u16string_view text) {
    return platform::utf16ToUtf8(text);
}

std::u16string ToWide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

}  // namespace audioservice
