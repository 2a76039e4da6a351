// The processing library stand-in through its C interface alone: its record variants, its
// settings, an instance without plug-ins (the audio negated), the conversions, the update-thread
// hand-over, logging, the scripted answers, the instance's own JSON variables and its account.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "veldor_api.h"

namespace {

namespace fs = std::filesystem;
using veldor::testing::Api;
using veldor::testing::Client;
using veldor::testing::Library;
using veldor::testing::Params;

// The library's log records, collected from whichever thread sends them.
struct LogRecord {
    std::int32_t severity;
    std::string text;
    std::thread::id thread;
};
// Guards logRecords: CollectLog runs on threads of the library while a test takes the records on
// its own.
std::mutex logMutex;
std::vector<LogRecord> logRecords;
// The logger callback given to the library. It runs on the sender's thread, so the thread id
// stored here tells a test where a record came from. The text is copied into a std::string, so the
// record does not depend on the pointer once the callback has returned.
void CollectLog(std::int32_t severity, const char* text) {
    std::lock_guard<std::mutex> guard(logMutex);
    logRecords.push_back({severity, text, std::this_thread::get_id()});
}
// Hands out the records so far and leaves the list empty in one locked step, so no record is lost
// or returned twice. A call whose result is dropped serves to clear the list.
std::vector<LogRecord> TakeLog() {
    std::lock_guard<std::mutex> guard(logMutex);
    return std::exchange(logRecords, {});
}

// An instance without plug-ins.
VeldorInstance* Bare(const Api& api, Params& params, std::uint32_t frames, const std::string& folder = "") {
    // An empty text, not a missing parameter, is what asks for no plug-ins. It stays set in the
    // caller's Params, so further instances made from the same object have none either. The caller
    // owns the returned instance and has to end it.
    params.Set("VELDOR_PLUGINS", "");
    return api.InitProcess3("", "", "", "", folder.c_str(), params.get(), frames);
}

TEST(VeldorLibrary, ExportsEveryNameUnderItsPrefix) {
    const Api& api = Library();
// VELDOR_FUNCTIONS applies the macro to each name of its list. EXPECT rather than ASSERT lets one
// run report all unbound names, each by its text.
#define VELDOR_EXPECT_BOUND(name) EXPECT_NE(api.name, nullptr) << #name;
    VELDOR_FUNCTIONS(VELDOR_EXPECT_BOUND)
#undef VELDOR_EXPECT_BOUND
    ASSERT_NE(api.GetProcessInfo, nullptr);
    // The record has to agree with the library around it: the size matches the struct this test
    // was compiled with, and the version is the text GetVersion returns.
    const QuiralProcessInfo* info = api.GetProcessInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->StructSize, sizeof(QuiralProcessInfo));
    EXPECT_STREQ(info->Prefix, "veldor_");
    EXPECT_STREQ(info->VersionText, api.GetVersion());
    EXPECT_EQ(fs::path(VELDOR_LIBRARY_PATH).filename().string(),
              std::string("quiral.veldor.nx") + std::string(platform::kSharedLibrarySuffix));
}

