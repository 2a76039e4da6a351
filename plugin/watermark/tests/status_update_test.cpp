// The status record's step of UpdateStatus: status, flags, channel and identifier, the channel
// list, the underrun window and the invalid-output override; and the status texts.
#include "watermark/status_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/json_text.h"

namespace {

using namespace std::chrono_literals;
using watermark::StatusSource;
using watermark::tresil_status;
using watermark::UnderrunWatch;
using watermark::WmVu;

// Checks how a StatusSource is turned into the status record shown to the user. Tests start from
// Running(), change single fields, call FillStatusRecord with a time of their own choosing and
// compare the result. The UnderrunWatch carries the last total and its time from call to call, so
// the underrun steps depend on their order. The names here are unsorted and hold a duplicate on
// purpose.
const std::vector<std::string> kChannels = {"B", "A", "B"};

// A running link with an embedder on channel "A" (identifier 12 from the list).
StatusSource Running() {
    // The two values of 12 are unrelated: `linkStatus` decides the status, while `channelId` is
    // the identifier to show.
    StatusSource s;
    s.hasLink = true;
    s.linkStatus = 12;
    s.hasHandle = true;
    s.active = true;
    s.channel = "A";
    s.channelId = 12;
    s.channelNames = kChannels;
    return s;
}

// Gathers the compared fields in one value, so a table row needs a single comparison. The stream
// operator makes a failed row readable in the test output.
struct Shown {
    tresil_status status;
    bool error;
    bool display_error;
    std::int64_t cur_id;
    std::string cur_channel;
    bool showstatus;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Shown& s) {
        return os << static_cast<int>(s.status) << " e" << s.error << " d" << s.display_error << " id"
                  << s.cur_id << " '" << s.cur_channel << "' show" << s.showstatus;
    }
};

// Takes the record by value, so changes made for one case do not reach the next. The watch is new
// on each call, which keeps underruns of other cases out.
Shown Fill(const StatusSource& s, WmVu vu = {}) {
    UnderrunWatch watch;
    watermark::FillStatusRecord(vu, s, &watch, std::chrono::steady_clock::time_point{} + 100s);
    return {vu.status, vu.error, vu.display_error, vu.cur_id, vu.cur_channel, vu.showstatus};
}

