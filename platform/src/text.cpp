/*
 * Converts text between UTF-8 and UTF-16 without ever refusing it: whatever is malformed comes out
 * as kReplacementCharacter and the conversion goes on behind it. Both functions walk the input
 * once from front to back and keep no state between calls, and empty input gives an empty string.
 * Well-formed text therefore survives a round trip, while malformed text does not.
 */
#include "platform/text.h"

namespace platform {

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // No reallocation follows: a sequence yields at most one unit per byte, as four bytes become
    // two units and a bad byte becomes one.
    out.reserve(utf8.size());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    while (i < n) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(static_cast<char16_t>(b0));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (which rules out overlong forms,
        // encoded surrogates and values above U+10FFFF at the earliest byte).
        int length = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) {
                lo = 0xA0;
            } else if (b0 == 0xED) {
                hi = 0x9F;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) {
                lo = 0x90;
            } else if (b0 == 0xF4) {
                hi = 0x8F;
            }
        } else {
            // A continuation byte on its own, C0/C1 (always overlong) or F5..FF.
            out.push_back(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t k = 1;
        bool valid = true;
        for (; k < static_cast<std::size_t>(length); ++k) {
            if (i + k >= n) {
                valid = false;
                break;
            }
            const unsigned char b = byte(i + k);
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // At this point k counts the bytes accepted so far, the lead byte included, so it is at
        // least 1 and the loop moves on. E2 82 41 fails at k = 2: one replacement is written and
        // 41 is read next as "A".
        if (!valid) {
            // The maximal valid prefix becomes one replacement; the offending byte starts anew.
            out.push_back(kReplacementCharacter);
            i += k;
            continue;
        }
        // Values beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
        // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    // Three bytes per unit is the worst case, since a surrogate pair needs four bytes for its two
    // units.
    out.reserve(utf16.size() * 3);
    auto put = [&](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The bound is tested before the next unit is read. When that unit is not a low
            // surrogate it is left for the next round, so D83D 0041 gives a replacement and then
            // "A".
            if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
                put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
                // The low half is already used up; without this step it would be taken for a lone
                // surrogate.
                ++i;
            } else {
                put(kReplacementCharacter);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            put(kReplacementCharacter);
        } else {
            put(u);
        }
    }
    return out;
}

}  // namespace platform
