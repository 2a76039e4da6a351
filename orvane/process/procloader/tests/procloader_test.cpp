// Loading the processing library stand-in, its variants and the watermark plug-in through the
// binding; its parameters, buses, converters, logger and preset-manager callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dynlib/dynlib.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "procloader/procloader.h"
#include "standin.h"
#include "temp_folder.h"
#include "winregistry/winregistry.h"

namespace procloader {
namespace {

using testing::LoadStandin;
using testing::StandinConfig;
using testing::VariantStem;

// Held as a std::string so that it can be joined to string literals with +.
const std::string kSuffix(platform::kSharedLibrarySuffix);

// Keeps each record in arrival order for later comparison. Log can be called from a thread of the
// library, so the mutex guards the vector, and the text is copied because a string_view does not
// own its characters.
struct RecordingLogger final : Logger {
    void Log(LogSeverity severity, std::string_view text) override {
        std::lock_guard guard(mutex);
        records.emplace_back(severity, std::string(text));
    }
    std::mutex mutex;
    std::vector<std::pair<LogSeverity, std::string>> records;
};

// Before any registration the library's records go nowhere; afterwards every library's records
// reach the last logger registered, at their own severities, from the library's thread.
TEST(ProcLoader, LogRecordsReachTheRegisteredLogger) {
    // This must run before the registrations below, and no earlier test in the same process may
    // have registered a logger, or the record would have a receiver.
    go_log(2, "dropped");  // nothing registered yet: must not crash, nothing to receive it

    testing::Loaded veldor = LoadStandin();
    ASSERT_TRUE(veldor.process);
    auto first = std::make_shared<RecordingLogger>();
    auto second = std::make_shared<RecordingLogger>();
    veldor.process->RegisterLogger(first);
    // The second registration replaces the first instead of adding to it, which is why `first`
    // must stay empty below.
    veldor.process->RegisterLogger(second);
    // The three severities must come out as the same numbers and in the same order, so the binding
    // may neither clamp them nor map them to a set of its own.
    const std::int32_t severities[] = {2, 5, 9};
    veldor.control->SendLogs(severities, 3, "record ü");
    EXPECT_TRUE(first->records.empty());
    const std::vector<std::pair<LogSeverity, std::string>> expected = {
        {2, "record ü"}, {5, "record ü"}, {9, "record ü"}};
    EXPECT_EQ(second->records, expected);
}

TEST(ProcLoader, EntriesNameTheirFileWithThePlatformsSuffix) {
    struct Case {
        std::string library;
        std::string name;
    };
    // The folder part is dropped and the suffix is added to what remains. Dots belong to the name:
    // "/abs/quiral.z5.orvane" gives "quiral.z5.orvane" plus the suffix, so ".orvane" must not be
    // replaced as if it were an extension.
    const Case cases[] = {{"quiral.veldor.nx", "quiral.veldor.nx" + kSuffix},
                          {"some/folder/quiral.tresil", "quiral.tresil" + kSuffix},
                          {"/abs/quiral.z5.orvane", "quiral.z5.orvane" + kSuffix}};
    for (const Case& c : cases) {
        // Both kinds of entry get the same library text, so a change to the naming rule in one of
        // them alone fails here.
        const Config entry{"n", c.library, "p_", "s"};
        const PluginConfig plugin{"n", c.library, "s"};
        EXPECT_EQ(entry.GetLibraryName(), c.name) << c.library;
        EXPECT_EQ(plugin.GetLibraryName(), c.name) << c.library;
    }
}

// The file is tried in the program's folder, and at its own path when that is absolute; a file
// that is there but does not load is reported once with the loader's reason.
TEST(ProcLoader, CandidatesAndTheirErrors) {
    testing_support::TempFolder folder("quiral-procloader");
    const std::string broken = platform::utf8FromPath(folder.path() / "broken");
    // The file has the name the loader will look for, suffix included, but its content is plain
    // text. That gives the case where the file is found and the system's loader refuses it.
    std::ofstream(platform::pathFromUtf8(broken + kSuffix)) << "not a library";
    // No file is created under this path, so the absolute candidate fails as not found, unlike
    // `broken`.
    const std::string absentAbsolute = platform::utf8FromPath(folder.path() / "absent");

    struct Case {
        std::string library;
        std::string error;  // the whole text, or its beginning when `prefixOnly`
        bool prefixOnly = false;
    };
    // The error repeats the library as it was configured, with the suffix added: a bare name stays
    // bare and an absolute path stays whole. The third text goes on with the system loader's own
    // reason, which differs between platforms, so only its beginning is compared.
    const Case cases[] = {
        {"no.such.library", "dynamic library not found: no.such.library" + kSuffix},
        {absentAbsolute, "dynamic library not found: " + absentAbsolute + kSuffix},
        {broken, "dynamic library can not be loaded: " + broken + kSuffix, true},
    };
    for (const Case& c : cases) {
        Result<std::shared_ptr<Process>> loaded = Load(StandinConfig(c.library));
        ASSERT_FALSE(loaded) << c.library;
        if (c.prefixOnly) {
            // rfind with position 0 can match at the start alone, so a result of 0 means that the
            // text begins with the expected part.
            EXPECT_EQ(loaded.error().text().rfind(c.error, 0), 0u) << loaded.error().text();
            // The program's folder joined with an absolute file is that file: noted once.
            EXPECT_EQ(loaded.error().text().find("; "), std::string::npos) << loaded.error().text();
        } else {
            EXPECT_EQ(loaded.error().text(), c.error);
        }
    }

    // The stand-in's copy beside the test program is found by its bare name.
    Result<std::shared_ptr<Process>> beside = Load(StandinConfig("quiral.veldor.nx"));
    ASSERT_TRUE(beside) << beside.error().text();
    // The expected path is built from the folder of the running program, so the test does not
    // depend on the current directory.
    const std::string program = dynlib::getThisLibraryPath();
    EXPECT_EQ(beside.value()->GetLibraryPath(),
              platform::utf8FromPath(platform::pathFromUtf8(program).parent_path() /
                                     ("quiral.veldor.nx" + kSuffix)));
}

// Only the display name of a processing library's entry is stored, as "Process"; a plug-in's
// entry keeps its name and its file.
TEST(ProcLoader, EntriesKeepTheirStorageTags) {
    testing_support::TempFolder root("quiral-procloader-registry");
    // The setting may be absent, and the optional keeps that state apart from a set value for the
    // restore at the end.
    const std::optional<std::string> savedRoot = platform::getEnvironment(platform::systemRootSetting);
#ifndef _WIN32
    // Outside Windows the root is moved to the temporary folder before any registry call, so the
    // keys below are written under it.
    ASSERT_TRUE(platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(root.path())));
#endif
    // The process id in the key keeps test runs going on at the same time from touching each
    // other's entries under the current user.
    const std::u16string path = u"Software\\QuiralTests\\procloader-" +
                                platform::utf8ToUtf16(std::to_string(platform::currentProcessId()));
    const platform::RegistryKey user = platform::RegistryKey::root(platform::RegistryRoot::kCurrentUser);