TEST(VeldorLibrary, RecordVariants) {
    // Each flag ends the checks early: without the record function there is no record to look at,
    // and with a null record there is no prefix to compare.
    struct Case {
        const char* folder;
        bool hasRecordFunction;
        bool nullRecord;
        const char* prefix;  // null: a null prefix pointer
    };
    const Case cases[] = {
        {"without_QUIRAL_GetProcessInfo", false, false, nullptr},
        {"info_foreign_prefix", true, false, "absent_"},
        {"info_null_record", true, true, nullptr},
        {"info_null_prefix", true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // A fresh Api for each variant, so no function pointer of the variant before it can stand
        // in for a missing one.
        Api api;
        ASSERT_TRUE(
            api.Load(fs::path(VELDOR_VARIANTS_DIR) / c.folder /
                     (std::string("quiral.veldor.nx") + std::string(platform::kSharedLibrarySuffix))));
        EXPECT_NE(api.GetVersion, nullptr) << "the exports keep the prefix veldor_";
        // Fatal on a mismatch, since the call two lines below goes through this pointer.
        ASSERT_EQ(api.GetProcessInfo != nullptr, c.hasRecordFunction);
        if (!c.hasRecordFunction) continue;
        const QuiralProcessInfo* info = api.GetProcessInfo();
        ASSERT_EQ(info == nullptr, c.nullRecord);
        if (c.nullRecord) continue;
        if (c.prefix == nullptr) {
            EXPECT_EQ(info->Prefix, nullptr);
        } else {
            EXPECT_STREQ(info->Prefix, c.prefix);
            Api foreign;
            // Loads the same file again, now looking its names up under the prefix the record
            // claims. Load still succeeds when no name is found; the failure shows only as null
            // function pointers.
            ASSERT_TRUE(foreign.Load(
                fs::path(VELDOR_VARIANTS_DIR) / c.folder /
                    (std::string("quiral.veldor.nx") + std::string(platform::kSharedLibrarySuffix)),
                c.prefix));
            EXPECT_EQ(foreign.GetVersion, nullptr) << "no export carries that prefix";
        }
    }
}

// The settings are read at the first call into a copy of the library; the service refuses these.
TEST(VeldorLibrary, SettingsAtLoadOverrideTheFixedValues) {
    testing_support::TempFolder folder("quiral-veldor");
    // A file at another path is loaded as a module with its own globals. Its settings therefore
    // stay apart from those of Library(), which the end of the test checks. The folder is declared
    // before the Api object and so outlives it.
    const fs::path copy = folder.path() / fs::path(VELDOR_LIBRARY_PATH).filename();
    fs::copy_file(VELDOR_LIBRARY_PATH, copy);
    // Has to come before the first call through api, because the settings are read then. Each
    // value differs from the fixed one checked at the end, so an ignored setting would show.
    ASSERT_TRUE(platform::setEnvironment(
        VELDOR_STANDIN_SETTINGS_VARIABLE,
        std::string("sample_rate=44100;channels=1;inputs=2;outputs=3;chunk_frames=128")));
    Api api;
    ASSERT_TRUE(api.Load(copy));
    EXPECT_EQ(api.GetSampleRate(), 44100u);
    EXPECT_EQ(api.GetChannelCount(), 1u);
    EXPECT_EQ(api.GetAudioInputCount(), 2u);
    EXPECT_EQ(api.GetAudioOutputCount(), 3u);
    EXPECT_EQ(api.GetChunkSizeInFrames(), 128u);
    // nullopt takes the variable away again, as the environment belongs to the whole process. The
    // rate staying at 44100 shows that the library does not go back to the variable.
    ASSERT_TRUE(platform::setEnvironment(VELDOR_STANDIN_SETTINGS_VARIABLE, std::nullopt));
    EXPECT_EQ(api.GetSampleRate(), 44100u) << "read once";
    // A setting can still be changed after loading, but only through this call. An unknown name
    // and a value that is not a number are both answered with -1.
    EXPECT_EQ(api.VeldorStandin_Set("sample_rate", "48000"), 0);
    EXPECT_EQ(api.GetSampleRate(), 48000u);
    EXPECT_EQ(api.VeldorStandin_Set("no_such_setting", "1"), -1);
    EXPECT_EQ(api.VeldorStandin_Set("chunk_frames", "many"), -1);

    // Neither the environment nor the Set calls above reached the shared copy: it still has its
    // fixed values.
    const Api& standard = Library();
    EXPECT_EQ(standard.GetSampleRate(), 48000u);
    EXPECT_EQ(standard.GetChannelCount(), 2u);
    EXPECT_EQ(standard.GetAudioInputCount(), 1u);
    EXPECT_EQ(standard.GetAudioOutputCount(), 1u);
    EXPECT_EQ(standard.GetChunkSizeInFrames(), 64u);
}

TEST(VeldorLibrary, WithoutPlugInsTheAudioIsNegated) {
    const Api& api = Library();
    // Declared before the instance, here and in the tests below, so that the parameters are
    // destroyed after it.
    Params params(api);
    veldor::testing::Instance inst(api, Bare(api, params, 64));
    ASSERT_NE(inst.get(), nullptr);
    EXPECT_EQ(api.GetProcessChunkFrames(inst.get()), 64);
    EXPECT_EQ(api.GetEstimatedDelay(inst.get()), 0);
    float* in = api.GetBufferIn(inst.get());
    float* out = api.GetBufferOut(inst.get());
    ASSERT_NE(in, nullptr);
    // Both buffers start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(in) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 64, 0u);
    // 64 frames of 2 interleaved channels make 128 samples.
    for (int i = 0; i < 128; ++i)
        in[i] = 0.001f * float(i);
    // Null for both pointers selects the instance's own buffers, the ones fetched above.
    EXPECT_EQ(api.ProcessAudio(inst.get(), nullptr, nullptr), 0);
    // Exact comparison is right here, because negating a float changes only its sign and loses
    // nothing: sample 3 goes in as 0.001f * 3 and must come out as exactly -0.001f * 3.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[i], -0.001f * float(i)) << i;
    EXPECT_EQ(api.GetBufferIn(inst.get()), in) << "stable for the instance's life";

    // The caller's own buffers, interleaved and planar.
    std::vector<float> mine(128, 0.25f), result(128);
    EXPECT_EQ(api.ProcessAudio(inst.get(), mine.data(), result.data()), 0);
    EXPECT_EQ(result, std::vector<float>(128, -0.25f));
    // The two channels differ in value and sign, so swapped channels would be noticed: 0.5 must
    // become -0.5 on the left, and -0.125 must become 0.125 on the right.
    std::vector<float> left(64, 0.5f), right(64, -0.125f), outLeft(64), outRight(64);
    const float* planarIn[] = {left.data(), right.data()};
    float* planarOut[] = {outLeft.data(), outRight.data()};
    EXPECT_EQ(api.ProcessAudio_Planar(inst.get(), planarIn, planarOut), 0);
    EXPECT_EQ(outLeft, std::vector<float>(64, -0.5f));
    EXPECT_EQ(outRight, std::vector<float>(64, 0.125f));
    // A null instance is answered with -1 instead of being used.
    EXPECT_EQ(api.ProcessAudio(nullptr, nullptr, nullptr), -1);
}

TEST(VeldorLibrary, CreationFormsAndChunkSizes) {
    const Api& api = Library();
    std::vector<std::uint32_t> possible;
    // The list has no count; a zero marks its end.
    for (const std::uint32_t* n = api.GetPossibleChunkSizeInFrames(); *n != 0; ++n)
        possible.push_back(*n);
    EXPECT_EQ(possible, (std::vector<std::uint32_t>{8, 12, 16, 24, 32, 48, 64, 128, 240, 256}));
    Params params(api);
    params.Set("VELDOR_PLUGINS", "");
    // 100 is not in the list above, so no instance is made. The two calls after it show that
    // creation also needs parameters: the form that takes none and the form given null both return
    // null.
    EXPECT_EQ(api.InitProcess3("", "", "", "", "", params.get(), 100), nullptr);
    EXPECT_EQ(api.InitProcess("", "", "", "", ""), nullptr);
    EXPECT_EQ(api.InitProcess2("", "", "", "", "", nullptr), nullptr);
    // This form takes no frame count; the instance gets the library's standard chunk size, as the
    // check below shows.
    veldor::testing::Instance second(api, api.InitProcess2("", "", "", "", "", params.get()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(api.GetProcessChunkFrames(second.get()), std::int32_t(api.GetChunkSizeInFrames()));
    EXPECT_EQ(api.TerminateProcess(second.get()), 0);

    // A parameter set to an empty text and one never set are told apart: the first gives "", the
    // second null. A text that is returned has to go back through FreeParameterValue.
    char* value = api.GetParameter(params.get(), "VELDOR_PLUGINS");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    api.FreeParameterValue(value);
    EXPECT_EQ(api.GetParameter(params.get(), "never set"), nullptr);
}

TEST(VeldorLibrary, Conversions) {
    const Api& api = Library();
    // Full scale is 2^31: INT32_MIN becomes -1.0, 2^30 becomes 0.5 and -2^29 becomes -0.25. These
    // are powers of two, which a float holds exactly, so the checks need no tolerance.
    const std::int32_t ints[] = {0, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 29)};
    float floats[5];
    ASSERT_EQ(api.AudioConvertFrom(ints, floats, 5, VELDOR_FORMAT_INT32), 0);
    EXPECT_EQ(floats[0], 0.0f);
    EXPECT_EQ(floats[2], -1.0f);
    EXPECT_EQ(floats[3], 0.5f);
    EXPECT_EQ(floats[4], -0.25f);
    // Values beyond full scale are held at the limits instead of wrapping round: 1.5 gives
    // INT32_MAX and -2.0 gives INT32_MIN. Values inside it are scaled by 2^31, so 0.5 gives 2^30.
    const float loud[] = {1.5f, -2.0f, 0.5f, -0.25f, 0.0f};
    std::int32_t back[5];
    ASSERT_EQ(api.AudioConvertTo(loud, back, 5, VELDOR_FORMAT_INT32), 0);
    EXPECT_EQ(back[0], INT32_MAX) << "clipped";
    EXPECT_EQ(back[1], INT32_MIN);
    EXPECT_EQ(back[2], 1 << 30);
    EXPECT_EQ(back[3], -(1 << 29));
    // Format numbers that the conversion does not take are refused with -1, in both directions.
    EXPECT_EQ(api.AudioConvertFrom(ints, floats, 5, 4), -1);
    EXPECT_EQ(api.AudioConvertTo(loud, back, 5, 1), -1);

    // Mono is the mean of the two channels: (0.5 + 0.25) / 2 = 0.375 and (-1 + 1) / 2 = 0. The way
    // back writes each mono sample to both channels.
    const float stereo[] = {0.5f, 0.25f, -1.0f, 1.0f};
    float mono[2], wide[4];
    api.StereoToMono(stereo, mono, 2);
    EXPECT_EQ(mono[0], 0.375f);
    EXPECT_EQ(mono[1], 0.0f);
    api.MonoToStereo(mono, wide, 2);
    EXPECT_EQ(wide[0], 0.375f);
    EXPECT_EQ(wide[1], 0.375f);
    // The planar forms follow the same rule with one array per channel: (1 + 0) / 2 = 0.5 and (0 +
    // 0.5) / 2 = 0.25.
    const float left[] = {1.0f, 0.0f}, right[] = {0.0f, 0.5f};
    const float* channels[] = {left, right};
    api.StereoToMono_Planar(channels, mono, 2);
    EXPECT_EQ(mono[0], 0.5f);
    EXPECT_EQ(mono[1], 0.25f);
    float l[2], r[2];
    float* outChannels[] = {l, r};
    api.MonoToStereo_Planar(mono, outChannels, 2);
    EXPECT_EQ(l[1], 0.25f);
    EXPECT_EQ(r[1], 0.25f);
    // Converts and mixes in one call. The first frame holds 2^30 and 0, that is 0.5 and 0, with a
    // mean of 0.25. In the second frame both channels are at the negative limit, which gives -1.
    const std::int32_t live[] = {1 << 30, 0, INT32_MIN, INT32_MIN};
    ASSERT_EQ(api.AudioMonoFromLiveStereo(live, mono, 2, VELDOR_FORMAT_INT32), 0);
    EXPECT_EQ(mono[0], 0.25f);
    EXPECT_EQ(mono[1], -1.0f);
    std::int32_t liveOut[4];
    // 0.25 of full scale is 2^29, written to both channels of the first frame.
    ASSERT_EQ(api.AudioMonoToLiveStereo(mono, liveOut, 2, VELDOR_FORMAT_INT32), 0);
    EXPECT_EQ(liveOut[0], 1 << 29);
    EXPECT_EQ(liveOut[1], 1 << 29);

    // The converter objects: one call's frames of the given channels.
    VeldorConverter* converter = api.GetAudioConverter(VELDOR_FORMAT_INT32, 2, 2, 0, 7);
    ASSERT_NE(converter, nullptr);
    float converted[4];
    // The converter object works on raw bytes and takes no count here, as its sizes were fixed
    // when it was made. 2^30 becomes 0.5, and the last sample, INT32_MIN, becomes -1.
    api.AudioConverter_From(converter, reinterpret_cast<const std::uint8_t*>(live), converted);
    EXPECT_EQ(converted[0], 0.5f);
    EXPECT_EQ(converted[3], -1.0f);
    std::int32_t reconverted[4];
    api.AudioConverter_To(converter, converted, reinterpret_cast<std::uint8_t*>(reconverted));
    // The round trip gives back the same integers because 2^30, 0 and INT32_MIN all fit a float
    // without rounding.
    EXPECT_EQ(std::vector<std::int32_t>(reconverted, reconverted + 4),
              std::vector<std::int32_t>(live, live + 4));
    api.FreeAudioConverter(converter);
    // A format or channel arrangement that is not supported gives null rather than a converter.
    EXPECT_EQ(api.GetAudioConverter(4, 2, 2, 0, 0), nullptr);
    EXPECT_EQ(api.GetAudioConverter(VELDOR_FORMAT_INT32, 3, 2, 0, 0), nullptr);
}

TEST(VeldorLibrary, UpdateThreadHandOver) {
    const Api& api = Library();
    // The journal belongs to the library, which all tests share, so it is emptied first; the
    // searches below then see only the calls of this test.
    api.VeldorStandin_ClearJournal();
    {
        Params params(api);
        // A bare pointer instead of the Instance wrapper, so that the test makes the ExitProcess
        // call itself and can check its result.
        VeldorInstance* inst = Bare(api, params, 64);
        ASSERT_NE(inst, nullptr);
        // StartUpdateThread keeps its caller until StopUpdateThread is called, so it needs a
        // thread of its own. The lambda refers to inst, which must not change before the join.
        std::thread update([&] { api.StartUpdateThread(inst, 0); });
        EXPECT_EQ(api.WaitUpdateThreadReady(inst, 5000), 0);
        EXPECT_EQ(api.StopUpdateThread(inst), 0);
        update.join();  // StartUpdateThread returned after StopUpdateThread
        // Only after the join: until then the update thread may still be inside a call on this
        // instance.
        EXPECT_EQ(api.ExitProcess(inst), 0);
        char hex[32];
        // Writes the address as the journal does, in lower-case hex after 0x. The instance is
        // already gone, but only the value of the pointer is used here.
        std::snprintf(hex, sizeof hex, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(inst)));
        const std::string journal = api.JournalText();
        // The line break in the searched text makes the last argument match to its end, so 5000
        // would not be found in a longer number.
        EXPECT_NE(journal.find("StartUpdateThread " + std::string(hex) + " 0\n"), std::string::npos)
            << journal;
        EXPECT_NE(journal.find("WaitUpdateThreadReady " + std::string(hex) + " 5000\n"), std::string::npos)
            << journal;
    }
    {
        // A Stop before the Start is remembered: the Start returns at once.
        Params params(api);
        VeldorInstance* inst = Bare(api, params, 64);
        EXPECT_EQ(api.StopUpdateThread(inst), 0);
        // Called on the test's own thread: if the earlier Stop were forgotten, this call would not
        // return and the test would hang.
        EXPECT_EQ(api.StartUpdateThread(inst, 0), 0);
        EXPECT_EQ(api.ExitProcess(inst), 0);
    }
    {
        // Readiness that never comes: the wait gives up after its time-out.
        ASSERT_EQ(api.VeldorStandin_Set("ready_delay_ms", "-1"), 0);
        Params params(api);
        veldor::testing::Instance inst(api, Bare(api, params, 64));
        inst.StartUpdate();
        // Readiness is switched off, so the wait must end by itself after 20 ms and report -1
        // rather than 0.
        EXPECT_EQ(api.WaitUpdateThreadReady(inst.get(), 20), -1);
        // Ends the instance while the setting still holds. The setting is then put back, because
        // the library and its settings are shared with the other tests.
        inst.Close();
        ASSERT_EQ(api.VeldorStandin_Set("ready_delay_ms", "0"), 0);
    }
}

TEST(VeldorLibrary, LogRecordsReachTheCallback) {
    const Api& api = Library();
    api.SetLoggerCallback(&CollectLog);
    // Drops records left from before, so that the count below covers only the four sent here.
    TakeLog();
    const std::int32_t severities[] = {0, 10, -1, 11};
    api.VeldorStandin_SendLogs(severities, 4, "scripted");
    // Taken without waiting, so SendLogs must not return before the callback has run for each
    // record, even though another thread delivers them.
    std::vector<LogRecord> records = TakeLog();
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].severity, severities[i]);
        EXPECT_EQ(records[i].text, "scripted");
        EXPECT_NE(records[i].thread, std::this_thread::get_id()) << "sent from a thread of the library";
    }

    // The library's own records pass at the severity set: a refused chunk size is an ERROR (2).
    Params params(api);
    params.Set("VELDOR_PLUGINS", "");
    // A higher number is less severe, and the limit itself is included: at limit 1 a record of
    // severity 2 is dropped, at limit 2 it passes.
    api.SetLogSeverity(1);
    EXPECT_EQ(api.InitProcess3("", "", "", "", "", params.get(), 100), nullptr);
    EXPECT_TRUE(TakeLog().empty());
    api.SetLogSeverity(2);
    EXPECT_EQ(api.InitProcess3("", "", "", "", "", params.get(), 100), nullptr);
    records = TakeLog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, 2);
    // The severity and the callback hold for the whole library, so neither may stay behind for the
    // tests that follow.
    api.SetLogSeverity(4);
    api.SetLoggerCallback(nullptr);
}

