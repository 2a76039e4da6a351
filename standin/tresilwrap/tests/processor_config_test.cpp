// Configuration and start of the watermark processor's embedder, read from the fake wrapper's
// call log; file-mode values; status, delay and readiness of the processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor_fixture.h"

namespace {

using testing_support::Containing;
using testing_support::ProcessorTest;
using watermark::tresil_status;
using Lines = std::vector<std::string>;

// Drives a watermark processor through its configuration over the fake wrapper and compares the
// wrapper's call log, the main log, the status and the delay with exact expectations. A test sets
// keys in parameters_, calls Make, adjusts settings_ and then calls ApplySettings, which builds
// the link that Link() and Status() dereference. Make puts `on` and channel "A" back, so a
// different setting has to follow it. Call log and log capture keep growing until emptied, so a
// test clears them right before the step it examines. The tests at the end also run chunks to show
// when a configuration reaches the audio side.
class ConfigTest : public ProcessorTest {};

TEST_F(ConfigTest, LiveStartCallsTheWrapperInOrderAndIsReady) {
    auto& p = Make(128);
    EXPECT_TRUE(p.ApplySettings());
    // The comparison covers the whole log, so an extra, missing or reordered call fails too.
    // Channels are listed before the format and channel are set, and Initialize comes last.
    EXPECT_EQ(fake().CallLog(), (Lines{
                                    "TresilWrap_CreateDornLiveAudioEmbedder /instance /instance",
                                    "TresilWrap_GetChannelNameIDList",
                                    "TresilWrap_SetBitsPerSample 32",
                                    "TresilWrap_SetChannels 2",
                                    "TresilWrap_SetChannelName A",
                                    "TresilWrap_Initialize",
                                }));
    EXPECT_EQ(Status(), tresil_status::Ready);
    EXPECT_EQ(p.ConfigurationCopy().channelNames, (Lines{"A", "B", "certif"}));
    EXPECT_EQ(p.ConfigurationCopy().channelId, 1);
    // The first regular resynchronisation falls one minute after the start.
    EXPECT_EQ(Link().lastResync, kStart / 1'000'000 - 719 * 60);
    EXPECT_TRUE(p.IsReady());

    // Unchanged settings: nothing is called and nothing logged.
    fake().ClearCallLog();
    // Drops the lines of the first start; otherwise the check for an empty log below would see
    // them.
    logs_.main->Take();
    EXPECT_TRUE(p.ApplySettings());
    EXPECT_TRUE(fake().CallLog().empty());
    EXPECT_TRUE(logs_.main->Take().empty());
}

// Even when off, ApplySettings leaves a link behind: an embedder is created and asked for its
// channels, but gets no format, no channel name and no Initialize. This counts as ready and logs
// no failure to start.
TEST_F(ConfigTest, OffCreatesAnEmbedderForTheChannelListOnly) {
    auto& p = Make(128);
    settings_.on = false;
    p.ApplySettings();
    EXPECT_EQ(fake().CallLog(), (Lines{"TresilWrap_CreateDornLiveAudioEmbedder /instance /instance",
                                       "TresilWrap_GetChannelNameIDList"}));
    EXPECT_EQ(Status(), tresil_status::Off);
    EXPECT_TRUE(Containing(logs_.main->Take(), "can NOT start").empty());
    EXPECT_TRUE(p.IsReady());
}

TEST_F(ConfigTest, AFailingStepSetsItsStatusAndSaysTheEmbedderCannotStart) {
    struct Case {
        const char* function;
        const char* channel;
        tresil_status status;
        const char* line;
    };
    // One row for each step in call order. The row without a function injects no fault: its empty
    // channel name alone stops the start. A failing channel list counts as CreateFail although the
    // embedder itself was created.
    const Case cases[] = {
        {"TresilWrap_CreateDornLiveAudioEmbedder", "A", tresil_status::CreateFail,
         "WM TRESIL: An undefined error occurred"},
        {"TresilWrap_GetChannelNameIDList", "A", tresil_status::CreateFail,
         "WM TRESIL: An internal error occurred"},
        {"TresilWrap_SetBitsPerSample", "A", tresil_status::Configure,
         "WM SetBpS 6: An internal error occurred"},
        {"TresilWrap_SetChannels", "A", tresil_status::Configure,
         "WM SetChannels 6: An internal error occurred"},
        {nullptr, "", tresil_status::Configure, "WM SetChannelName: channel is empty"},
        {"TresilWrap_SetChannelName", "A", tresil_status::BadChannel,
         "WM SetChannelName 'A' 6: An internal error occurred"},
        {"TresilWrap_Initialize", "A", tresil_status::Initialize,
         "WM Initialize 6: An internal error occurred"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Reset removes the fault of the previous row, and the channel list has to be supplied
        // again after it.
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
        if (c.function != nullptr) {
            // The injected code selects the expected text: 1 for the creating function gives
            // "undefined error", 6 for the others gives "internal error".
            fake().SetResult(c.function, std::string(c.function).find("Create") != std::string::npos ? 1 : 6);
        }
        auto& p = Make(128);
        settings_.channelname = c.channel;
        // Discards what was logged up to here, so that the counts of exactly one below belong to
        // this row's ApplySettings.
        logs_.main->Take();
        p.ApplySettings();
        // Status() goes through the link, so this also shows that a failed start, even a failed
        // creation, still leaves a link that carries the status.
        EXPECT_EQ(Status(), c.status);
        const auto lines = logs_.main->Take();
        EXPECT_EQ(Containing(lines, c.line).size(), 1u);
        // The general line comes in addition to the line naming the failed step, once per attempt.
        EXPECT_EQ(Containing(lines, "WM:Tresil can NOT start").size(), 1u);
    }
}

TEST_F(ConfigTest, FailedCreationLeavesTheProcessorNotReady) {
    fake().SetResult("TresilWrap_CreateDornLiveAudioEmbedder", 11);
    auto& p = Make(128);
    EXPECT_TRUE(p.IsReady()) << "ready while off, right after construction";
    p.ApplySettings();
    EXPECT_FALSE(p.IsReady());
    EXPECT_EQ(Containing(logs_.main->Take(), "Tresil Creation failed").size(), 1u);
}

// An identifier is reported only for a name that occurs once. "A" is listed with 1 and 3 and gives
// 0, "B" gives 2, and the unlisted "C" gives 0 as well, so 0 does not tell ambiguous from absent.
TEST_F(ConfigTest, ChannelIdentifierIsZeroForADuplicatedName) {
    fake().SetChannelList({{"A", 1}, {"B", 2}, {"A", 3}});
    struct Case {
        const char* channel;
        std::int64_t id;
    };
    for (const Case c : {Case{"A", 0}, Case{"B", 2}, Case{"C", 0}}) {
        auto& p = Make(128);
        settings_.channelname = c.channel;
        p.ApplySettings();
        EXPECT_EQ(p.ConfigurationCopy().channelId, c.id) << c.channel;
    }
}

// The comparison takes the full name and its case into account: neither the longer "certification"
// nor the capitalised "Certif" matches "certif".
TEST_F(ConfigTest, OnlyTheExactCertificationChannelDisablesResynchronisation) {
    struct Case {
        const char* channel;
        bool disabled;
    };
    for (const Case c : {Case{"certif", true}, Case{"certification", false}, Case{"Certif", false}}) {
        auto& p = Make(128);
        settings_.channelname = c.channel;
        p.ApplySettings();
        EXPECT_EQ(Link().resyncDisabled.load(), c.disabled) << c.channel;
    }
}

TEST_F(ConfigTest, ConfigurationKeysFillTheState) {
    struct Case {
        const char* key;
        const char* value;
        bool silent, pro;
        std::int64_t affinity;
    };
    // The affinity text follows the C number prefixes: "0x3" is hexadecimal 3 and "010" is octal
    // 8, while "12" stays decimal. Without the key the value is -1, the same as for an explicit
    // "-1".
    const Case cases[] = {
        {"TRESIL_SilentOnError", "", true, false, -1},  // an empty text is true
        {"TRESIL_ProAudio", "", false, true, -1},      {"TRESIL_SilentOnError", "no", false, false, -1},
        {"TRESIL_Affinity", "0x3", false, false, 3},   {"TRESIL_Affinity", "010", false, false, 8},
        {"TRESIL_Affinity", "-1", false, false, -1},   {"TRESIL_Affinity", "12", false, false, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        parameters_.Set(c.key, c.value);
        auto& p = Make(128);
        EXPECT_TRUE(p.ApplySettings());
        EXPECT_EQ(p.ConfigurationCopy().silentOnError, c.silent);
        EXPECT_EQ(p.ConfigurationCopy().proAudio, c.pro);
        EXPECT_EQ(p.ConfigurationCopy().affinity, c.affinity);
        processor_.reset();
        // Puts the key back to a neutral value for the next row. An empty text would not do for
        // the switches, since it counts as true; "0" turns them off, and "-1" equals the affinity
        // without a key.
        parameters_.Set(c.key, c.key == std::string("TRESIL_Affinity") ? "-1" : "0");
    }
}

// A bad affinity rejects the configuration as a whole. The change to channel "B" made at the same
// time is not carried out either, and ApplySettings returns false before any wrapper call.
TEST_F(ConfigTest, AnAffinityThatIsNoNumberKeepsTheRunningEmbedder) {
    auto& p = Make(128);
    ASSERT_TRUE(p.ApplySettings());
    // Kept for comparison: the same link afterwards proves that nothing was rebuilt.
    const auto link = p.ConfigurationCopy().link;
    parameters_.Set("TRESIL_Affinity", "abc");
    settings_.channelname = "B";
    logs_.main->Take();
    fake().ClearCallLog();
    EXPECT_FALSE(p.ApplySettings());
    EXPECT_EQ(p.ConfigurationCopy().link, link);
    EXPECT_EQ(Status(), tresil_status::Ready);
    EXPECT_TRUE(fake().CallLog().empty());
    EXPECT_EQ(Containing(logs_.main->Take(), "TRESIL_Affinity 'abc'").size(), 1u);
}

// The key wins over the "A" set by Make and is written back into the settings record, so both
// sides name the same channel. UpdateStatus then clears the show flag of the channel name.
TEST_F(ConfigTest, ChannelKeyReplacesTheSettingsChannelAndShowsInTheSettings) {
    parameters_.Set("TRESIL_ChannelName", "B");
    auto& p = Make(128);
    p.ApplySettings();
    EXPECT_EQ(settings_.channelname, "B");
    EXPECT_EQ(p.ConfigurationCopy().channel, "B");
    EXPECT_TRUE(p.Controller().channelKeyPresent);
    p.UpdateStatus();
    EXPECT_FALSE(vu_.show.channelname);
}

// The file values go between the channel name and Initialize, and the channel name is sent a
// second time among them. "90s" arrives as 90, so text after the leading number is tolerated. The
// report path is set directly after creation, ahead of the channel list.
TEST_F(ConfigTest, FileModeHandsTheFileDescriptionOverBeforeInitialize) {
    parameters_.Set("TRESIL_ReportPath", "/reports");
    parameters_.Set("TRESIL_InputFileName", "in.wav");
    parameters_.Set("TRESIL_UniqueContentId", "content-1");
    parameters_.Set("TRESIL_FileDuration", "90s");
    parameters_.Set("TRESIL_FileOffset", "12.5");
    parameters_.Set("TRESIL_BBis", "2024-01-01");
    parameters_.Set("TRESIL_Metadata4", "four");
    parameters_.Set("TRESIL_Metadata6", "six, after an empty five: not sent");
    auto& p = Make(128, true);
    settings_.on = false;  // the content identifier forces `on`
    p.ApplySettings();
    EXPECT_EQ(fake().CallLog(), (Lines{
                                    "TresilWrap_CreateDornFileAudioEmbedder /instance /instance",
                                    "TresilWrap_SetReportPath /reports",
                                    "TresilWrap_GetChannelNameIDList",
                                    "TresilWrap_SetBitsPerSample 32",
                                    "TresilWrap_SetChannels 2",
                                    "TresilWrap_SetChannelName A",
                                    "TresilWrap_SetInputFileName in.wav",
                                    "TresilWrap_SetUniqueContentId content-1",
                                    "TresilWrap_SetChannelName A",
                                    "TresilWrap_SetFileDuration 90",
                                    "TresilWrap_SetFileOffset 12.5",
                                    "TresilWrap_AddMetadata 2024-01-01",
                                    "TresilWrap_AddMetadata four",
                                    "TresilWrap_Initialize",
                                }));
    EXPECT_EQ(Status(), tresil_status::Ready);

    // A stop tells the embedder the file was completed; a rebuild that it was not.
    fake().ClearCallLog();
    EXPECT_EQ(p.Terminate(), 0);
    const Lines stop = fake().CallLog();
    ASSERT_EQ(stop.size(), 3u);
    EXPECT_EQ(stop[0], "TresilWrap_SetReportStatus 1 1");
    EXPECT_EQ(stop[1], "TresilWrap_Finalize");
    // Only the start of the line is compared, because the text after the function name is not
    // fixed here.
    EXPECT_EQ(stop[2].rfind("TresilWrap_DestroyDornFileAudioEmbedder ", 0), 0u);

    // Terminate drops the link, so this call builds a new embedder although the settings are
    // unchanged.
    p.ApplySettings();
    ASSERT_EQ(Status(), tresil_status::Ready);
    fake().ClearCallLog();
    settings_.channelname = "B";
    p.ApplySettings();
    // The first status argument is 0 here and was 1 for Terminate. Only the first entry is
    // checked, as the calls of the new embedder follow in the same log.
    EXPECT_EQ(fake().CallLog().at(0), "TresilWrap_SetReportStatus 0 1");
}

TEST_F(ConfigTest, FileModeWithoutKeysSendsTheDefaultDurationAndOffset) {
    auto& p = Make(128, true);
    p.SetFileSeconds(-1);
    p.ApplySettings();
    const Lines log = fake().CallLog();
    // Skips the five calls common to both modes: create, channel list, bits per sample, channels
    // and channel name. With a report path there would be six.
    const Lines fileCalls(log.begin() + 5, log.end());
    EXPECT_EQ(fileCalls, (Lines{"TresilWrap_SetChannelName A", "TresilWrap_SetFileDuration 3600",
                                "TresilWrap_SetFileOffset 0", "TresilWrap_Initialize"}));
}

// With no duration key, the 75 seconds given by SetFileSeconds are used instead of the default
// 3600. The call count does not show the argument, so the log line confirms it.
TEST_F(ConfigTest, FileLengthGivesTheDurationWhenNoKeyDoes) {
    auto& p = Make(128, true);
    p.SetFileSeconds(75);
    p.ApplySettings();
    EXPECT_EQ(fake().CallCount("TresilWrap_SetFileDuration"), 1u);
    EXPECT_EQ(Containing(logs_.main->Take(), "Setting FileDuration: 75").size(), 1u);
}

// Text without a leading number and a number too large for 64 bits are both refused. Unlike a bad
// affinity, this still returns true: the link is built, ends in Configure and never reaches
// Initialize.
TEST_F(ConfigTest, AFileValueThatIsNoNumberIsRefusedAndTheEmbedderDoesNotStart) {
    struct Case {
        const char* key;
        const char* value;
        const char* warning;
    };
    const Case cases[] = {
        {"TRESIL_FileDuration", "abc", "SetFileDuration failed"},
        {"TRESIL_FileDuration", "99999999999999999999", "SetFileDuration failed"},
        {"TRESIL_FileOffset", "x1", "SetFileOffset failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
        // Both keys start out valid and the row then spoils one of them, so exactly one value is
        // bad and a key left over from the previous row cannot cause the failure.
        parameters_.Set("TRESIL_FileDuration", "10");
        parameters_.Set("TRESIL_FileOffset", "0");
        parameters_.Set(c.key, c.value);
        auto& p = Make(128, true);
        logs_.main->Take();
        EXPECT_TRUE(p.ApplySettings());
        EXPECT_EQ(Status(), tresil_status::Configure);
        EXPECT_EQ(fake().CallCount("TresilWrap_Initialize"), 0u);
        const auto lines = logs_.main->Take();
        EXPECT_EQ(Containing(lines, c.warning).size(), 1u);
        EXPECT_EQ(Containing(lines, "WM:Tresil can NOT start").size(), 1u);
    }
}

// The content identifier precedes the duration in the list, so a missing duration call shows that
// the remaining entries were abandoned.
TEST_F(ConfigTest, AFailingFileCallStopsTheList) {
    parameters_.Set("TRESIL_UniqueContentId", "c");
    fake().SetResult("TresilWrap_SetUniqueContentId", 31);
    auto& p = Make(128, true);
    p.ApplySettings();
    EXPECT_EQ(Status(), tresil_status::Configure);
    EXPECT_EQ(fake().CallCount("TresilWrap_SetFileDuration"), 0u);
    EXPECT_EQ(Containing(logs_.main->Take(), "SetUniqueContentId failed").size(), 1u);
}

// The unreadable duration would stop a file-mode start; in live mode the file keys have no effect
// and the status is Ready.
TEST_F(ConfigTest, LiveModeSendsNoFileValues) {
    parameters_.Set("TRESIL_UniqueContentId", "c");
    parameters_.Set("TRESIL_FileDuration", "abc");
    auto& p = Make(128);
    p.ApplySettings();
    EXPECT_EQ(Status(), tresil_status::Ready);
    EXPECT_EQ(fake().CallCount("TresilWrap_SetUniqueContentId"), 0u);
    EXPECT_EQ(fake().CallCount("TresilWrap_SetFileDuration"), 0u);
}

TEST_F(ConfigTest, EstimatedDelayFollowsTheModeAndTheLinkStatus) {
    struct Case {
        std::int32_t frames;
        bool fileMode;
        std::int32_t numerator, denominator;
    };
    // Read as seconds at 48000 frames per second, file mode is 2560 frames (4/75). Each live row
    // is 2560 plus one chunk plus 512 rounded up to whole chunks: for 240 that is 2560 + 240 + 720
    // = 3520, or 11/150; for 128 it is 2560 + 128 + 512 = 3200, or 1/15.
    const Case cases[] = {{240, false, 11, 150},  {240, true, 4, 75},    {8, false, 77, 1200},
                          {24, false, 389, 6000}, {256, false, 26, 375}, {128, false, 1, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        // The refusal hits the first Initialize only; the second one, for channel "B", succeeds.
        // One row thus passes through no link, a refused link and a ready link.
        fake().SetResult("TresilWrap_Initialize", 22, 1, true);
        auto& p = Make(c.frames, c.fileMode);
        EXPECT_EQ(p.GetEstimatedDelay(), framework::kNoDelay) << "not configured";
        p.ApplySettings();
        EXPECT_EQ(p.GetEstimatedDelay(), framework::kNoDelay) << "initialisation refused";
        settings_.channelname = "B";
        p.ApplySettings();
        ASSERT_EQ(Status(), tresil_status::Ready);
        EXPECT_EQ(p.GetEstimatedDelay(), framework::MakeDelay(c.numerator, c.denominator));
        fake().Reset();
        fake().SetChannelList({{"A", 1}, {"B", 2}});
    }
}

// Having nothing to stop counts as success. When Finalize fails, Terminate returns -1 but still
// drops the link and destroys the embedder, so no live embedder is left behind.
TEST_F(ConfigTest, TerminateWithoutALinkSucceedsAndAFailingFinalizeIsReported) {
    auto& p = Make(128);
    EXPECT_EQ(p.Terminate(), 0);
    p.ApplySettings();
    fake().SetResult("TresilWrap_Finalize", 6);
    EXPECT_EQ(p.Terminate(), -1);
    EXPECT_FALSE(p.ConfigurationCopy().link);
    EXPECT_EQ(fake().LiveEmbedders(), 0u);
}

// vu_ changes only when UpdateStatus writes it, so each forced state needs its own update. State 2
// shows as NotUsed without an error and keeps the current channel; state 1 shows as Off.
TEST_F(ConfigTest, ForcedStateShowsInTheNextStatus) {
    auto& p = Make(128);
    p.ApplySettings();
    p.UpdateStatus();
    EXPECT_EQ(vu_.status, tresil_status::Ready);
    p.ForcePluginState(2);
    p.UpdateStatus();
    EXPECT_EQ(vu_.status, tresil_status::NotUsed);
    EXPECT_FALSE(vu_.error);
    EXPECT_EQ(vu_.cur_channel, "A");
    p.ForcePluginState(1);
    p.UpdateStatus();
    EXPECT_EQ(vu_.status, tresil_status::Off);
}

// The shown identifier is taken from the event text: 55, not the 1 listed for "A". The channel
// names come out sorted with the repeated "B" merged, although its two entries have different
// identifiers.
TEST_F(ConfigTest, StatusShowsTheAnnouncedIdentifierAndTheSortedChannels) {
    fake().SetChannelList({{"B", 12}, {"A", 1}, {"B", 13}});
    auto& p = Make(128);
    settings_.channelname = "A";
    p.ApplySettings();
    ASSERT_EQ(fake().EmitEvent(0, 0, 0, "Start watermarking using ID 55"), 0);
    p.UpdateStatus();
    EXPECT_EQ(vu_.cur_id, 55);
    EXPECT_EQ(vu_.channels_name, (Lines{"A", "B"}));
    EXPECT_TRUE(vu_.showstatus);
}

TEST_F(ConfigTest, ReloadStateHandsTheConfigurationToTheNextChunk) {
    auto& p = Make(128);
    p.ApplySettings();
    Chunk(Constant(0.0f));
    ASSERT_EQ(p.AudioCopy().link, p.ConfigurationCopy().link);

    // A configuration copy changed behind the processor's back reaches the audio side only
    // through the pending hand-over.
    {
        // The lock ends with this block. If it were still held, the next chunk would skip the
        // hand-over for that reason and prove nothing about the pending mark.
        std::lock_guard<std::mutex> lock(p.Mutex());
        p.ConfigurationCopy().silentOnError = true;
    }
    Chunk(Constant(0.0f));
    EXPECT_FALSE(p.AudioCopy().silentOnError);
    // Marks the configuration as pending again without rebuilding anything, so the next chunk
    // copies the changed value.
    p.ReloadState();
    Chunk(Constant(0.0f));
    EXPECT_TRUE(p.AudioCopy().silentOnError);
}

TEST_F(ConfigTest, TheAudioSideSkipsTheHandOverWhileConfigurationHoldsTheMutex) {
    auto& p = Make(128);
    p.ApplySettings();
    {
        std::lock_guard<std::mutex> lock(p.Mutex());
        // The audio side must not wait here: the chunk runs inside the lock's scope, so waiting
        // for the mutex would never end. It goes on with its old copy, which has no link yet.
        Chunk(Constant(0.0f));
        EXPECT_FALSE(p.AudioCopy().link);
    }
    // The skipped hand-over stayed pending: the next chunk picks the link up without another
    // ApplySettings.
    Chunk(Constant(0.0f));
    EXPECT_TRUE(p.AudioCopy().link);
}

}  // namespace