    // Save returns an Error, which is true on failure, so ASSERT_FALSE demands that the entry was
    // written.
    ASSERT_FALSE(winregistry::Save(user, path + u"\\process",
                                   Config{"Veldor.NX", "quiral.veldor.nx", "veldor_", "v"}));
    ASSERT_FALSE(
        winregistry::Save(user, path + u"\\plugin", PluginConfig{"TRESIL.NX", "quiral.tresil", "t"}));
    struct Case {
        std::u16string key;
        std::u16string value;
        bool stored;
    };
    // Each row asks whether one value exists under one key. For the process entry the value is
    // called "Process" and "Name" must be absent, while the plug-in entry does use "Name".
    // Changing a stored value's name would leave existing entries unread.
    const Case cases[] = {{u"process", u"Process", true},    {u"process", u"Name", false},
                          {u"process", u"Library", false},   {u"process", u"Prefix", false},
                          {u"process", u"Shortname", false}, {u"plugin", u"Name", true},
                          {u"plugin", u"Library", true},     {u"plugin", u"Shortname", false}};
    for (const Case& c : cases) {
        const auto key = user.open(path + u"\\" + c.key, platform::registry_access::kRead);
        ASSERT_TRUE(key);
        EXPECT_EQ(bool(key.value.queryValue(c.value)), c.stored)
            << platform::utf16ToUtf8(c.key + u" " + c.value);
    }
    // Loading finds the display name alone, so Library keeps what a fresh Config has and the file
    // name saved above does not come back.
    Config back;
    ASSERT_FALSE(winregistry::Load(user, path + u"\\process", &back));
    EXPECT_EQ(back.Name, "Veldor.NX");
    EXPECT_EQ(back.Library, "");

