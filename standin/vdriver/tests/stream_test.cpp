// The stand-in driver's pacing against a clock that the test moves, and its package reading.

#include <gtest/gtest.h>

#include "platform/devices.h"
#include "vdriver/inf.h"
#include "vdriver/stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = vdriver::Pacer::Clock;

TEST(Pacer, ReadsFallDueAtTheSampleRate) {
    vdriver::Pacer pacer;
    // The starting instant does not matter, as the checks look at distances from it. No real time
    // passes in these tests.
    const Clock::time_point t0{1h};
    // The first read takes its own length; each later one ends where the frames so far end.
    EXPECT_EQ(pacer.readDeadline(t0, 480), t0 + 10ms);
    // 960 frames read so far, at 48000 a second, end 20 ms after the first read began.
    EXPECT_EQ(pacer.readDeadline(t0 + 10ms, 480), t0 + 20ms);
    // A read that comes late completes at once: its deadline has passed.
    EXPECT_EQ(pacer.readDeadline(t0 + 35ms, 480), t0 + 30ms);
    // The late read did not move the schedule: 1440 + 96 = 1536 frames end at 32 ms after the
    // start, not after the moment of the call.
    EXPECT_EQ(pacer.readDeadline(t0 + 35ms, 96), t0 + 32ms);
    // Hours of frames stay exact.
    vdriver::Pacer long_;
    // A read of no frames starts the clock and adds nothing to the count.
    long_.readDeadline(t0, 0);
    // 360,000 reads of 480 frames make 172,800,000 frames, exactly 3600 s. The 48000 after them
    // add one second, and rounding each read on its own could drift away from that.
    for (int i = 0; i < 3600 * 100; ++i)
        long_.readDeadline(t0, 480);
    EXPECT_EQ(long_.readDeadline(t0, 48000), t0 + 3601s);
}

TEST(Pacer, AWriteAfterTheNextReadsDeadlineIsLate) {
    vdriver::Pacer pacer;
    const Clock::time_point t0{1h};
    // Asking about a write does not start the clock, so the read below still sets the start.
    EXPECT_FALSE(pacer.writeIsLate(t0 + 1h));  // nothing read yet
    pacer.readDeadline(t0, 480);               // due at 10 ms; the next read at 20 ms
    struct Case {
        Clock::duration at;
        bool late;
    };
    // The limit is the 480 frames read plus another 480, the length of the last read: 960 frames,
    // 20 ms. The comparison is strict, so 20 ms itself is in time and one microsecond more is
    // late.
    for (const Case& c : {Case{10ms, false}, Case{19999us, false}, Case{20ms, false}, Case{20001us, true}})
        EXPECT_EQ(pacer.writeIsLate(t0 + c.at), c.late) << c.at.count();
}

TEST(Pattern, IsTheSameForTheSameSeedAndDiffersBetweenSeeds) {
    EXPECT_EQ(vdriver::patternSample(5, 1000, 1), vdriver::patternSample(5, 1000, 1));
    // Two seeds may agree on a sample by chance, so a few equal values are allowed. Among 1000
    // samples of 32 bits even one is unlikely.
    int same = 0;
    for (std::uint64_t f = 0; f < 1000; ++f)
        same += vdriver::patternSample(5, f, 0) == vdriver::patternSample(6, f, 0);
    EXPECT_LT(same, 3);
    // The channel is part of the sample's position, so the two channels of a frame differ.
    EXPECT_NE(vdriver::patternSample(5, 7, 0), vdriver::patternSample(5, 7, 1));
}

TEST(Inf, ReadsClassDriverVerAndHardwareIds) {
    // The section and key names vary in case, and spaces and comments surround some values, none
    // of which may change the result.
    const char* text =
        "; a package\r\n"
        "[version]\r\n"
        "Signature=\"$WINDOWS NT$\"\r\n"
        "CLASS = Media ; the class\r\n"
        "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
        "DriverVer = 12/31/2025, 2.3.4.5\r\n"
        "[Manufacturer]\r\n"
        "%M%=Models,NTamd64,NTarm64\r\n"
        "[Models.NTamd64]\r\n"
        "%D%=Install, Root\\VirtualAudioVeldor, Compatible\\Id\r\n"
        "[Models.NTarm64]\r\n"
        "%D%=Install, Root\\VirtualAudioVeldor\r\n"
        "%E%=Install, \"Root\\Second;Id\"\r\n"
        "[Other]\r\n"
        "%X%=Install, Not\\AModel\r\n";
    const vdriver::InfPackage p = vdriver::parseInf(text);
    EXPECT_EQ(p.error, 0u);
    EXPECT_EQ(p.className, "Media");
    EXPECT_EQ(p.classGuid, "{4d36e96c-e325-11ce-bfc1-08002be10318}");
    // The date is stored as year, month, day and followed by the four version parts, so comparing
    // the arrays from the front puts the date first.
    EXPECT_EQ(p.driverVer, (std::array<std::uint32_t, 7>{2025, 12, 31, 2, 3, 4, 5}));
    // The id named for both architectures appears once. The compatible id behind it is left out,
    // the semicolon inside quotes starts no comment, and [Other] is skipped because the
    // manufacturer line does not name it.
    EXPECT_EQ(p.hardwareIds, (std::vector<std::string>{"Root\\VirtualAudioVeldor", "Root\\Second;Id"}));
}

TEST(Inf, RefusesAPackageWithoutClassOrDriverVer) {
    struct Case {
        const char* text;
        std::uint32_t error;
    };
    // In order: no class, a malformed class GUID, no DriverVer, month 13, a version of two parts,
    // and no [Version] section. The last also lacks a DriverVer, yet the class error is the one
    // reported.
    const Case cases[] = {
        {"[Version]\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nDriverVer=01/01/2026,1.0.0.0\n",
         platform::device_error::kInvalidClass},
        {"[Version]\nClass=MEDIA\nClassGuid=not-a-guid\nDriverVer=01/01/2026,1.0.0.0\n",
         platform::device_error::kInvalidClass},
        {"[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n",
         platform::device_error::kInvalidParameter},
        {"[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nDriverVer=13/01/"
         "2026,1.0.0.0\n",
         platform::device_error::kInvalidParameter},
        {"[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nDriverVer=01/01/"
         "2026,1.0\n",
         platform::device_error::kInvalidParameter},
        {"Class=MEDIA\n", platform::device_error::kInvalidClass},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vdriver::parseInf(c.text).error, c.error) << c.text;
}

TEST(Guid, TextRoundTrips) {
    // Text comes out in capitals with braces, while parsing also takes small letters and no
    // braces.
    EXPECT_EQ(platform::guidText(platform::kVirtualAudioInterfaceClass),
              "{3911A89F-3F37-40A2-BCAC-7A81A0906668}");
    EXPECT_EQ(platform::parseGuid("3911a89f-3f37-40a2-bcac-7a81a0906668"),
              platform::kVirtualAudioInterfaceClass);
    // The last group has 11 digits here instead of 12, and the next text has a '+' where a hyphen
    // belongs.
    EXPECT_FALSE(platform::parseGuid("{3911a89f-3f37-40a2-bcac-7a81a090666}"));
    EXPECT_FALSE(platform::parseGuid("{3911a89f+3f37-40a2-bcac-7a81a0906668}"));
}

}  // namespace
