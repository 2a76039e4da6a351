// The plug-in's provider over the host's preset manager, driven through the stand-in host's
// callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "api/host_log.h"
#include "api/library_entries.h"
#include "api/parameters.h"
#include "api/preset_provider_custom.h"
#include "host/log_sink.h"
#include "host/preset_store.h"
#include "platform/text.h"

namespace host {
// Calls read as text in failure messages.
inline void PrintTo(const PresetStore::Call& call, std::ostream* out) {
    *out << call.op << "(" << platform::utf16ToUtf8(call.name) << ", " << platform::utf16ToUtf8(call.second)
         << ")";
}
}  // namespace host

namespace {

using host::LogRecord;
using host::PresetStore;
using Call = PresetStore::Call;

// A host name as the plug-in forms it: parts joined with the system's path separator, written
// here with '/'.
std::u16string HostName(std::u16string name) {
    // Where the system's separator is already '/', as on POSIX systems, this changes nothing; on
    // Windows it puts in backslashes.
    for (char16_t& c : name)
        if (c == u'/') c = static_cast<char16_t>(std::filesystem::path::preferred_separator);
    return name;
}

// The same for narrow text, used for expected log lines. Going byte by byte is fine for UTF-8, as
// no byte of a multi-byte character equals '/'.
std::string HostText(std::string name) {
    for (char& c : name)
        if (c == '/') c = static_cast<char>(std::filesystem::path::preferred_separator);
    return name;
}

class PresetManager : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests call the plug-in's functions directly, so severity and callback are set here
        // for each test. Severity 4 lets through the lines of level 2 and 3 that the tests
        // compare.
        api::SetLogSeverity(4);
        api::SetLoggerCallbackBody(&host::LogSink::Callback);
        host::LogSink::Instance().Clear();
        params_ = api::NewParameters();
        ASSERT_NE(params_, nullptr);
        // The other entries stay null, so a store can reach the plug-in through SetPresetManager
        // and nothing else in this table.
        std::memset(&table_, 0, sizeof table_);
        table_.SetPresetManager = &api::SetPresetManager;
    }
    void TearDown() override { api::FreeParameters(params_); }

    // Puts a new provider for folder "F" into the parameters and returns it, replacing the one set
    // before. The store is the context of the host's callbacks, so it has to outlive the calls
    // made through the provider.
    std::shared_ptr<api::CPreset_Provider> Attach(PresetStore& store, int read_only = 0) {
        store.Attach(table_, params_, "F", read_only);
        return api::ParamsFromHandle(params_)->GetProvider();
    }
    static std::string ReadAll(std::istream& in) {
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QuiralParams* params_ = nullptr;
    PluginFunctionTable table_;
};

TEST_F(PresetManager, NamesReachTheHostInsideTheFolder) {
    PresetStore store;
    auto provider = Attach(store);
    ASSERT_NE(provider, nullptr);
    struct Case {
        std::filesystem::path name;  // written with '/', given with the system's separator
        std::u16string host;
    };
    // The folder goes in front of the last part of the name, not in front of the whole:
    // "a/b/c.json" becomes "a/b/F/c.json". "sub/" has an empty last part and so becomes "sub/F/".
    const Case cases[] = {
        {"state.json", HostName(u"F/state.json")},
        {"sub/state.json", HostName(u"sub/F/state.json")},
        {"a/b/c.json", HostName(u"a/b/F/c.json")},
        {"sub/", HostName(u"sub/F/")},
    };
    // Taken by copy because make_preferred changes the path in place and the cases are const.
    for (Case c : cases) {
        c.name.make_preferred();
        store.ClearCalls();
        EXPECT_FALSE(provider->Exists(c.name));
        store.Put(c.host, "x");
        EXPECT_TRUE(provider->Exists(c.name));
        EXPECT_EQ(store.Calls(), (std::vector<Call>{{"exists", c.host, u""}, {"exists", c.host, u""}}));
    }
    EXPECT_TRUE(provider->IsOk());
    EXPECT_EQ(provider->GetPath(), std::filesystem::path());
}

TEST_F(PresetManager, ReadCopiesAndFreesTheHostText) {
    PresetStore store;
    auto provider = Attach(store);
    EXPECT_EQ(provider->Read("state.json", std::ios::in), nullptr) << "unknown name";
    EXPECT_EQ(provider->GetError(), 0) << "the provider sets no error itself";
    // A line break and a three-byte UTF-8 character show that the bytes come back unchanged.
    store.Put(HostName(u"F/state.json"), "{\"on\":true}\n\xE6\xB0\xB4");
    auto in = provider->Read("state.json", std::ios::binary);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ReadAll(*in), "{\"on\":true}\n\xE6\xB0\xB4");
    // The stream is still alive at this point, so it has to read from its own copy and not from
    // the host's text.
    EXPECT_EQ(store.OutstandingTexts(), 0) << "the host's text is freed at once";
}

TEST_F(PresetManager, WriteReachesTheHostWhenTheStreamIsDestroyed) {
    PresetStore store;
    auto provider = Attach(store);
    {
        // The block sets the moment of writing: the text is collected in the stream and handed to
        // the host by the destructor. A failure can therefore show up after the last use of the
        // stream, which is why it is kept for GetError and the next rename.
        auto out = provider->Write("state.json", std::ios::trunc);
        ASSERT_NE(out, nullptr);
        *out << "{\"a\":" << 1 << "}";
        EXPECT_FALSE(store.Get(HostName(u"F/state.json")).has_value())
            << "nothing reaches the host while the stream lives";
    }
    EXPECT_EQ(store.Get(HostName(u"F/state.json")), "{\"a\":1}");
    { auto empty = provider->Write("empty.json", std::ios::trunc); }
    EXPECT_EQ(store.Get(HostName(u"F/empty.json")), "") << "an untouched stream still writes the empty text";
}

