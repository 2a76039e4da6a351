/*
 * Checks the conversions between UTF-8 and UTF-16 with tables of named cases. Valid text is
 * converted in both directions; malformed UTF-8 and lone surrogates go one way, because a
 * replacement character no longer tells what it replaced. UTF-8 results are compared as hex, so
 * that a failure shows the bytes.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives "C3 A9 " for the two bytes of U+00E9. The loop variable is unsigned so that bytes from
// 0x80 up are not sign-extended into longer numbers; buf just holds two digits, the space and the
// NUL.
std::string hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

TEST(Text, ValidTextRoundTrips) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // The edge rows pair the first and last code point of each encoded length, such as U+0800 and
    // U+FFFF for three bytes. Text with an inner NUL needs its length spelled out, or the string
    // would end there.
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"edge of two-byte", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"edge of three-byte", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
        {"just around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
        {"replacement character itself", "\xEF\xBF\xBD", u"\uFFFD"},
        {"four-byte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
        {"edges of four-byte", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(hex(platform::utf16ToUtf8(c.utf16)), hex(c.utf8));
    }
}

TEST(Text, InvalidUtf8BecomesOneReplacementPerMaximalPart) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // One replacement covers the longest run that could still have begun a valid sequence. E2 82
    // is such a beginning, so E2 82 z gives one replacement and keeps the z. E0 must be followed
    // by A0 to BF, so in E0 80 AF each byte is replaced separately, giving three. When adding
    // rows, note that a \x escape swallows following hex digits, so the next letter must not be
    // one.
    const Case cases[] = {
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"two stray continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
        {"C0 and C1 are always overlong", "\xC0\xAF\xC1\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xBE\xB5", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"F5 to FF never start", "\xF5\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
        {"truncated two-byte at end", "ab\xC3", u"ab\uFFFD"},
        {"truncated three-byte at end", "\xE2\x82", u"\uFFFD"},
        {"truncated four-byte at end", "\xF0\x9F\x8E", u"\uFFFD"},
        {"truncated sequence before ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"truncated sequence before a new start", "\xF0\x9F\xC3\xA9", u"\uFFFD\u00E9"},
        {"lead byte alone between letters", "x\xE2y", u"x\uFFFDy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16);
    }
}

TEST(Text, LoneSurrogatesBecomeReplacementInUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    // In the row with two highs the first D83C has no low half after it and is replaced; the
    // second pairs with DFB5: 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5.
    const Case cases[] = {
        {"high at end", u"a\xD83C", "a" + fffd},
        {"high before ASCII", u"\xD83Cz", fffd + "z"},
        {"two highs then a low pair only once", u"\xD83C\xD83C\xDFB5", fffd + "\xF0\x9F\x8E\xB5"},
        {"low alone", u"\xDFB5", fffd},
        {"low before high", u"\xDC00\xD800", fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(platform::utf16ToUtf8(c.utf16)), hex(c.utf8));
    }
}

}  // namespace