TEST(VeldorLibrary, ScriptedAnswers) {
    const Api& api = Library();
    Params params(api);
    veldor::testing::Instance inst(api, Bare(api, params, 64));
    EXPECT_EQ(api.GetMetadataInfos(inst.get()), nullptr) << "none yet";
    ASSERT_EQ(api.SetMetadata(inst.get(), "title", "Song"), 0);
    // Reads the list up to its null end, copies the texts and gives the list back to the library.
    // A null list counts as empty, which hides the difference between the two; the check for "none
    // yet" above therefore calls the library directly.
    auto listed = [&] {
        std::vector<std::string> texts;
        char** list = api.GetMetadataInfos(inst.get());
        if (list == nullptr) return texts;
        for (char** p = list; *p != nullptr; ++p)
            texts.emplace_back(*p);
        api.FreeMetadataInfos(list);
        return texts;
    };
    // Keys and values follow each other in one flat list, so a sound list has an even number of
    // texts. The setting below makes it three, which a reader going in pairs has to cope with.
    EXPECT_EQ(listed(), (std::vector<std::string>{"title", "Song"}));
    ASSERT_EQ(api.VeldorStandin_Set("metadata_odd", "1"), 0);
    EXPECT_EQ(listed().size(), 3u) << "a key without value";
    ASSERT_EQ(api.VeldorStandin_Set("metadata_odd", "0"), 0);

    Client client(api, inst.get());
    ASSERT_EQ(api.VeldorStandin_Set("json_null", "1"), 0);
    // Any value other than 0 would do: the check shows that the call writes the flag even when its
    // answer is null.
    std::int32_t changed = 7;
    EXPECT_EQ(api.ProcessJson(client.get(), R"({"get":null})", &changed), nullptr);
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(api.VeldorStandin_Set("json_null", "0"), 0);
    EXPECT_NE(client.Json(R"({"get":null})"), "");
}

