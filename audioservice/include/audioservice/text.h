#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace audioservice {

// The system's message for a Windows error number in the user's default language, as the system
// gives it, trailing line break included; "No error" for 0, and the empty text for a number the
// system has no message for. [any-thread]
std::string FormatWindowsError(std::uint32_t code);

// UTF-16 to UTF-8 and back; an invalid sequence becomes U+FFFD, an empty text stays empty.
// [any-thread] Pure.
std::string ToUtf8(std::u16string_view text);
std::u16string ToWide(std::string_view text);

}  // namespace audioservice