    user.deleteTree(path);
    // The parent key is shared with other runs, which may still have their own keys below it, so
    // the result of this deletion is not checked.
    user.deleteKey(u"Software\\QuiralTests");  // when no other is left
    // The root is restored after the deletions, because they have to act on the same root the keys
    // were written under.
    platform::setEnvironment(platform::systemRootSetting, savedRoot);
}

TEST(ProcLoader, TheWholeLibraryAnswersItsValues) {
    testing::Loaded veldor = LoadStandin();
    ASSERT_TRUE(veldor.process);
    Process& p = *veldor.process;
    EXPECT_EQ(p.GetName(), "Veldor.NX");
    EXPECT_EQ(p.GetVersion(), "1.0.0-standin");
    // Compared as paths: the folder is joined with the platform's separator.
    EXPECT_EQ(platform::pathFromUtf8(p.GetLibraryPath()),
              platform::pathFromUtf8(testing::StandinStem() + kSuffix));
    EXPECT_EQ(p.GetChunkSizeInFrames(), 64u);
    EXPECT_EQ(p.GetChannelCount(), 2u);
    EXPECT_EQ(p.GetAudioInputCount(), 1u);
    EXPECT_EQ(p.GetAudioOutputCount(), 1u);
    EXPECT_EQ(p.GetSampleRate(), 48000u);
    // The current chunk size, 64, is itself one of the sizes listed.
    EXPECT_EQ(p.GetPossibleChunkSizeInFrames(),
              (std::vector<std::uint32_t>{8, 12, 16, 24, 32, 48, 64, 128, 240, 256}));
    EXPECT_TRUE(p.HasWebServer());
    // The function pointers have different types, so each is cast to const void* to fit in one
    // list and be tested for null in one loop.
    for (const void* native : {reinterpret_cast<const void*>(p.GetAudioConvertFrom_Native()),
                               reinterpret_cast<const void*>(p.GetAudioConvertTo_Native()),
                               reinterpret_cast<const void*>(p.GetStereoToMono_Native()),
                               reinterpret_cast<const void*>(p.GetMonoToStereo_Native()),
                               reinterpret_cast<const void*>(p.GetStereoToMono_Planar_Native()),
                               reinterpret_cast<const void*>(p.GetMonoToStereo_Planar_Native()),
                               reinterpret_cast<const void*>(p.GetAudioMonoFromLiveStereo_Native()),
                               reinterpret_cast<const void*>(p.GetAudioMonoToLiveStereo_Native()),
                               reinterpret_cast<const void*>(p.GetProcessAudio_Native()),
                               reinterpret_cast<const void*>(p.GetProcessAudio_Planar_Native())})
        EXPECT_NE(native, nullptr);
    // Two mono frames become four interleaved samples. Index 3 is frame 1, channel 1 (1 * 2 + 1),
    // so it must hold the second mono sample, -0.5.
    float mono[2] = {0.25f, -0.5f};
    float stereo[4] = {};
    p.GetMonoToStereo_Native()(mono, stereo, 2);
    EXPECT_EQ(stereo[3], -0.5f);

    // Close forgets the module; what was bound keeps working.
    p.Close();
    EXPECT_EQ(p.GetVersion(), "1.0.0-standin");
}

// A required name missing in any group refuses the library with the lookup error of the first
// one; a missing optional name ends its sub-group quietly.
TEST(ProcLoader, VariantsLackingNamesAndGroups) {
    struct Case {
        std::string variant;
        std::string missing;  // the symbol the error names; "" when the variant loads
    };
    // A variant is named after the function or the group it lacks. Names are looked up in a fixed
    // order and the first failure is reported, so lacking all of g1 gives the same error as
    // lacking GetVersion alone, and lacking g3 names StereoToMono_Planar. Reordering the lookups
    // changes these expectations.
    const Case cases[] = {
        {"without_GetVersion", "veldor_GetVersion"},
        {"without_g1", "veldor_GetVersion"},
        {"without_MonoToStereo_Planar", "veldor_MonoToStereo_Planar"},
        {"without_g3", "veldor_StereoToMono_Planar"},
        {"without_AudioMonoToLiveStereo", "veldor_AudioMonoToLiveStereo"},
        {"without_GetPossibleChunkSizeInFrames", ""},
        {"without_Webserver_tcp", ""},
        {"without_Webserver_Stop", ""},
        {"without_Webserver_Status", ""},
        {"without_g2", ""},
        {"without_InitProcess3", ""},
        {"without_NewBus", ""},
        {"without_AudioConverter_To", ""},
        {"without_g4", ""},
        {"without_g5", ""},
        {"without_g6", ""},
        {"without_g7", ""},
        {"without_g8", ""},
        {"without_converter", ""},
        {"without_QUIRAL_GetProcessInfo", ""},
    };
    for (const Case& c : cases) {
        Result<std::shared_ptr<Process>> loaded = Load(StandinConfig(VariantStem(c.variant)));
        // For variants that must load there is no error text to examine, so the loop goes on to
        // the next row.
        if (c.missing.empty()) {
            EXPECT_TRUE(loaded) << c.variant << ": " << loaded.error().text();
            continue;
        }
        ASSERT_FALSE(loaded) << c.variant;
        const std::string& text = loaded.error().text();
        EXPECT_EQ(text.rfind("missing function in dynamic library: symbol not found: ", 0), 0u) << text;
        // The symbol is searched for anywhere after the fixed beginning, as the wording around it
        // may come from the platform.
        EXPECT_NE(text.find(c.missing), std::string::npos) << text;
    }
}

TEST(ProcLoader, OptionalSubGroupsEndAtTheirFirstMissingName) {
    testing::Loaded full = LoadStandin();
    ASSERT_TRUE(full.process);

    // Without its list, the chunk size alone.
    Result<std::shared_ptr<Process>> noList =
        Load(StandinConfig(VariantStem("without_GetPossibleChunkSizeInFrames")));
    ASSERT_TRUE(noList);
    // When the library cannot list its sizes, the answer is built from GetChunkSizeInFrames, so
    // callers still get one usable value, 64.
    EXPECT_EQ(noList.value()->GetPossibleChunkSizeInFrames(), std::vector<std::uint32_t>{64});

    // Webserver_Stop missing: Webserver stays bound, the names after it do not.
    Result<std::shared_ptr<Process>> noStop = Load(StandinConfig(VariantStem("without_Webserver_Stop")));
    ASSERT_TRUE(noStop);
    EXPECT_TRUE(noStop.value()->HasWebServer());
    Result<std::shared_ptr<Parameters>> params = noStop.value()->NewParameters();
    ASSERT_TRUE(params);
    // HasWebServer is true for this variant, yet the call is refused, because starting a server
    // also needs names that come after the missing one. A caller must therefore check the error as
    // well as HasWebServer.
    EXPECT_TRUE(noStop.value()->Webserver(0, 0, "", 0, *params.value()).error().is(kMissingFunctionText));
    Result<std::shared_ptr<Process>> noServers = Load(StandinConfig(VariantStem("without_g2")));
    ASSERT_TRUE(noServers);
    EXPECT_FALSE(noServers.value()->HasWebServer());

    // NewBus missing: FreeBus and SetInstanceBus, though exported, are not bound.
    testing::Loaded noBus = LoadStandin(VariantStem("without_NewBus"));
    ASSERT_TRUE(noBus.process);
    EXPECT_EQ(noBus.process->NewBus().error().text(), kMissingFunctionText);
    // The bus comes from the complete library because `noBus` cannot make one. SetBus on the other
    // library's parameters must then do nothing, and the journal shows this by having no
    // SetInstanceBus line.
    Result<std::unique_ptr<Bus>> bus = full.process->NewBus();
    ASSERT_TRUE(bus);
    Result<std::shared_ptr<Parameters>> noBusParams = noBus.process->NewParameters();
    ASSERT_TRUE(noBusParams);
    noBusParams.value()->SetBus(*bus.value());
    EXPECT_TRUE(noBus.control->Lines({"SetInstanceBus"}).empty());

    // A bus is freed once.
    full.control->ClearJournal();
    // The handle's text is taken before Close, since Native returns null afterwards and the
    // journal line could no longer be matched.
    const std::string busHandle = testing::HandleText(bus.value()->Native());
    bus.value()->Close();
    bus.value()->Close();
    // Two calls of Close leave one FreeBus line, so the second found the handle already cleared.
    // Without that, the library would be asked to free the same bus twice.
    EXPECT_EQ(full.control->Lines({"FreeBus"}), std::vector<std::string>{"FreeBus " + busHandle});
    EXPECT_EQ(bus.value()->Native(), nullptr);

    // SetPresetManager missing (its group G4 absent).
    Result<std::shared_ptr<Process>> noPresets = Load(StandinConfig(VariantStem("without_g4")));
    ASSERT_TRUE(noPresets);
    Result<std::shared_ptr<Parameters>> noPresetParams = noPresets.value()->NewParameters();
    ASSERT_TRUE(noPresetParams);
    // The missing function is reported even when no manager is passed, so a null store does not
    // turn the call into a quiet success.
    EXPECT_EQ(noPresetParams.value()->SetPresetManager(nullptr, 0).text(), kMissingFunctionText);
}

TEST(ProcLoader, ThePluginAnswersItsNameVersionAndValues) {
    Result<std::shared_ptr<Plugin>> loaded =
        LoadPlugin(PluginConfig{"TRESIL.NX", QUIRAL_PLUGIN_LIBRARY_STEM, "tresil"});
    ASSERT_TRUE(loaded) << loaded.error().text();
    Plugin& plugin = *loaded.value();
    // The name is the one the plug-in reports, "QUIRAL Tresil.NX", and not the "TRESIL.NX" given
    // in its configuration.
    EXPECT_EQ(plugin.GetName(), "QUIRAL Tresil.NX");
    EXPECT_EQ(plugin.GetVersion(), "1.2.0");
    struct Case {
        const char* getter;
        // The whole Result is kept, not just the number, so a getter that failed can be told from
        // one that returned a wrong value. The getters run while the array below is being built.
        Result<std::uint32_t> value;
        std::uint32_t expected;
    };
    const Case cases[] = {{"GetFlags", plugin.GetFlags(), 3},
                          {"GetChannelCount", plugin.GetChannelCount(), 2},
                          {"GetAudioInputCount", plugin.GetAudioInputCount(), 1},
                          {"GetAudioOutputCount", plugin.GetAudioOutputCount(), 1},
                          {"GetSampleRate", plugin.GetSampleRate(), 48000},
                          {"GetInsertPosition", plugin.GetInsertPosition(), 4}};
    for (const Case& c : cases) {
        EXPECT_TRUE(c.value) << c.getter << ": " << c.value.error().text();
        EXPECT_EQ(c.value.value(), c.expected) << c.getter;
    }
    plugin.Close();
    // The name can still be read after Close, as the version can for a processing library.
    EXPECT_EQ(plugin.GetName(), "QUIRAL Tresil.NX");

    // A library without the plug-in's getters is refused with the first one it lacks.
    Result<std::shared_ptr<Plugin>> notAPlugin = LoadPlugin(PluginConfig{"x", testing::StandinStem(), ""});
    ASSERT_FALSE(notAPlugin);
    EXPECT_EQ(notAPlugin.error().text().rfind("missing function in dynamic library: symbol not found: ", 0),
              0u);
    EXPECT_NE(notAPlugin.error().text().find("QUIRAL_Plugin_GetVersion"), std::string::npos);
    // Plug-ins report an absent file with the same text as processing libraries do.
    EXPECT_EQ(LoadPlugin(PluginConfig{"x", "quiral.nowhere", ""}).error().text(),
              "dynamic library not found: quiral.nowhere" + kSuffix);
}

TEST(ProcLoader, ParametersKeepValuesAndInitialMetadata) {
    testing::Loaded veldor = LoadStandin();
    ASSERT_TRUE(veldor.process);
    Result<std::shared_ptr<Parameters>> made = veldor.process->NewParameters();
    ASSERT_TRUE(made);
    Parameters& params = *made.value();
    params.Set("SSL_CERTIFICATE_PATH", "/etc/cert ü.pem");
    // The value holds a character outside ASCII and must come back with the same UTF-8 bytes.
    EXPECT_EQ(params.Get("SSL_CERTIFICATE_PATH"), "/etc/cert ü.pem");
    EXPECT_EQ(params.Get("NEVER_SET"), "");  // the library answers null

    EXPECT_TRUE(params.GetInitialMetadata().empty());
    // Adding a key again replaces its value: "title" is given "first" and then "second", and the
    // map below holds "second" alone. The order of the calls matters for equal keys, not for
    // different ones.
    params.AddInitialMetadata("title", "first");
    params.AddInitialMetadata("title", "second");
    params.AddInitialMetadata("artist", "A");
    EXPECT_EQ(params.GetInitialMetadata(),
              (std::map<std::string, std::string>{{"artist", "A"}, {"title", "second"}}));

    veldor.control->ClearJournal();
    // Read before Close for the same reason as the bus handle above: Native is null once the
    // parameters are closed.
    const std::string handle = testing::HandleText(params.Native());
    params.Close();
    params.Close();
    // One line for two Close calls shows that the library's object is released once.
    EXPECT_EQ(veldor.control->Lines({"FreeParameters"}),
              std::vector<std::string>{"FreeParameters " + handle});
    EXPECT_EQ(params.Native(), nullptr);
}

TEST(ProcLoader, SampleFormats) {
    struct Case {
        std::int32_t value;
        int bytes;
        bool valid;
    };
    // The rows cover both ends of the valid range: 0 and -1 lie below it, 9 lies just above it,
    // and 1 and 8 are its limits. An invalid value has 0 bytes, so a buffer size computed from it
    // would be 0 too.
    const Case cases[] = {{0, 0, false}, {1, 2, true}, {2, 2, true},  {3, 3, true},  {4, 3, true},
                          {5, 4, true},  {8, 4, true}, {9, 0, false}, {-1, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(SampleFormat{c.value}.Bytes(), c.bytes) << c.value;
        EXPECT_EQ(SampleFormat{c.value}.IsValid(), c.valid) << c.value;
    }
}

TEST(ProcLoader, AudioConverters) {
    testing::Loaded veldor = LoadStandin();
    ASSERT_TRUE(veldor.process);
    Result<std::unique_ptr<AudioConverter>> made =
        veldor.process->NewAudioConverter(SampleFormat{VELDOR_FORMAT_INT32}, 2, 4, 0, 7);
    ASSERT_TRUE(made) << made.error().text();
    // Samples are scaled by 2^31, so 1 << 30 becomes 0.5 and INT32_MIN becomes -1.0. Each value
    // needs no more than the 24 significant bits a float holds; 12345 << 8, for example, has 14.
    // Without this the way back could not be exact.
    const std::int32_t samples[8] = {0, 1 << 30, -(1 << 30), INT32_MIN, 12345 << 8, -256, 1 << 20, 0};
    // The converter takes raw bytes on the integer side, so the samples are copied into a byte
    // buffer of the same size, 32 bytes.
    std::uint8_t bytes[sizeof samples];
    std::memcpy(bytes, samples, sizeof samples);
    float floats[8] = {};
    made.value()->From(bytes, floats);
    EXPECT_EQ(floats[1], 0.5f);
    EXPECT_EQ(floats[3], -1.0f);
    std::uint8_t back[sizeof samples] = {};
    made.value()->To(floats, back);
    // The bytes must match exactly, with no tolerance. A sample with more significant bits than a
    // float can keep would break this comparison, so choose new samples with care.
    EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
    // Free is called twice because an owner may release a converter that has already been
    // released, and the second call must do no harm.
    made.value()->Free();
    made.value()->Free();

    // Value 1 passes SampleFormat's own validity check, yet no converter is made, so a valid
    // format does not promise one. The text differs from the one for a missing function, which
    // lets callers tell the two apart.
    EXPECT_EQ(veldor.process->NewAudioConverter(SampleFormat{1}, 2, 4, 0, 0).error().text(),
              kNoConverterText);

    // Lacking only AudioConverter_To: refused before anything is called.
    testing::Loaded noTo = LoadStandin(VariantStem("without_AudioConverter_To"));
    ASSERT_TRUE(noTo.process);
    // Loading the variant may already have left lines in the journal. Clearing it here makes the
    // last check speak for NewAudioConverter alone.
    noTo.control->ClearJournal();
    EXPECT_EQ(noTo.process->NewAudioConverter(SampleFormat{VELDOR_FORMAT_INT32}, 2, 4, 0, 0).error().text(),
              kMissingFunctionText);
    EXPECT_EQ(noTo.control->JournalText(), "");
}

}  // namespace
}  // namespace procloader