TEST(StatusRecord, StatusFlagsChannelAndIdentifier) {
    WmVu previous;
    // Values no source contains. Finding 99 and "Old" afterwards means the fields were left alone,
    // as under a forced state; 0 and an empty name mean they were cleared.
    previous.cur_id = 99;
    previous.cur_channel = "Old";
    struct Case {
        const char* what;
        StatusSource source;
        Shown shown;
    };
    // Returns a fresh Running() with one change applied, so a row states just what sets it apart
    // from the normal case.
    auto with = [](auto change) {
        StatusSource s = Running();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"running", Running(), {tresil_status::Running, false, false, 12, "A", false}},
        {"announced identifier wins",
         with([](StatusSource& s) { s.watermarkId = 55; }),
         {tresil_status::Running, false, false, 55, "A", false}},
        {"forced state 2 keeps channel and identifier",
         with([](StatusSource& s) { s.forcedState = 2; }),
         {tresil_status::NotUsed, false, false, 99, "Old", true}},
        {"forced state 1",
         with([](StatusSource& s) { s.forcedState = 1; }),
         {tresil_status::Off, false, false, 99, "Old", true}},
        {"on without a link",
         with([](StatusSource& s) { s.hasLink = false; }),
         {tresil_status::CreateFail, true, true, 0, "", true}},
        {"off without a link",
         with([](StatusSource& s) {
             // Both fields are needed: a missing link is a creation failure while active, but
             // simply Off when inactive.
             s.hasLink = false;
             s.active = false;
         }),
         {tresil_status::Off, false, false, 0, "", true}},
        {"link without an embedder",
         with([](StatusSource& s) {
             // Without the handle the status is CreateFail, whatever the link itself reports; 7 is
             // not shown.
             s.hasHandle = false;
             s.linkStatus = 7;
         }),
         {tresil_status::CreateFail, true, true, 0, "", true}},
        {"error while inactive is not displayed",
         with([](StatusSource& s) {
             // Link status 13 becomes WMError. The error flag is set, but `display_error` stays
             // false because the source is inactive.
             s.active = false;
             s.linkStatus = 13;
         }),
         {tresil_status::WMError, true, false, 0, "", true}},
        {"invalid output overrides",
         with([](StatusSource& s) { s.invalidOutput = true; }),
         {tresil_status::InvalidOutput, true, false, 12, "A", true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Fill(c.source, previous), c.shown) << c.what;
}

TEST(StatusRecord, ChannelListIsSortedWithoutDuplicatesAndTheKeyHidesTheChoice) {
    WmVu vu;
    UnderrunWatch watch;
    StatusSource s = Running();
    // In byte order capitals come before small letters, and the two-byte UTF-8 letter comes last
    // because its first byte, 0xC3, is above the ASCII range. The second "B" is dropped, which
    // leaves four names.
    const std::vector<std::string> names = {"b", "B", "A", "\xc3\xa9", "B"};
    s.channelNames = names;
    s.channelKeyPresent = true;
    watermark::FillStatusRecord(vu, s, &watch, {});
    EXPECT_EQ(vu.channels_name, (std::vector<std::string>{"A", "B", "b", "\xc3\xa9"})) << "byte order";
    EXPECT_FALSE(vu.show.channelname);
    s.channelKeyPresent = false;
    // A forced state keeps the old channel and identifier, but the list must still be filled and
    // the choice shown again now that the key is gone.
    s.forcedState = 2;
    watermark::FillStatusRecord(vu, s, &watch, {});
    EXPECT_EQ(vu.channels_name.size(), 4u) << "also under a forced state";
    EXPECT_TRUE(vu.show.channelname);
}

TEST(StatusRecord, AnUnderrunIsShownForThreeSecondsAfterTheTotalChanged) {
    // Steps give their time as an offset from this point.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    UnderrunWatch watch;
    WmVu vu;
    StatusSource s = Running();
    struct Step {
        std::chrono::nanoseconds at;
        std::int64_t total;
        tresil_status status;
    };
    // The change to 1 at 0 s opens a window that still holds at 2.999999999 s and has ended at
    // exactly 3 s. The change to 2 at 5 s opens another until 8 s, so 7 s is inside and 9 s
    // outside.
    const Step steps[] = {
        {0s, 0, tresil_status::Running},  {0s, 1, tresil_status::Underrun},
        {2s, 1, tresil_status::Underrun}, {2999999999ns, 1, tresil_status::Underrun},
        {3s, 1, tresil_status::Running},  {4s, 1, tresil_status::Running},
        {5s, 2, tresil_status::Underrun},  // a new underrun restarts the window
        {7s, 2, tresil_status::Underrun}, {9s, 2, tresil_status::Running},
    };
    for (const Step& step : steps) {
        s.underrunTotal = step.total;
        watermark::FillStatusRecord(vu, s, &watch, t0 + step.at);
        EXPECT_EQ(vu.status, step.status) << step.at.count() << " ns, total " << step.total;
        const bool underrun = step.status == tresil_status::Underrun;
        EXPECT_EQ(vu.error, underrun);
        EXPECT_EQ(vu.display_error, underrun);
        EXPECT_EQ(vu.showstatus, underrun);
    }
    // Only a running link shows the underrun.
    s.linkStatus = 11;
    // The total does change here, so a running link would show an underrun; link status 11 gives
    // Ready instead.
    s.underrunTotal = 3;
    watermark::FillStatusRecord(vu, s, &watch, t0 + 20s);
    EXPECT_EQ(vu.status, tresil_status::Ready);
}

TEST(StatusText, WritesTheShownTextAsAJsonString) {
    struct Case {
        std::int32_t status;
        const char* json;
    };
    // 18 and -1 have no text and give an empty JSON string, not an error.
    const Case cases[] = {
        {16, "\"Underrun (audio not watermarked)\""}, {1, "\"Not available\""}, {18, "\"\""}, {-1, "\"\""}};
    for (const Case& c : cases) {
        // Result and value start as a failure and a number, so the checks prove that StatusText
        // sets both itself.
        framework::CJsonResult result(false);
        framework::JsonValue value(5);
        watermark::StatusText(result, value, static_cast<tresil_status>(c.status));
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.path.empty());
        EXPECT_EQ(result.MessageText(), "");
        EXPECT_EQ(framework::WriteCompactJson(value), c.json) << c.status;
    }
}

}  // namespace