TEST_F(PresetManager, FailedWriteFailsTheFollowingRename) {
    PresetStore store;
    auto provider = Attach(store);
    // An earlier good text, which has to survive the failed save. Writing to a temporary name and
    // renaming it over the old one is the sequence under test.
    store.Put(HostName(u"F/state.json"), "good");
    store.FailWrites(true);
    { *provider->Write("state.json.tmp", std::ios::trunc) << "newer"; }
    EXPECT_EQ(provider->GetError(), 5);
    EXPECT_EQ(host::LogSink::Instance().Records(),
              (std::vector<LogRecord>{{2, HostText("Host preset write failed for F/state.json.tmp")}}));
    store.ClearCalls();
    EXPECT_FALSE(provider->Rename("state.json.tmp", "state.json"));
    EXPECT_TRUE(store.Calls().empty()) << "the host is not asked to rename a text it never got";
    EXPECT_EQ(store.Get(HostName(u"F/state.json")), "good");

    // The mark is used once; a later good write renames as usual.
    store.FailWrites(false);
    { *provider->Write("state.json.tmp", std::ios::trunc) << "newer"; }
    // The failed write blocked one rename, the one above. Here the new text replaces "good", and
    // the temporary name is gone afterwards.
    EXPECT_TRUE(provider->Rename("state.json.tmp", "state.json"));
    EXPECT_EQ(store.Get(HostName(u"F/state.json")), "newer");
    EXPECT_FALSE(store.Get(HostName(u"F/state.json.tmp")).has_value());
}

TEST_F(PresetManager, RemoveRenameAndList) {
    PresetStore store;
    auto provider = Attach(store);
    store.Put(HostName(u"F/a.json"), "1");
    store.Put(HostName(u"F/b.json"), "2");
    EXPECT_TRUE(provider->Rename("a.json", "c.json"));
    EXPECT_FALSE(provider->Rename("missing.json", "d.json"));
    EXPECT_TRUE(provider->Remove("b.json"));
    EXPECT_FALSE(provider->Remove("b.json"));
    store.ClearCalls();
    // Each listed host name is mapped once more, as for a preset name.
    EXPECT_EQ(provider->GetAll(), (std::vector<std::filesystem::path>{"F/F/c.json"}));
    EXPECT_EQ(store.Calls(), (std::vector<Call>{{"list", u"", u""}, {"free_list", u"", u""}}));
}

TEST_F(PresetManager, ReadOnlyFromTheHostCannotBeLifted) {
    PresetStore store;
    auto hostReadOnly = Attach(store, 1);
    EXPECT_TRUE(hostReadOnly->IsReadOnly());
    // Either side can make the provider read-only: the host's flag holds against this call, and
    // with the flag at 0 the plug-in's own setting below is enough.
    hostReadOnly->SetReadOnly(false);
    EXPECT_TRUE(hostReadOnly->IsReadOnly());
    auto writable = Attach(store, 0);
    EXPECT_FALSE(writable->IsReadOnly());
    writable->SetReadOnly(true);
    EXPECT_TRUE(writable->IsReadOnly());
}

TEST_F(PresetManager, ReplacedProviderLivesOnInEarlierCopies) {
    PresetStore first;
    PresetStore second;
    auto one = Attach(first);
    // Copied between the two Attach calls, so the copy shares the first provider and keeps it when
    // the parameters move on to the second.
    const auto instanceCopy = api::CParameters::CopyForInstance(*api::ParamsFromHandle(params_));
    auto two = Attach(second);
    EXPECT_NE(one, two);
    EXPECT_EQ(instanceCopy->GetProvider(), one);
    EXPECT_EQ(api::ParamsFromHandle(params_)->GetProvider(), two);

    // A null folder name is refused and leaves the provider in place.
    host::LogSink::Instance().Clear();
    api::SetPresetManager(params_, nullptr, &PresetStore::Read, &PresetStore::FreeText, &PresetStore::Write,
                          &PresetStore::Exists, &PresetStore::List, &PresetStore::FreeList,
                          &PresetStore::Remove, &PresetStore::Rename, 0, &first);
    EXPECT_EQ(api::ParamsFromHandle(params_)->GetProvider(), two);
    EXPECT_EQ(host::LogSink::Instance().Records(),
              (std::vector<LogRecord>{{2, "SetPresetManager: unexpected exception: null folder name"}}));

    host::LogSink::Instance().Clear();
    // After both resets the copy still holds the first provider, and the parameters hold the last
    // reference to the second. Freeing them therefore logs one deletion, not two.
    one.reset();
    two.reset();
    api::FreeParameters(params_);  // drops the last reference to the second provider
    // TearDown frees params_, so it needs a live handle in place of the one just freed.
    params_ = api::NewParameters();
    EXPECT_EQ(host::LogSink::Instance().Records(),
              (std::vector<LogRecord>{{3, "deleting CPreset_Provider_Custom"}}));
}

}  // namespace
