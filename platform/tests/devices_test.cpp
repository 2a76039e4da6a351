// The parts of the device layer that need no device: interface lists, GUID texts, the stand-in's
// wire and address setting.

#include "platform/devices.h"

#include <gtest/gtest.h>

#include "platform/devices_standin.h"

namespace {

namespace wire = platform::vdriver_wire;

// An empty text ends the list, so a lone zero and a buffer without any character both give no
// paths.
TEST(InterfacePaths, WalkTheMultiStringToItsEmptyText) {
    EXPECT_TRUE(platform::interfacePaths(std::u16string(1, u'\0')).empty());
    EXPECT_TRUE(platform::interfacePaths(u"").empty());
    // The zeros are appended as single characters because a string built from a literal would stop
    // at the first zero inside it. The last two zeros are the end of the second text and the empty
    // text that closes the list.
    const std::u16string two = std::u16string(u"\\\\?\\A#1") + u'\0' + u"\\\\?\\LONGER#2" + u'\0' + u'\0';
    const auto paths = platform::interfacePaths(two);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], u"\\\\?\\A#1");
    EXPECT_EQ(paths[1], u"\\\\?\\LONGER#2");
    // A buffer without its final zeros ends with its last text.
    EXPECT_EQ(platform::interfacePaths(u"x").size(), 1u);
}

TEST(StandinAddress, OnlyLoopbackAddressesWithAPort) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {Case{"127.0.0.1:5000", true}, Case{"127.1.2.3:1", true},
                          Case{"10.0.0.1:5000", false}, Case{"127.0.0.1", false}, Case{"127.0.0.1:0", false},
                          Case{"127.0.0.1:65536", false}, Case{"127.0.0.1:50x", false}, Case{":5000", false}})
        EXPECT_EQ(wire::parseAddress(c.text).has_value(), c.valid) << c.text;
    const auto a = wire::parseAddress("127.0.0.1:4321");
    ASSERT_TRUE(a);
    EXPECT_EQ(wire::addressText(*a), "127.0.0.1:4321");
}

TEST(StandinWire, FieldsReadBackAndAShortMessageIsBad) {
    wire::Writer w(wire::Op::kWrite);
    const std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    w.u32(0xE000020B).u64(0x0102030405060708ull).text16(u"ROOT\\MEDIA\\0000 \u00e9").bytes(data);
    const auto message = w.message();
    ASSERT_GT(message.size(), 4u);
    // The prefix holds its lowest byte first and does not count its own four bytes, which is why
    // the reader below starts at offset 4.
    const std::uint32_t length = message[0] | message[1] << 8 | message[2] << 16 | message[3] << 24;
    EXPECT_EQ(length, message.size() - 4);
    wire::Reader r(message.subspan(4));
    EXPECT_EQ(r.op(), wire::Op::kWrite);
    EXPECT_EQ(r.u32(), 0xE000020Bu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.text16(), u"ROOT\\MEDIA\\0000 \u00e9");
    EXPECT_EQ(r.bytes().size(), 3u);
    EXPECT_TRUE(r.ok());
    // Reading past the end gives zero and turns ok() false, so a zero counts as data only while
    // ok() holds.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());

    // A length that claims more than the message holds.
    const std::uint8_t lying[] = {static_cast<std::uint8_t>(wire::Op::kOpen), 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
    // In either byte order the bytes FF FF FF 7F make a length above two billion, while a single
    // byte follows them.
    wire::Reader bad(lying);
    bad.op();
    EXPECT_TRUE(bad.text().empty());
    EXPECT_FALSE(bad.ok());
}

}  // namespace