TEST(VeldorLibrary, InstanceVariables) {
    const Api& api = Library();
    Params params(api);
    veldor::testing::Instance inst(api, Bare(api, params, 64));
    Client client(api, inst.get());
    api.VeldorStandin_ClearJournal();

    // The processor-name command exactly as the service sends it.
    const std::string command = R"({ "set": { "processorname":"Studio \"A\" \\ 1"}})";
    int changed = 0;
    EXPECT_EQ(client.Json(command, &changed), R"({"OK":{"command":"set"}})");
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(client.Json(R"({"get":{"processorname":null}})"),
              R"({"get":{"processorname":"Studio \"A\" \\ 1"}})");
    EXPECT_NE(api.JournalText().find(R"(ProcessJson )"), std::string::npos);
    // The journal quotes the request and escapes it once more: each quote gains a backslash and
    // each backslash is doubled, so \"A\" in the request appears as \\\"A\\\".
    EXPECT_NE(api.JournalText().find(R"("{ \"set\": { \"processorname\":\"Studio \\\"A\\\" \\\\ 1\"}}")"),
              std::string::npos)
        << api.JournalText();

    // "change" answers what this client has not seen yet.
    const std::string poll = R"({"change":{"processorname":null,"settings":{"general":{"operate":null}},)"
                             R"("presetinfo":{"name":null}}})";
    // On the first poll nothing has been seen, so all three variables are answered with their
    // present values, including the initial true and the empty preset name.
    EXPECT_EQ(client.Json(poll), R"({"change":{"processorname":"Studio \"A\" \\ 1","settings":{"general":)"
                                 R"({"operate":true}},"presetinfo":{"name":""}}})");
    EXPECT_EQ(client.Json(poll), R"({"change":{}})");
    EXPECT_EQ(client.Json(R"({"set":{"settings":{"general":{"operate":false}}}})"),
              R"({"OK":{"command":"set"}})");
    // The client's own change is reported to it as well, and only that variable; the two that
    // stayed the same are left out.
    EXPECT_EQ(client.Json(poll), R"({"change":{"settings":{"general":{"operate":false}}}})");

    // Full bypass: the audio passes unchanged.
    float* in = api.GetBufferIn(inst.get());
    // With operate set to false above, 0.5 must come out as 0.5; without the bypass it would be
    // -0.5.
    for (int i = 0; i < 128; ++i)
        in[i] = 0.5f;
    api.ProcessAudio(inst.get(), nullptr, nullptr);
    EXPECT_EQ(api.GetBufferOut(inst.get())[5], 0.5f);

    struct Bad {
        std::string request;
        const char* answerStart;
    };
    // Only the start of each answer is compared. Where no command can be made out the answer names
    // _unknown_, which also covers arrays nested 300 deep. Where it can, the answer names the
    // command, as for an unknown variable, a number given for a text, or a command that does not
    // exist.
    const Bad bad[] = {
        {"not json", R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"})"},
        {"{}", R"({"ERROR":{"command":"_unknown_")"},
        {std::string(300, '[') + std::string(300, ']'), R"({"ERROR":{"command":"_unknown_")"},
        {R"({"set":{"nothing":1}})", R"({"ERROR":{"command":"set","message":"unknown variable nothing"})"},
        {R"({"set":{"processorname":5}})", R"({"ERROR":{"command":"set")"},
        {R"({"save":null})", R"({"ERROR":{"command":"save","message":"unknown command"})"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.request.substr(0, 40));
        // rfind from position 0 finds the text only at the very start. The request after << is
        // sent a second time only if the check fails, to show the whole answer.
        EXPECT_EQ(client.Json(b.request).rfind(b.answerStart, 0), 0u) << client.Json(b.request);
    }
}

