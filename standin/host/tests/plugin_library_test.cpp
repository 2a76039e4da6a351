/*
 * Checks the plug-in's binary interface from the host's side: the raw bytes of the descriptor, the
 * exported names, the plain getters and the function table that the fixture reaches through
 * table(). Most log checks follow one path: a severity and a callback are given to the plug-in, an
 * entry is called, and the lines that arrive in the process-wide sink are compared as a complete
 * list. The sink therefore has to be cleared between cases, or lines of an earlier call would
 * count in the next. Several tests also depend on the order of calls, since the plug-in remembers
 * its severity, its callback and the count of its static initialisations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "host/host_record.h"
#include "exported_names.h"
#include "plugin_fixture.h"

namespace {

using host::LogRecord;
using host::testing::PluginTest;

// Reads a value at a byte offset without using the declared struct, so a field that moves in the
// declaration is noticed. Copying with memcpy avoids alignment and aliasing trouble; T must be
// trivially copyable.
template <class T>
T At(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

TEST_F(PluginTest, DescriptorBytes) {
    const PluginDescriptor* first = plugin_.exports().init();
    EXPECT_EQ(plugin_.exports().init(), first) << "the same address on every call";
    const void* d = first;
    // 432 is also where the table ends: 0x38 is 56, and 47 slots of 8 bytes add 376.
    EXPECT_EQ(At<std::uint32_t>(d, 0x00), 432u);
    EXPECT_EQ(At<std::uint8_t>(d, 0x04), 9);
    EXPECT_EQ(At<std::uint8_t>(d, 0x05), 4);
    EXPECT_EQ(At<std::uint16_t>(d, 0x06), 3);
    EXPECT_STREQ(At<const char*>(d, 0x08), "QUIRAL Tresil.NX");
    EXPECT_EQ(At<std::uint32_t>(d, 0x10), 0x01020000u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x14), 0u);
    EXPECT_STREQ(At<const char*>(d, 0x18), "1.2.0");
    EXPECT_EQ(At<std::uint32_t>(d, 0x20), 64u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x24), 2u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x28), 1u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x2C), 1u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x30), 48000u);
    EXPECT_EQ(At<std::uint32_t>(d, 0x34), 0u);

    // 47 entries from 0x38; the reserved slots 28 and 45 hold a pointer that is none of the others.
    std::set<const void*> entries;
    for (int slot = 0; slot < 47; ++slot) {
        // The step of 8 is the size of a pointer on a 64-bit platform. Slot 18, for example, lies
        // at 56 + 144 = 200, or 0xC8.
        const void* entry = At<const void*>(d, 0x38 + 8 * slot);
        EXPECT_NE(entry, nullptr) << "slot " << slot;
        // The reserved slots are left out of the set so that the counts below can show their
        // pointers differ from each of the other 45 slots. Those may share pointers among
        // themselves, as the size of the set is not checked.
        if (slot != 28 && slot != 45) entries.insert(entry);
    }
    EXPECT_EQ(entries.count(At<const void*>(d, 0x38 + 8 * 28)), 0u);
    EXPECT_EQ(entries.count(At<const void*>(d, 0x38 + 8 * 45)), 0u);
    // Ties the raw offsets to the declared table: a member added or dropped ahead of this one
    // would move it away from slot 18.
    EXPECT_EQ(At<const void*>(d, 0x38 + 8 * 18), reinterpret_cast<const void*>(table().GetPluginFlags));
    EXPECT_EQ(table().GetPluginFlags(), 3);
}

TEST_F(PluginTest, GettersReadTheDescriptor) {
    const auto& e = plugin_.exports();
    EXPECT_EQ(e.getName(), plugin_.descriptor().NameText);
    EXPECT_EQ(e.getVersion(), plugin_.descriptor().Version);
    struct Case {
        QuiralPluginNumberFn getter;
        int32_t value;
        const char* name;
    };
    // The getters share one signature, so a single loop can call them; the name tells which one
    // gave a wrong value.
    const Case cases[] = {
        {e.getFlags, 3, "flags"},
        {e.getInsertPosition, 4, "insert position"},
        {e.getChannelCount, 2, "channels"},
        {e.getAudioInputCount, 1, "inputs"},
        {e.getAudioOutputCount, 1, "outputs"},
        {e.getSampleRate, 48000, "rate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.getter(), c.value) << c.name;
}

TEST_F(PluginTest, ExportsExactlyTheNineEntryPoints) {
    const std::set<std::string> names = host::testing::ExportedNames(copy_);
    const std::set<std::string> expected(std::begin(host::kPluginExportNames),
                                         std::end(host::kPluginExportNames));
    // Comparing the sets works in both directions: a symbol exported by accident fails the test
    // just as a missing entry point does.
    EXPECT_EQ(names, expected);
}

TEST_F(PluginTest, ChunkSizeList) {
    const int32_t* sizes = table().GetPossibleChunkSizeInFrames();
    // The closing 0 belongs to the list and is compared as well, because a caller that gets a bare
    // pointer has no other way to find the end.
    const int32_t expected[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256, 0};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(sizes[i], expected[i]) << i;
    EXPECT_EQ(table().GetPossibleChunkSizeInFrames(), sizes);
}

TEST_F(PluginTest, CheckCompatibility) {
    // Severity 10 lets the lines of level 9 through, so the acceptance of a family can be checked
    // as well as the warnings.
    ConnectLog(10);
    struct Case {
        std::uint8_t family;
        std::uint8_t version;
        std::int32_t vars;
        int32_t result;
        std::vector<LogRecord> log;
    };
    // Families 2 and 0 are refused without a line although their vars value is high enough. Family
    // 3 with version 4 gives vars 7, yet the log says "has 0": at that version the value is not
    // taken from the record. With version 5 it is, so vars 1 is reported as 1 and fails, while 2
    // and 3 pass.
    const Case cases[] = {
        {2, 7, 2, 0, {}},
        {0, 7, 2, 0, {}},
        {3,
         4,
         7,
         0,
         {{9, "Host family 3 accepted"},
          {3, "This plugins needs a newer host vars compatibility (has 0 but need 2)"}}},
        {1,
         5,
         1,
         0,
         {{9, "Host family 1 accepted"},
          {3, "This plugins needs a newer host vars compatibility (has 1 but need 2)"}}},
        {4, 5, 2, 1, {{9, "Host family 4 accepted"}}},
        {1, 7, 3, 1, {{9, "Host family 1 accepted"}}},
    };
    for (const auto& c : cases) {
        host::LogSink::Instance().Clear();
        // The record takes the version first and the family second, the reverse of the order in
        // Case.
        const HostInfo info = host::MakeHostRecord({c.version, c.family, c.vars});
        EXPECT_EQ(table().CheckCompatibility(&info), c.result) << int(c.family) << "/" << int(c.version);
        EXPECT_EQ(records(), c.log) << int(c.family) << "/" << int(c.version);
    }
}

TEST_F(PluginTest, CompatibilityLinesFollowTheSeverity) {
    // Version 4, family 3, vars 0: an accepted family with too low a vars value, so a call can
    // produce both the level 9 line and the level 3 warning. The severity alone decides which of
    // them arrive.
    const HostInfo old = host::MakeHostRecord({4, 3, 0});
    // Without a callback nothing reaches the host, and nothing is kept for later.
    EXPECT_EQ(table().CheckCompatibility(&old), 0);
    table().SetLoggerCallback(&host::LogSink::Callback);
    EXPECT_TRUE(records().empty());
    // The remembered severity is INFO: the WARN line passes, the VERB5 line does not.
    EXPECT_EQ(table().CheckCompatibility(&old), 0);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             {3, "This plugins needs a newer host vars compatibility (has 0 but need 2)"}}));
    host::LogSink::Instance().Clear();
    // A line passes when its level is not above the severity, so at 2 the warning of level 3 is
    // held back. The result stays 0, as the severity does not affect the check itself.
    table().SetLogSeverity(2);
    EXPECT_EQ(table().CheckCompatibility(&old), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(PluginTest, SeverityGivenBeforeTheCallbackIsKept) {
    // 9 equals the level of the acceptance line, which shows that the limit is inclusive and that
    // setting the callback later does not reset it.
    table().SetLogSeverity(9);
    table().SetLoggerCallback(&host::LogSink::Callback);
    const HostInfo ok = host::MakeHostRecord({5, 4, 2});
    EXPECT_EQ(table().CheckCompatibility(&ok), 1);
    EXPECT_EQ(records(), (std::vector<LogRecord>{{9, "Host family 4 accepted"}}));
}

// The callback has no context argument, so what it receives has to go into a global. The test
// clears it before use.
std::vector<std::string> g_otherCallback;
void OtherCallback(int32_t, const char* text) {
    g_otherCallback.emplace_back(text);
}

TEST_F(PluginTest, ReplacingTheCallbackDeliversOnceToTheNewOne) {
    // At the default severity this record yields one line per check, the warning, so the number of
    // records equals the number of deliveries.
    const HostInfo old = host::MakeHostRecord({4, 1, 0});
    table().SetLoggerCallback(&host::LogSink::Callback);
    table().SetLoggerCallback(&host::LogSink::Callback);
    table().CheckCompatibility(&old);
    EXPECT_EQ(records().size(), 1u) << "one appender however often the callback is set";
    g_otherCallback.clear();
    host::LogSink::Instance().Clear();
    table().SetLoggerCallback(&OtherCallback);
    table().CheckCompatibility(&old);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(g_otherCallback.size(), 1u);
    // A null callback disconnects the host: the count stays at the 1 left by the call before.
    table().SetLoggerCallback(nullptr);
    table().CheckCompatibility(&old);
    EXPECT_EQ(g_otherCallback.size(), 1u);
}

TEST_F(PluginTest, StaticInitWithoutWrapperFailsAndCounts) {
    ConnectLog(4);
    // No wrapper beside this copy of the plug-in, none on the search path.
    const LogRecord notFound{1, "TRESIL: dynamic library not found in " +
                                    host::testing::Utf8(copy_.parent_path()) + ", so disabled"};
    const LogRecord fatal{1, "Error creating the process instance, aborting"};
    EXPECT_EQ(table().StaticInit(), 0);
    EXPECT_EQ(table().StaticInit(), 0) << "the stored result";
    EXPECT_EQ(records(), (std::vector<LogRecord>{notFound, fatal}))
        << "the second call is not a first initialisation";
    // Two exits balance the two calls of StaticInit. Both of those returned 0, but a failed call
    // counts too, so a single exit would leave the count at 1 and the next StaticInit would return
    // the stored result without logging.
    table().StaticExit();
    table().StaticExit();
    host::LogSink::Instance().Clear();
    EXPECT_EQ(table().StaticInit(), 0);
    EXPECT_EQ(records(), (std::vector<LogRecord>{notFound, fatal}))
        << "back at count 0 the next call initialises again";
    table().StaticExit();
}

TEST_F(PluginTest, NullHandlesAreReportedWithNeutralResults) {
    ConnectLog(4);
    struct Case {
        const char* message;  // null: the entry answers silently
        std::function<void()> call;
    };
    const auto& t = table();
    // Starts at 7 so that the ProcessJson case can tell a value written as 0 from one left alone.
    // The closures hold this and the other locals by reference and run in the loop below, while
    // those are alive.
    std::int32_t changed = 7;
    AuxOutputInfo** noAux = nullptr;
    const std::uint8_t id[16] = {1};
    const Case cases[] = {
        {"plugtresil_TerminateInstance without valid instance",
         [&] { EXPECT_EQ(t.TerminateInstance(nullptr), -1); }},
        {"plugtresil_DeleteInstance without valid instance", [&] { t.DeleteInstance(nullptr); }},
        {"plugtresil_GetEstimatedDelay without valid instance",
         [&] { EXPECT_EQ(t.GetEstimatedDelay(nullptr), 0); }},
        {"plugtresil_GetProcessChunkFrames without valid instance",
         [&] { EXPECT_EQ(t.GetProcessChunkFrames(nullptr), 0); }},
        {"plugtresil_NewClient without valid instance", [&] { EXPECT_EQ(t.NewClient(nullptr), nullptr); }},
        {"plugtresil_DeleteClient without client", [&] { t.DeleteClient(nullptr); }},
        {"plugtresil_ProcessJson without client",
         [&] {
             EXPECT_EQ(t.ProcessJson(nullptr, "{}", &changed), nullptr);
             EXPECT_EQ(changed, 0);
         }},
        {"plugtresil_LoadState without valid instance", [&] { EXPECT_EQ(t.LoadState(nullptr), 0); }},
        {"plugtresil_SaveState without valid instance", [&] { EXPECT_EQ(t.SaveState(nullptr), 0); }},
        {"plugtresil_SetMetadata without valid instance", [&] { t.SetMetadata(nullptr, "k", "v"); }},
        {"plugtresil_GetMetadataInfos without valid instance",
         [&] { EXPECT_EQ(t.GetMetadataInfos(nullptr), nullptr); }},
        {"plugtresil_FreeMetadataInfos without valid instance",
         [&] { t.FreeMetadataInfos(nullptr, nullptr); }},
        {"plugtresil_StartUpdate without valid instance", [&] { t.StartUpdate(nullptr, nullptr); }},
        {"plugtresil_StopUpdate without valid instance", [&] { t.StopUpdate(nullptr); }},
        {"plugtresil_TerminateUpdate without valid instance", [&] { t.TerminateUpdate(nullptr); }},
        {"plugtresil_SetMetadataMulti without valid instance", [&] { t.SetMetadataMulti(nullptr, nullptr); }},
        {"plugtresil_GetAuxOutputInfos without valid instance",
         [&] { EXPECT_EQ(t.GetAuxOutputInfos(nullptr), nullptr); }},
        {"plugtresil_FreeAuxOutputInfos without valid instance",
         [&] { t.FreeAuxOutputInfos(nullptr, noAux); }},
        {"plugtresil_ActivateAuxiliaryAudioID without valid instance",
         [&] { EXPECT_EQ(t.ActivateAuxiliaryAudioID(nullptr, "a", 1), -1); }},
        {"plugtresil_IsActivatedAuxiliaryAudioID without valid instance",
         [&] { EXPECT_EQ(t.IsActivatedAuxiliaryAudioID(nullptr, "a"), 0); }},
        {"plugtresil_GetEstimatedDelayAuxiliaryAudioID without valid instance",
         [&] { EXPECT_EQ(t.GetEstimatedDelayAuxiliaryAudioID(nullptr, "a"), 0); }},
        {"plugtresil_GetVarsXMLInst without valid instance",
         [&] { EXPECT_EQ(t.GetVarsXMLInst(nullptr), nullptr); }},
        {"plugtresil_ForcePluginState without valid instance",
         [&] { EXPECT_EQ(t.ForcePluginState(nullptr, 1), 0); }},
        {nullptr, [&] { EXPECT_EQ(t.IsOperating(nullptr), 0); }},
        {nullptr, [&] { t.SetTracing(nullptr, 42); }},
        {nullptr, [&] { t.SetTracingProcessActivity(nullptr, id); }},
        {nullptr, [&] { t.SetTracingOtherActivity(nullptr, id); }},
    };
    for (const auto& c : cases) {
        host::LogSink::Instance().Clear();
        c.call();
        // A silent entry is compared with an empty list, so a line from it fails just as a missing
        // line from the others does.
        const std::vector<LogRecord> expected =
            c.message ? std::vector<LogRecord>{{2, c.message}} : std::vector<LogRecord>{};
        EXPECT_EQ(records(), expected) << (c.message ? c.message : "silent entry");
    }
}

TEST_F(PluginTest, CreationThroughBothEntries) {
    ConnectLog(4);
    const HostInfo info = host::MakeHostRecord();
    QuiralParams* params = table().NewParameters();
    QuiralInstance* three = table().CreateInstance3(&info, "t1", "rx", "t3", "t4", nullptr, params, 128);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(table().GetProcessChunkFrames(three), 128);
    // This entry takes no chunk size. The first instance, with 128, is still alive, so the 64
    // below also shows that the size belongs to each instance. The two calls cover both ways to
    // give no folder: null and an empty text.
    QuiralInstance* plain = table().CreateInstance(&info, "t1", "rx", "t3", "t4", u"", params);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(table().GetProcessChunkFrames(plain), 64) << "the descriptor's chunk size";
    table().DeleteInstance(plain);
    table().DeleteInstance(three);
    table().FreeParameters(params);
}

TEST_F(PluginTest, ParametersThroughTheTable) {
    ConnectLog(4);
    const auto& t = table();
    QuiralParams* params = t.NewParameters();
    ASSERT_NE(params, nullptr);
    t.SetParameter(params, "A", "1");
    // The second value replaces the first under the same key.
    t.SetParameter(params, "A", "2");
    char* value = t.GetParameter(params, "A");
    EXPECT_STREQ(value, "2");
    t.FreeParameterValue(value);
    // Differs from the stored key "A" in case alone, so this also shows that keys are
    // case-sensitive.
    char* missing = t.GetParameter(params, "a");
    ASSERT_NE(missing, nullptr) << "a missing key gives an allocated empty text";
    EXPECT_STREQ(missing, "");
    t.FreeParameterValue(missing);
    t.FreeParameterValue(nullptr);
    EXPECT_TRUE(records().empty());

    // Null texts are refused inside the guard and logged under the entry's name.
    struct Case {
        std::function<void()> call;
        LogRecord record;
    };
    // The closures use params by reference, so they have to run before it is freed at the end.
    // Each refusal is logged as a single line of level 2 that begins with the name of the entry.
    const Case cases[] = {
        {[&] { t.SetParameter(params, nullptr, "v"); },
         {2, "SetParameter: unexpected exception: null key or value"}},
        {[&] { t.SetParameter(params, "B", nullptr); },
         {2, "SetParameter: unexpected exception: null key or value"}},
        {[&] { EXPECT_EQ(t.GetParameter(params, nullptr), nullptr); },
         {2, "GetParameter: unexpected exception: null key"}},
        {[&] {
             t.SetPresetManager(params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, 0, nullptr);
         },
         {2, "SetPresetManager: unexpected exception: null folder name"}},
    };
    for (const auto& c : cases) {
        host::LogSink::Instance().Clear();
        c.call();
        EXPECT_EQ(records(), std::vector<LogRecord>{c.record});
    }
    char* b = t.GetParameter(params, "B");
    EXPECT_STREQ(b, "") << "nothing stored for a null value";
    t.FreeParameterValue(b);
    t.FreeParameters(params);
    t.FreeParameters(nullptr);
}

}  // namespace
