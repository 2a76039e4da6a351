#pragma once

#include <string>
#include <string_view>

namespace platform {

// The replacement character that stands in for every invalid sequence.
inline constexpr char16_t kReplacementCharacter = u'\uFFFD';

// UTF-8 to UTF-16. Each maximal invalid part (a stray or bad byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF, a truncated sequence) becomes one U+FFFD, and decoding goes on
// with the next byte that can start a sequence. Never throws on content.
std::u16string utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. A lone surrogate (a high one not followed by a low one, or a low one on its own)
// becomes U+FFFD (EF BF BD). Never throws on content.
std::string utf16ToUtf8(std::u16string_view utf16);

}  // namespace platform
