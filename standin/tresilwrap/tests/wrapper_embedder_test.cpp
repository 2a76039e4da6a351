// The embedder object over the fake wrapper: fixed answers without library or handle, creation,
// the initialised state, forwarding of every call with its arguments and code, the callbacks.
#include "watermark/wrapper_embedder.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_fixture.h"

namespace {

using testing_support::FakeWrapperTest;
using testing_support::RecordingEmbedder;
using watermark::WrapperEmbedder;

// The name doubles as the key of the expected log lines further down, and prefixed with
// TresilWrap_ it is the wrapper function's name.
struct MethodCase {
    const char* name;
    std::function<REZUVEVA_Error(WrapperEmbedder&)> call;
};

// Every method that takes the handle, with harmless arguments.
std::vector<MethodCase> HandleMethods() {
    // Static, so that the lambdas can use the array without capturing it and it outlives this
    // function. The order of the list matters too: Initialize comes first and Finalize last,
    // because one test runs the whole list on a single object and Finalize is refused without a
    // successful Initialize.
    static const std::int32_t samples[4] = {1, 2, 3, 4};
    return {
        {"Initialize", [](WrapperEmbedder& e) { return e.Initialize(); }},
        {"SetBitsPerSample", [](WrapperEmbedder& e) { return e.SetBitsPerSample(32); }},
        {"SetChannels", [](WrapperEmbedder& e) { return e.SetChannels(2); }},
        {"GetChannelNameList",
         [](WrapperEmbedder& e) {
             // The out-parameters live only for the call. The tests look at the returned code, not
             // at the list.
             const char* const* names = nullptr;
             std::uint32_t count = 0;
             return e.GetChannelNameList(&names, &count, nullptr);
         }},
        {"GetChannelNameIDList",
         [](WrapperEmbedder& e) {
             const char* const* names = nullptr;
             const std::uint64_t* ids = nullptr;
             std::uint32_t count = 0;
             return e.GetChannelNameIDList(&names, &ids, &count);
         }},
        {"SetChannelName", [](WrapperEmbedder& e) { return e.SetChannelName("A"); }},
        {"AddAudioBuffer", [](WrapperEmbedder& e) { return e.AddAudioBuffer(samples, 16, 9); }},
        {"EnableRecord", [](WrapperEmbedder& e) { return e.EnableRecord(1, "/r", 2); }},
        {"ResynchronizeTimecode", [](WrapperEmbedder& e) { return e.ResynchronizeTimecode(); }},
        {"SetThreadCPUAffinity", [](WrapperEmbedder& e) { return e.SetThreadCPUAffinity(1, 3, 0); }},
        {"SetThreadPriority", [](WrapperEmbedder& e) { return e.SetThreadPriority(1, 15, 0); }},
        {"AddMetadata", [](WrapperEmbedder& e) { return e.AddMetadata("m"); }},
        {"SetFileOffset", [](WrapperEmbedder& e) { return e.SetFileOffset(12.5); }},
        {"SetUniqueContentId", [](WrapperEmbedder& e) { return e.SetUniqueContentId("cid"); }},
        {"SetMetadataFilePath",
         [](WrapperEmbedder& e) { return e.SetMetadataFilePath("/m.xml", 1, nullptr); }},
        {"SetFileDuration", [](WrapperEmbedder& e) { return e.SetFileDuration(3600); }},
        {"SetReportPath", [](WrapperEmbedder& e) { return e.SetReportPath("/reports"); }},
        {"SetInputFileName", [](WrapperEmbedder& e) { return e.SetInputFileName("in.wav"); }},
        {"SetReportStatus", [](WrapperEmbedder& e) { return e.SetReportStatus(1, 0); }},
        {"SendReport", [](WrapperEmbedder& e) { return e.SendReport("r", 7); }},
        {"Finalize",
         [](WrapperEmbedder& e) {
             const char* report = nullptr;
             return e.Finalize(&report);
         }},
    };
}

TEST(WrapperEmbedderUnbound, AnswersTheFixedCodesWithoutCallingAnything) {
    watermark::WrapperSlot never;
    RecordingEmbedder e(never);
    // Without a library, creating and destroying answer 1, while the methods that need a handle
    // answer 2. The next test shows Destroy changing to 2 once a library is bound but no handle
    // exists.
    EXPECT_EQ(e.CreateLiveEmbedder("/a", "/a"), 1);
    EXPECT_EQ(e.CreateFileEmbedder("/a", "/a"), 1);
    EXPECT_EQ(e.Destroy(), 1);
    for (const MethodCase& m : HandleMethods())
        EXPECT_EQ(m.call(e), 2) << m.name;
    EXPECT_FALSE(e.HasHandle());
    EXPECT_FALSE(e.IsInitialised());
}

TEST_F(FakeWrapperTest, WithoutAHandleNothingReachesTheWrapper) {
    RecordingEmbedder e(slot_);
    for (const MethodCase& m : HandleMethods())
        EXPECT_EQ(m.call(e), 2) << m.name;
    EXPECT_EQ(e.Destroy(), 2);
    // The 2 comes from the object itself: a missing handle is noticed before any wrapper function
    // is called.
    EXPECT_TRUE(fake().CallLog().empty());
}

TEST_F(FakeWrapperTest, CreationKeepsTheHandleAndItsKindChoosesTheDestroyFunction) {
    struct Case {
        bool live;
        const char* create;
        const char* destroy;
    };
    const Case cases[] = {
        {true, "TresilWrap_CreateDornLiveAudioEmbedder /inst /inst",
         "TresilWrap_DestroyDornLiveAudioEmbedder"},
        {false, "TresilWrap_CreateDornFileAudioEmbedder /inst /inst",
         "TresilWrap_DestroyDornFileAudioEmbedder"},
    };
    for (const Case& c : cases) {
        // The fake is shared by both cases, so its log is emptied to let the count of two calls
        // below hold for each of them.
        fake().ClearCallLog();
        RecordingEmbedder e(slot_);
        ASSERT_EQ(c.live ? e.CreateLiveEmbedder("/inst", "/inst") : e.CreateFileEmbedder("/inst", "/inst"),
                  0);
        // Creation stores both the handle and its kind. Destroy later picks the live or the file
        // function by that kind, so the two must be set together.
        EXPECT_TRUE(e.HasHandle());
        EXPECT_EQ(e.IsLive(), c.live);
        EXPECT_EQ(fake().LiveEmbedders(), 1u);
        EXPECT_EQ(e.Destroy(), 0);
        EXPECT_FALSE(e.HasHandle());
        EXPECT_TRUE(e.IsClosing());
        EXPECT_EQ(fake().LiveEmbedders(), 0u);
        const auto log = fake().CallLog();
        // Exactly one creation and one destruction: neither step calls another wrapper function on
        // the side.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], c.create);
        // rfind with position 0 tests for a prefix, so whatever the fake logs after the function's
        // name is ignored.
        EXPECT_EQ(log[1].rfind(c.destroy, 0), 0u) << log[1];
        // Destroy gives up the handle, so a repeated call answers 2 instead of destroying the
        // embedder twice.
        EXPECT_EQ(e.Destroy(), 2) << "the handle is gone";
    }
}

TEST_F(FakeWrapperTest, FailedCreationLeavesTheObjectEmpty) {
    // The code 11 has to come back from CreateLiveEmbedder unchanged, and the object must then
    // behave as if creation had never been tried: no handle, and 2 from Initialize.
    fake().SetResult("TresilWrap_CreateDornLiveAudioEmbedder", 11);
    RecordingEmbedder e(slot_);
    EXPECT_EQ(e.CreateLiveEmbedder("/a", "/b"), 11);
    EXPECT_FALSE(e.HasHandle());
    EXPECT_EQ(e.Initialize(), 2);
    EXPECT_EQ(fake().LiveEmbedders(), 0u);
}

TEST_F(FakeWrapperTest, FinalizeNeedsASuccessfulInitialize) {
    // Only the first Initialize fails, so the same object can go through the refused state and
    // then the successful one.
    fake().SetResult("TresilWrap_Initialize", 22, 1, /*once=*/true);
    RecordingEmbedder e(slot_);
    ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
    EXPECT_EQ(e.Initialize(), 22);
    EXPECT_FALSE(e.IsInitialised());
    const char* report = nullptr;
    // 21 is the object's own answer. The call count of 0 below proves that the wrapper was not
    // asked.
    EXPECT_EQ(e.Finalize(&report), 21);
    EXPECT_EQ(fake().CallCount("TresilWrap_Finalize"), 0u);
    EXPECT_FALSE(e.IsClosing()) << "nothing was closed";

    EXPECT_EQ(e.Initialize(), 0);
    EXPECT_TRUE(e.IsInitialised());
    EXPECT_EQ(e.Finalize(&report), 0);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(std::string(report).rfind("fake report", 0), 0u);
    // Finalize ends the initialised state but leaves the handle, so the embedder still has to be
    // destroyed. A second Finalize is refused with 21 and the wrapper's count stays at 1.
    EXPECT_FALSE(e.IsInitialised());
    EXPECT_TRUE(e.HasHandle());
    EXPECT_EQ(e.Finalize(&report), 21);
    EXPECT_EQ(fake().CallCount("TresilWrap_Finalize"), 1u);
}

TEST_F(FakeWrapperTest, CallsPassTheirArgumentsAndReturnTheWrapperCodeUnchanged) {
    RecordingEmbedder e(slot_);
    ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
    struct Case {
        const char* method;
        const char* line;
    };
    // Same order as HandleMethods. The loop compares the names row by row, so a method added to
    // one list alone stops the test instead of shifting all later expectations.
    const Case lines[] = {
        {"Initialize", "TresilWrap_Initialize"},
        {"SetBitsPerSample", "TresilWrap_SetBitsPerSample 32"},
        {"SetChannels", "TresilWrap_SetChannels 2"},
        {"GetChannelNameList", "TresilWrap_GetChannelNameList"},
        {"GetChannelNameIDList", "TresilWrap_GetChannelNameIDList"},
        {"SetChannelName", "TresilWrap_SetChannelName A"},
        {"AddAudioBuffer", "TresilWrap_AddAudioBuffer 16 9"},
        {"EnableRecord", "TresilWrap_EnableRecord 1 /r 2"},
        {"ResynchronizeTimecode", "TresilWrap_ResynchronizeTimecode"},
        {"SetThreadCPUAffinity", "TresilWrap_SetThreadCPUAffinity 1 3 0"},
        {"SetThreadPriority", "TresilWrap_SetThreadPriority 1 15 0"},
        {"AddMetadata", "TresilWrap_AddMetadata m"},
        {"SetFileOffset", "TresilWrap_SetFileOffset 12.5"},
        {"SetUniqueContentId", "TresilWrap_SetUniqueContentId cid"},
        {"SetMetadataFilePath", "TresilWrap_SetMetadataFilePath /m.xml 1"},
        {"SetFileDuration", "TresilWrap_SetFileDuration 3600"},
        {"SetReportPath", "TresilWrap_SetReportPath /reports"},
        {"SetInputFileName", "TresilWrap_SetInputFileName in.wav"},
        {"SetReportStatus", "TresilWrap_SetReportStatus 1 0"},
        {"SendReport", "TresilWrap_SendReport r 7"},
        {"Finalize", "TresilWrap_Finalize"},
    };
    const auto methods = HandleMethods();
    // Has to hold before the loop, which indexes `lines` with the positions of `methods`.
    ASSERT_EQ(methods.size(), std::size(lines));
    fake().ClearCallLog();
    for (std::size_t i = 0; i < methods.size(); ++i) {
        ASSERT_STREQ(methods[i].name, lines[i].method);
        EXPECT_EQ(methods[i].call(e), 0) << methods[i].name;
        const auto log = fake().CallLog();
        // The log is not emptied between the calls, so a size of i + 1 means that each method made
        // exactly one wrapper call.
        ASSERT_EQ(log.size(), i + 1);
        EXPECT_EQ(log.back(), lines[i].line);
    }

    // A second object, initialised so that Finalize reaches the wrapper: every code comes back.
    RecordingEmbedder coded(slot_);
    ASSERT_EQ(coded.CreateLiveEmbedder("/a", "/a"), 0);
    ASSERT_EQ(coded.Initialize(), 0);
    // Starts at 1 to leave out Initialize: it has already succeeded on this object, and making it
    // fail would keep the last entry, Finalize, from reaching the wrapper.
    for (std::size_t i = 1; i < methods.size(); ++i) {
        const std::string function = std::string("TresilWrap_") + lines[i].method;
        // A different code for each method, 41 for SetBitsPerSample up to 60 for Finalize, so an
        // answer taken from the wrong function would be noticed.
        const std::int32_t code = 40 + static_cast<std::int32_t>(i);
        // The forced code is tied to the next call of the function. The first loop has already
        // called each of these once, so that is call number 2, and it applies to that call only.
        fake().SetResult(function.c_str(), code, fake().CallCount(function.c_str()) + 1, true);
        EXPECT_EQ(methods[i].call(coded), code) << function;
    }
}

TEST_F(FakeWrapperTest, EventsAndAudioReachTheObjectThroughTheTrampolines) {
    RecordingEmbedder e(slot_);
    // The event is raised from inside Initialize, so the callback has to find its way to the
    // object while a call on that object is still running.
    fake().ScriptEvent("TresilWrap_Initialize", TRESILWRAP_EVENT_WARNING, 5,
                       "Start watermarking using ID 55");
    // The fake adds 3 to every sample it returns: 10, -10, 20, -20 come back as 13, -7, 23, -17.
    // That tells processed audio from an echo of the input buffer.
    fake().SetSampleOffset(3);
    ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
    ASSERT_EQ(e.Initialize(), 0);
    const std::int32_t samples[4] = {10, -10, 20, -20};
    {
        // The guard must be admitted before audio is handed over, and its scope ends before the
        // results are examined.
        WrapperEmbedder::AudioCall call(e);
        ASSERT_TRUE(call.admitted());
        ASSERT_EQ(e.AddAudioBuffer(samples, sizeof samples, 77), 0);
    }
    EXPECT_EQ(e.Events(), (std::vector<RecordingEmbedder::Event>{{1, 5, "Start watermarking using ID 55"}}));
    EXPECT_EQ(e.AudioReceived(), (std::vector<RecordingEmbedder::Audio>{{{13, -7, 23, -17}, 77}}));
}

// An object that relies on the base destructor to destroy its embedder.
class BaseDestroyed final : public WrapperEmbedder {
  public:
    using WrapperEmbedder::WrapperEmbedder;
    // The test below scripts a single event, on the destroy function. By the time the base
    // destructor makes that call this class's part of the object is gone, so the event has to be
    // dropped before it is dispatched.
    void OnEvent(const TresilWrapEvent&) override { ADD_FAILURE() << "event after destruction began"; }
    void OnAudio(const std::int32_t*, std::uint32_t, std::uint64_t) override {}
};

TEST_F(FakeWrapperTest, DestructionReleasesTheEmbedderAndDropsItsLastCallbacks) {
    {
        // Held by pointer in a block of its own, so that the destructor runs at the closing brace
        // and its effect on the fake can be checked afterwards.
        auto e = std::make_unique<BaseDestroyed>(slot_);
        ASSERT_EQ(e->CreateFileEmbedder("/a", "/a"), 0);
        fake().ScriptEvent("TresilWrap_DestroyDornFileAudioEmbedder", 0, 0,
                           "Embedder uninitialization finished");
        EXPECT_EQ(fake().LiveEmbedders(), 1u);
    }
    EXPECT_EQ(fake().LiveEmbedders(), 0u);
    // One call, and to the file variant: the base destructor uses the kind stored at creation,
    // just as Destroy does.
    EXPECT_EQ(fake().CallCount("TresilWrap_DestroyDornFileAudioEmbedder"), 1u);
}

}  // namespace