TEST(VeldorLibrary, AccountIsKeptWithoutItsSecret) {
    const Api& api = Library();
    testing_support::TempFolder folder("quiral-veldor");
    const std::string instanceFolder = host::testing::Utf8(folder.path());
    const fs::path file = folder.path() / "auth.json";
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        Params params(api);
        veldor::testing::Instance inst(api, Bare(api, params, 64, instanceFolder));
        Client client(api, inst.get());
        EXPECT_EQ(client.Json(R"({"_auth":{"get":null}})"), R"({"_auth":{"get":{"account":false}}})");
        // Asking for the account does not create the file; setting one up does.
        EXPECT_FALSE(fs::exists(file));
        const std::string setup =
            R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"s3cr\"et"},)"
            R"("setup_is_admin":true,"unlogged_access":"v"}}})";
        EXPECT_EQ(client.Json(setup), R"({"OK":{"command":"_auth"}})");
        ASSERT_TRUE(fs::exists(file));
        // Searches for the part of the secret before its quote, so that escaping in the file could
        // not hide a match.
        EXPECT_EQ(read().find("s3cr"), std::string::npos) << "no secret in the file";
        const std::string info = client.Json(R"({"_auth":{"get":null}})");
        EXPECT_EQ(
            info,
            R"({"_auth":{"get":{"account":true,"user":"admin","is_admin":true,"unlogged_access":"v"}}})");
        // Setting up an account without a secret is refused.
        EXPECT_EQ(
            client.Json(R"({"_auth":{"init":{"setup_account":{"user":"admin"}}}})").rfind(R"({"ERROR":)", 0),
            0u);
    }
    {
        // The next instance of the folder finds the account; null removes it, the file stays.
        Params params(api);
        veldor::testing::Instance inst(api, Bare(api, params, 64, instanceFolder));
        Client client(api, inst.get());
        EXPECT_NE(client.Json(R"({"_auth":{"get":null}})").find(R"("account":true)"), std::string::npos);
        EXPECT_EQ(client.Json(R"({"_auth":{"init":{"setup_account":null}}})"),
                  R"({"OK":{"command":"_auth"}})");
        EXPECT_EQ(client.Json(R"({"_auth":{"get":null}})"), R"({"_auth":{"get":{"account":false}}})");
        EXPECT_TRUE(fs::exists(file));
    }
}

TEST(VeldorLibrary, TracingIsKeptAndJournaled) {
    const Api& api = Library();
    api.VeldorStandin_ClearJournal();
    Params params(api);
    // Bytes 0xA0 to 0xAF, all different, so a wrong byte order in the journal would show.
    std::uint8_t parent[16];
    for (int i = 0; i < 16; ++i)
        parent[i] = std::uint8_t(0xA0 + i);
    // Goes to the parameters and so has to come before creation, while the activity for a chunk is
    // set on the finished instance. The 0 is the handle that the journal line shows in front of
    // the id.
    api.SetInstanceTracing(params.get(), 0, parent);
    veldor::testing::Instance inst(api, Bare(api, params, 64));
    std::uint8_t chunk[16] = {};
    chunk[15] = 1;
    api.SetInstanceTracingProcessActivity(inst.get(), chunk);
    api.ProcessAudio(inst.get(), nullptr, nullptr);
    const std::string journal = api.JournalText();
    EXPECT_NE(journal.find(" 0 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("SetInstanceTracingProcessActivity 0x"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" 00000000000000000000000000000001\n"), std::string::npos) << journal;
}

}  // namespace
