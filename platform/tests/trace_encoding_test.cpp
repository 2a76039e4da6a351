/*
 * Holds the trace encoder to an exact byte layout and the decoder to reading that layout back.
 * Names and fields are turned into metadata and data blocks; some tests compare these with bytes
 * written out by hand, others decode them and compare the result with the input. Both kinds are
 * needed, since a round trip alone would miss a mistake that writer and reader share. Further
 * tests cover refused input, text that is cut to fit, and the step from a TraceEvent to its
 * fields.
 */
#include "platform/trace_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace tl = platform::tracelogging;

// Copies by size and not up to the first NUL, because the blocks carry zero bytes in their size
// fields and as terminators.
std::string bytesOf(const tl::Block& b) {
    return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

TEST(TraceEncoding, ProviderMetadataIsSizeThenName) {
    tl::ProviderMetadata metadata;
    ASSERT_TRUE(metadata.assign("VELDOR.NX.drv"));
    const tl::Block b = metadata.block();
    EXPECT_EQ(b.type, tl::BlockType::kProviderMetadata);
    // The leading 16-bit size counts itself: 2 size bytes, 13 characters and the NUL make 16, or
    // 0x10. The explicit length keeps the zero bytes in the expected string.
    EXPECT_EQ(bytesOf(b), std::string("\x10\x00VELDOR.NX.drv\0", 16));
    std::string_view name;
    ASSERT_TRUE(tl::decodeProviderName(b.data, b.size, name));
    EXPECT_EQ(name, "VELDOR.NX.drv");

    EXPECT_FALSE(metadata.assign(std::string_view("a\0b", 3)));
    EXPECT_FALSE(metadata.assign(std::string(200, 'p')));
    // A refused name leaves an empty block, not the name that was assigned before.
    EXPECT_EQ(metadata.block().size, 0u);
}

// The metadata of the plug-in's events, byte for byte, and its field data.
TEST(TraceEncoding, AnAnsiFieldEvent) {
    tl::EncodedEvent e;
    const tl::Field fields[] = {{"inst_name", tl::InType::kAnsiString, "rx", 0}};
    ASSERT_TRUE(e.encode("tresil Process", fields));
    // 0x1D is 29: 2 size bytes, 1 byte of tags, 15 for the event name with its NUL, and 11 for the
    // field (9 characters, NUL, in-type).
    const std::string expected = std::string("\x1D\x00", 2) + std::string("\0", 1) +
                                 std::string("tresil Process\0", 15) + std::string("inst_name\0\x02", 11);
    EXPECT_EQ(bytesOf(e.metadata()), expected);
    EXPECT_EQ(e.metadata().type, tl::BlockType::kEventMetadata);
    EXPECT_EQ(bytesOf(e.data()), std::string("rx\0", 3));
    EXPECT_EQ(e.data().type, tl::BlockType::kData);
}

TEST(TraceEncoding, FieldsReadBackAsWritten) {
    struct Case {
        const char* name;
        std::vector<tl::Field> fields;
        // The value bytes expected after decoding, without the terminator. The mixed text gives
        // 20: seven ASCII characters and one accented letter at 2 bytes, then a surrogate pair at
        // 4. Integers are little-endian.
        std::vector<std::string> rawValues;
    };
    const Case cases[] = {
        {"no fields", {}, {}},
        {"service audio stage",
         {{"inst_name", tl::InType::kUtf16String, "Studio \xC3\xA9\xF0\x9F\x8E\xB5", 0},
          {"counter", tl::InType::kUInt64, {}, 0x0102030405060708ull}},
         {std::string("S\0t\0u\0d\0i\0o\0 \0\xE9\0\x3C\xD8\xB5\xDF", 20),
          std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)}},
        {"empty texts",
         {{"a", tl::InType::kAnsiString, "", 0}, {"w", tl::InType::kUtf16String, "", 0}},
         {"", ""}},
        {"malformed UTF-8 becomes U+FFFD", {{"w", tl::InType::kUtf16String, "\xC3", 0}}, {"\xFD\xFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tl::EncodedEvent e;
        ASSERT_TRUE(e.encode("Audio Loop", c.fields));
        tl::DecodedEvent d;
        ASSERT_TRUE(tl::decodeEvent(e.metadata(), e.data(), d));
        EXPECT_EQ(d.tags, 0);
        EXPECT_EQ(d.name, "Audio Loop");
        // Has to stop the test on a mismatch, as the loop below indexes the case's vectors by the
        // decoded count.
        ASSERT_EQ(d.fieldCount, c.fields.size());
        for (std::size_t k = 0; k < d.fieldCount; ++k) {
            EXPECT_EQ(d.fields[k].name, c.fields[k].name);
            EXPECT_EQ(d.fields[k].inType, static_cast<std::uint8_t>(c.fields[k].type));
            EXPECT_EQ(d.fields[k].inType & tl::kInTypeChainFlag, 0);
            EXPECT_EQ(std::string(d.fields[k].value), c.rawValues[k]);
            if (c.fields[k].type == tl::InType::kUInt64) {
                EXPECT_EQ(d.fields[k].number, c.fields[k].number);
            }
        }
    }

    // UTF-16 back to UTF-8 (the Win32 layer's session sink sees the text it was given).
    tl::EncodedEvent e;
    const tl::Field wide[] = {{"inst_name", tl::InType::kUtf16String, "Studio \xC3\xA9\xF0\x9F\x8E\xB5", 0}};
    ASSERT_TRUE(e.encode("x", wide));
    tl::DecodedEvent d;
    ASSERT_TRUE(tl::decodeEvent(e.metadata(), e.data(), d));
    char out[32];
    // Both arguments are evaluated before the string is built, so the buffer is already filled
    // when it is read. The text takes 13 bytes of the 32.
    EXPECT_EQ(std::string(out, tl::utf8FromUtf16le(d.fields[0].value, out)),
              "Studio \xC3\xA9\xF0\x9F\x8E\xB5");
}

TEST(TraceEncoding, WhatDoesNotFit) {
    tl::EncodedEvent e;
    const tl::Field one[] = {{"f", tl::InType::kAnsiString, "v", 0}};
    EXPECT_FALSE(e.encode(std::string_view("na\0me", 5), one)) << "a NUL in the event name";
    // The view's length of 2 makes the NUL part of the name; a plain literal would end before it.
    const tl::Field nulName[] = {{std::string_view("f\0", 2), tl::InType::kAnsiString, "v", 0}};
    EXPECT_FALSE(e.encode("e", nulName));
    EXPECT_FALSE(e.encode(std::string(300, 'n'), one)) << "metadata past its buffer";
    const std::vector<tl::Field> five(5, one[0]);
    EXPECT_FALSE(e.encode("e", five));
    // The last failure leaves no half-written metadata behind.
    EXPECT_EQ(e.metadata().size, 0u);

    // A long text is cut at a whole character and stays terminated.
    std::string utf8;
    for (int i = 0; i < 400; ++i)
        utf8 += "\xC3\xA9";
    const tl::Field texts[] = {{"a", tl::InType::kAnsiString, utf8, 0}};
    ASSERT_TRUE(e.encode("e", texts));
    tl::DecodedEvent d;
    ASSERT_TRUE(tl::decodeEvent(e.metadata(), e.data(), d));
    // The capacity is therefore 512. With the NUL, 511 bytes of text would fit, but each character
    // here takes two, so the cut falls back to 510.
    EXPECT_EQ(e.data().size, tl::EncodedEvent::kDataCapacity - 1)
        << "510 bytes of whole characters and the NUL";
    EXPECT_EQ(d.fields[0].value.size() % 2, 0u);
    EXPECT_EQ(std::string(d.fields[0].value), utf8.substr(0, d.fields[0].value.size()));
}

TEST(TraceEncoding, MalformedBlobsAreRefused) {
    tl::EncodedEvent e;
    const tl::Field fields[] = {{"inst_name", tl::InType::kAnsiString, "rx", 0},
                                {"counter", tl::InType::kUInt64, {}, 3}};
    ASSERT_TRUE(e.encode("ev", fields));
    tl::DecodedEvent d;
    tl::Block meta = e.metadata();
    tl::Block data = e.data();
    ASSERT_TRUE(tl::decodeEvent(meta, data, d));

    tl::Block shortData = data;
    // The data is 3 bytes of text and 8 of counter; taking one off leaves the text whole and the
    // counter with 7.
    shortData.size = static_cast<std::uint16_t>(data.size - 1);
    EXPECT_FALSE(tl::decodeEvent(meta, shortData, d)) << "the counter cut short";
    tl::Block shortMeta = meta;
    shortMeta.size = static_cast<std::uint16_t>(meta.size - 1);
    EXPECT_FALSE(tl::decodeEvent(shortMeta, data, d)) << "size field and blob disagree";

    std::string bad = bytesOf(meta);
    // A field's record ends with its in-type, so the last metadata byte is the type of the
    // counter.
    bad.back() = 0x7F;  // an in-type the layer never writes
    const tl::Block badMeta{reinterpret_cast<const std::uint8_t*>(bad.data()), meta.size,
                            tl::BlockType::kEventMetadata};
    EXPECT_FALSE(tl::decodeEvent(badMeta, data, d));

    std::string_view name;
    // The size field agrees with the five bytes given, which leaves the absent NUL as the reason
    // for refusal.
    const std::uint8_t unterminated[] = {5, 0, 'a', 'b', 'c'};
    EXPECT_FALSE(tl::decodeProviderName(unterminated, sizeof unterminated, name));
}

TEST(TraceEncoding, TheFieldsOfATraceEvent) {
    platform::TraceEvent event;
    std::array<tl::Field, 2> fields;
    // An event with neither an instance name nor a counter yields no fields, so the array's
    // entries are not to be read.
    EXPECT_EQ(tl::fieldsOf(event, fields), 0u);

    event.instName = "rx";
    ASSERT_EQ(tl::fieldsOf(event, fields), 1u);
    EXPECT_EQ(fields[0].name, "inst_name");
    EXPECT_EQ(fields[0].type, tl::InType::kAnsiString);
    EXPECT_EQ(fields[0].text, "rx");

    // The text kind changes the in-type of the same field; setting the counter then adds a second
    // field after it.
    event.instNameText = platform::TraceText::kUtf16;
    event.counter = 9;
    ASSERT_EQ(tl::fieldsOf(event, fields), 2u);
    EXPECT_EQ(fields[0].type, tl::InType::kUtf16String);
    EXPECT_EQ(fields[1].name, "counter");
    EXPECT_EQ(fields[1].type, tl::InType::kUInt64);
    EXPECT_EQ(fields[1].number, 9u);
}

}  // namespace
