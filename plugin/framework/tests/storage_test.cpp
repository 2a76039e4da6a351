#include "framework/json_file.h"
#include "framework/json_member.h"
#include "framework/json_parse.h"
#include "framework/json_text.h"
#include "framework/metadata_store.h"
#include "framework/preset_providers.h"
#include "framework/state_store.h"

#include "api/parameters.h"
#include "logcore/logger.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace framework {
namespace {

namespace fs = std::filesystem;

// ---- fixtures ------------------------------------------------------------------------------

class CaptureAppender : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override {
        // The lock covers the append only. Tests read the lines directly, so they must do so when
        // no other thread is logging.
        std::lock_guard<std::mutex> lock(mutex_);
        lines.push_back(Severity(record.severity) + " " + std::string(record.message));
    }
    static std::string Severity(int s) {
        switch (s) {
            case logcore::kError:
                return "ERROR";
            case logcore::kWarn:
                return "WARN";
            case logcore::kInfo:
                return "INFO";
            case logcore::kVerb:
                return "VERB";
            case logcore::kVerb3:
                return "VERB3";
            case logcore::kVerb4:
                return "VERB4";
            default:
                // A severity without a name here still gives a line, marked with its number, so an
                // unexpected record shows up when a test compares the whole log.
                return std::to_string(s);
        }
    }
    std::vector<std::string> lines;

  private:
    std::mutex mutex_;
};

// Each test's folder, named for this program.
class TempFolder : public testing_support::TempFolder {
  public:
    TempFolder() : testing_support::TempFolder("storage_test") {}
};

void WriteFile(const fs::path& path, const std::string& text) {
    // Missing parent folders are made first, so a test can name a file such as "state/state.json"
    // in a fresh folder. Binary mode puts the text on disk byte for byte.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// In text mode, as the state file is written: Windows ends its lines with CR LF on disk.
std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened gives the same empty text as an empty file, so tests that care
    // about absence ask fs::exists.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadText(api::CPreset_Provider& provider, const fs::path& name) {
    auto in = provider.Read(name, std::ios_base::in);
    // The marker keeps a name that cannot be read apart from one that holds an empty text.
    if (!in) return "<none>";
    std::stringstream text;
    text << in->rdbuf();
    return text.str();
}

void WriteText(api::CPreset_Provider& provider, const fs::path& name, const std::string& text) {
    auto out = provider.Write(name, std::ios_base::out);
    // A failed ASSERT leaves only this helper, which must return void for it to compile; the
    // calling test goes on with the failure recorded. The stream goes at the end of the helper,
    // and that is when the memory provider takes over the text.
    ASSERT_NE(out, nullptr);
    *out << text;
}

// Memory storage that counts its calls, can make writes fail, and can be read-only.
class ProbeProvider : public CPreset_Provider_Memory {
  public:
    std::unique_ptr<std::istream> Read(const fs::path& name, std::ios_base::openmode mode) override {
        ++reads;
        return CPreset_Provider_Memory::Read(name, mode);
    }
    std::unique_ptr<std::ostream> Write(const fs::path& name, std::ios_base::openmode mode) override {
        ++writes;
        // The open succeeds and the writes fail, so a save has to notice the error on the stream
        // rather than a null result. The base class is not called, so no entry appears under the
        // name.
        if (failWrites) return std::make_unique<FailingStream>();
        return CPreset_Provider_Memory::Write(name, mode);
    }
    bool Rename(const fs::path& from, const fs::path& to) override {
        ++renames;
        return CPreset_Provider_Memory::Rename(from, to);
    }

    // Calls made through ReadText and WriteText count too, so a test may need to reset a counter
    // after preparing its data.
    int reads = 0;
    int writes = 0;
    int renames = 0;
    bool failWrites = false;

  private:
    // A stream whose every write fails, as a full disk does.
    class FailingBuffer : public std::streambuf {
        // An end-of-file answer here and a zero count from xsputn are how a buffer refuses
        // characters; the stream turns either into its error state.
        int_type overflow(int_type) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    };
    class FailingStream : public std::ostream {
      public:
        // The base class is built before buffer_, so it starts with no buffer, which marks the
        // stream bad. The rdbuf call attaches the buffer and clears that mark, so the stream looks
        // usable until the first write.
        FailingStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

      private:
        FailingBuffer buffer_;
    };
};

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logcore::Logger& mainLogger = logcore::createLogger(0, logcore::kDebug);
        // The limit must let VERB4 lines through, since the name tests compare them.
        mainLogger.setMaxSeverity(logcore::kDebug);
        capture_ = std::make_shared<CaptureAppender>();
        mainLogger.setAppenders({capture_});
        SetRunningInContainerForTesting(false);
        // Retry waits are recorded in milliseconds instead of slept, so a test can compare the
        // whole back-off sequence and still finish at once.
        SetRetrySleepForTesting(
            [this](std::chrono::milliseconds d) { sleeps_.push_back(static_cast<int>(d.count())); });
    }
    void TearDown() override {
        // The logger and the container setting outlive the test, so both are put back; otherwise
        // later records would still go to this test's capture.
        logcore::getLogger(0)->setAppenders({});
        SetRunningInContainerForTesting(false);
    }
    std::vector<std::string>& Logs() { return capture_->lines; }
    std::vector<std::string> LogsAt(const std::string& severity) {
        std::vector<std::string> found;
        for (const std::string& line : Logs()) {
            // The blank after the severity is part of the prefix, so "VERB" does not match a line
            // such as "VERB3 Settings changes detected: saving". The prefix is cut off, and the
            // caller gets the bare message.
            if (line.rfind(severity + " ", 0) == 0) found.push_back(line.substr(severity.size() + 1));
        }
        return found;
    }

    std::shared_ptr<CaptureAppender> capture_;
    std::vector<int> sleeps_;
};

// ---- providers -----------------------------------------------------------------------------

TEST_F(StorageTest, BothProvidersStoreNamedTexts) {
    TempFolder folder;
    auto directory = std::make_shared<CPreset_Provider_Directory>();
    ASSERT_TRUE(directory->OpenDirectory(folder.path()));
    auto memory = std::make_shared<CPreset_Provider_Memory>();
    // Both providers go through the same steps, seen through the base interface, so a difference
    // in behaviour between them fails here with the provider's name in the trace.
    for (api::CPreset_Provider* p : {static_cast<api::CPreset_Provider*>(directory.get()),
                                     static_cast<api::CPreset_Provider*>(memory.get())}) {
        SCOPED_TRACE(p == memory.get() ? "memory" : "folder");
        EXPECT_TRUE(p->IsOk());
        EXPECT_FALSE(p->IsReadOnly());
        EXPECT_FALSE(p->Exists("b"));
        WriteText(*p, "b", "text b");
        WriteText(*p, "a", "text a");
        EXPECT_TRUE(p->Exists("b"));
        EXPECT_EQ(ReadText(*p, "b"), "text b");

        WriteText(*p, "b", "new");  // a write replaces the whole text
        EXPECT_EQ(ReadText(*p, "b"), "new");

        EXPECT_TRUE(p->Rename("b", "a"));  // replaces an existing target
        EXPECT_FALSE(p->Exists("b"));
        EXPECT_EQ(ReadText(*p, "a"), "new");
        EXPECT_TRUE(p->Rename("a", "a"));  // never loses the entry
        EXPECT_EQ(ReadText(*p, "a"), "new");

        WriteText(*p, "c", "");
        std::vector<fs::path> all = p->GetAll();
        // A folder lists its entries in no given order, so the names are sorted before comparing.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<fs::path>{"a", "c"}));

        EXPECT_TRUE(p->Remove("a"));
        EXPECT_FALSE(p->Exists("a"));
        EXPECT_EQ(ReadText(*p, "a"), "<none>");
        // The code was set by the failed read inside ReadText just above, which shows that a null
        // stream comes with its reason.
        EXPECT_EQ(p->GetError(), ENOENT);

        p->SetReadOnly(true);
        EXPECT_TRUE(p->IsReadOnly());
    }
    EXPECT_EQ(directory->GetPath(), folder.path());
    EXPECT_EQ(memory->GetPath(), fs::path());
}

TEST_F(StorageTest, MemoryProviderEdges) {
    CPreset_Provider_Memory memory;
    // The seeded code makes it visible whether the failing calls below write to the error fields.
    memory.SetErrorInfo(7, "earlier");
    EXPECT_FALSE(memory.Remove("absent"));
    EXPECT_FALSE(memory.Rename("absent", "x"));
    EXPECT_EQ(memory.GetError(), 7);  // untouched

    { auto unwritten = memory.Write("fresh", std::ios_base::out); }
    // Opening a name for writing is enough to create it, even when nothing is written before the
    // stream goes.
    EXPECT_TRUE(memory.Exists("fresh"));
    EXPECT_EQ(ReadText(memory, "fresh"), "");

    {
        auto open = memory.Write("late", std::ios_base::out);
        *open << "pending";
        EXPECT_EQ(ReadText(memory, "late"), "");  // the text arrives when the stream goes
    }
    EXPECT_EQ(ReadText(memory, "late"), "pending");

    WriteText(memory, "zeta", "");
    WriteText(memory, "alpha", "");
    const std::vector<fs::path> all = memory.GetAll();
    // The list is compared unsorted: the memory provider gives names in order although "zeta" was
    // written before "alpha".
    EXPECT_EQ(all, (std::vector<fs::path>{"alpha", "fresh", "late", "zeta"}));
}

TEST_F(StorageTest, DirectoryProviderFolderRules) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // created below the storage path
        const char* expected;            // the folder, relative to the storage path
    };
    // The "state" sub-folder is chosen when it holds a state.json and the storage path itself does
    // not. With one in both places the storage path wins, and another file name in the sub-folder
    // does not count.
    const Case cases[] = {
        {"plain", {}, ""},
        {"state sub-folder", {"state/state.json"}, "state"},
        {"both hold one", {"state.json", "state/state.json"}, ""},
        {"other name in sub-folder", {"state/cfg.json"}, ""},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        for (const char* f : c.files)
            WriteFile(folder.path() / f, "{}");
        CPreset_Provider_Directory provider;
        EXPECT_TRUE(provider.OpenDirectory(folder.path())) << c.name;
        // An empty expectation is compared with the folder path itself, because joining a path
        // with an empty name adds a trailing separator and the two would then differ.
        EXPECT_EQ(provider.GetPath(), *c.expected ? folder.path() / c.expected : folder.path()) << c.name;
    }

    TempFolder folder;
    const fs::path missing = folder.path() / "missing";
    CPreset_Provider_Directory provider;
    EXPECT_FALSE(provider.OpenDirectory(missing));
    EXPECT_EQ(LogsAt("ERROR"), std::vector<std::string>{"State directory " + missing.string() +
                                                        " does not exists, can not start"});
    // A failed open does not make the object useless: it answers as read-only with an empty path,
    // but remembers the folder it was asked for, which the checks further down depend on.
    EXPECT_TRUE(provider.IsReadOnly());
    EXPECT_FALSE(provider.IsOk());
    EXPECT_EQ(provider.GetPath(), fs::path());
    fs::create_directory(missing);  // picked up by the next check
    EXPECT_TRUE(provider.IsOk());
    EXPECT_FALSE(provider.IsReadOnly());
}

TEST_F(StorageTest, DirectoryProviderFileSystemCases) {
    TempFolder folder;
    CPreset_Provider_Directory provider;
    ASSERT_TRUE(provider.OpenDirectory(folder.path()));

    // For a folder, removing a name that does not exist counts as success, whereas the memory
    // provider answers false to the same request.
    EXPECT_TRUE(provider.Remove("never-there"));
    WriteFile(folder.path() / "target", "old");
    WriteFile(folder.path() / "source", "new");
    EXPECT_TRUE(provider.Rename("source", "target"));
    EXPECT_EQ(ReadFile(folder.path() / "target"), "new");

    // Cleared so that the size check below sees exactly the one record of the failed rename.
    Logs().clear();
    EXPECT_FALSE(provider.Rename("absent", "target"));
    EXPECT_EQ(provider.GetError(), ENOENT);
    ASSERT_EQ(LogsAt("ERROR").size(), 1u);
    // Only the start of the line is compared, up to the code 2, which is ENOENT; the words after
    // it come from the system and differ between platforms.
    EXPECT_EQ(LogsAt("ERROR")[0].rfind("Rename " + (folder.path() / "absent").string() + " to " +
                                           (folder.path() / "target").string() + " failed: 2: ",
                                       0),
              0u);

    fs::create_directory(folder.path() / "dir");
    // A file inside makes the folder impossible to remove. The code is checked only as non-zero,
    // since POSIX lets a system answer either ENOTEMPTY or EEXIST.
    WriteFile(folder.path() / "dir" / "inner", "x");
    EXPECT_FALSE(provider.Remove("dir"));  // not empty
    EXPECT_NE(provider.GetError(), 0);
    EXPECT_FALSE(provider.GetErrorText().empty());

    EXPECT_EQ(provider.Read("dir/none", std::ios_base::in), nullptr);
    EXPECT_EQ(provider.GetError(), ENOENT);
    // The missing parent folder is not created on the way, so the open fails with ENOENT and a
    // null stream instead of making a file in a new place.
    EXPECT_EQ(provider.Write("nosuchdir/file", std::ios_base::out), nullptr);
    EXPECT_EQ(provider.GetError(), ENOENT);
}

TEST_F(StorageTest, SavesReplaceAStaleTemporaryAndWriteNothingThroughALink) {
    TempFolder folder;
    CPreset_Provider_Directory provider;
    ASSERT_TRUE(provider.OpenDirectory(folder.path()));
    JsonDocument value;
    ASSERT_TRUE(ParseJsonText(R"({"settings":{}})", value));
    // The saved form is indented by four blanks, keeps an empty object on one line and has no line
    // end after the last brace.
    const std::string saved = "{\n    \"settings\": {}\n}";

    // A save cut short leaves its temporary behind.
    WriteFile(folder.path() / "state.json.tmp", "stale, and longer than the new text");
    ASSERT_TRUE(SaveJsonFile(provider, value, "state.json"));
    // The stale text was longer than the new one, so a temporary that was overwritten without
    // being emptied would leave its tail in this file.
    EXPECT_EQ(ReadFile(folder.path() / "state.json"), saved);
    EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));

    WriteFile(folder.path() / "victim", "keep me");
    // The link sits at the temporary name and points at "victim", so a save that wrote through it
    // would overwrite that file.
    if (!platform::createSymbolicLink(platform::utf8FromPath(folder.path() / "victim").c_str(),
                                      platform::utf8FromPath(folder.path() / "state.json.tmp").c_str())) {
        // The skip ends the test here, so the checks that need no link have to come before it.
        GTEST_SKIP() << "no symbolic link can be made here (Windows needs the privilege or developer mode; "
                        "Wine makes none)";
    }
    // With the earlier result gone, the content found below can only come from the second save.
    fs::remove(folder.path() / "state.json");
    ASSERT_TRUE(SaveJsonFile(provider, value, "state.json"));
    EXPECT_EQ(ReadFile(folder.path() / "victim"), "keep me");
    EXPECT_EQ(ReadFile(folder.path() / "state.json"), saved);
    // symlink_status looks at the entry itself and not at what it points to, so this fails if the
    // link had been renamed into place as the state file.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder.path() / "state.json")));
    // The state file holds no secret: others may read it, as before.
    EXPECT_EQ(platform::othersCanRead(platform::utf8FromPath(folder.path() / "state.json").c_str()),
              platform::othersCanRead(platform::utf8FromPath(folder.path() / "victim").c_str()));
}

TEST_F(StorageTest, DirectoryProviderListsFilesThroughLinksButNoFolders) {
    TempFolder folder;
    CPreset_Provider_Directory provider;
    ASSERT_TRUE(provider.OpenDirectory(folder.path()));
    WriteFile(folder.path() / "target", "x");
    // The list must hold neither "dir" nor "inner": folders are left out and not searched.
    WriteFile(folder.path() / "dir" / "inner", "x");
    if (!platform::createSymbolicLink(platform::utf8FromPath(folder.path() / "target").c_str(),
                                      platform::utf8FromPath(folder.path() / "link").c_str())) {
        GTEST_SKIP() << "no symbolic link can be made here (Windows needs the privilege or developer mode; "
                        "Wine makes none)";
    }
    // A link to a folder is never listed; MinGW's std::filesystem makes none, which leaves the same list.
    std::error_code ignored;
    // The error is taken and dropped, because the expected list is the same whether or not the
    // link could be made.
    fs::create_directory_symlink(folder.path() / "dir", folder.path() / "dirlink", ignored);
    std::vector<fs::path> all = provider.GetAll();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<fs::path>{"link", "target"}));
}

// ---- metadata --------------------------------------------------------------------------------

class CountingListener : public IMetadataListener {
  public:
    // A plain counter is enough: the store tells its listeners on the calling thread before the
    // call returns, so the test can read the count right after a step.
    void Notify() override { ++count; }
    int count = 0;
};

TEST_F(StorageTest, MetadataStoreKeepsValuesAndTellsListeners) {
    CMetadataStore store;
    // Set before anyone listens: the entry is kept, but a listener added later is not told about
    // it, so the counts below start from zero.
    store.Set("quiet", "no listener yet");
    auto listener = std::make_shared<CountingListener>();
    store.AddListener(listener);

    struct Step {
        std::function<void()> run;
        int notifications;  // after the step, in all
    };
    bool answer = false;
    // The steps share the variable answer, and a step checks what the step before it stored there,
    // so their order cannot change. The expected numbers are running totals.
    const Step steps[] = {
        {[&] { store.Set("a", "1"); }, 1},
        {[&] { answer = store.Remove("a"); }, 2},
        {[&] {
             EXPECT_TRUE(answer);
             answer = store.Remove("a");
         },
         3},  // the entry is still there
        {[&] {
             EXPECT_TRUE(answer);
             // Removing a name the store has not seen answers false and tells nobody, unlike the
             // repeated removal of "a" above.
             answer = store.Remove("never");
         },
         3},
        {[&] {
             EXPECT_FALSE(answer);
             // A batch tells the listeners once however many entries it has, here 3 to 4. An empty
             // value for the unknown "y" creates no entry. The empty batch in the next step still
             // counts as one notification.
             store.SetSeveral({{"x", "5"}, {"y", std::nullopt}});
         },
         4},
        {[&] { store.SetSeveral({}); }, 5},
        {[&] {
             // An entry without a value removes "x", while setting "a" brings back a name that was
             // removed two steps earlier in the table's history.
             store.SetSeveral({{"x", std::nullopt}, {"a", "2"}});
         },
         6},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(listener->count, step.notifications);
    }
    EXPECT_FALSE(store.Find("y"));
    ASSERT_TRUE(store.Find("x"));
    // A removed entry stays in the store with its flag set and its value emptied, so a lookup can
    // tell "removed" from "not known".
    EXPECT_TRUE(store.Find("x")->removed);
    EXPECT_EQ(store.Find("x")->value, "");
    EXPECT_EQ(store.Find("a")->value, "2");
    EXPECT_FALSE(store.Find("a")->removed);

    std::vector<std::string> names = store.ListUnflaggedNames();
    std::sort(names.begin(), names.end());
    // The removed "x" is still listed, since removal does not take a name out; "y" is absent
    // because it was not created.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "quiet", "x"}));
    EXPECT_TRUE(CMetadataStore().ListUnflaggedNames().empty());

    store.AddListener(listener);  // twice registered: told twice
    store.Set("b", "1");
    // Six notifications so far plus one for each of the two registrations makes eight.
    EXPECT_EQ(listener->count, 8);
    store.RemoveListener(listener);
    store.Set("b", "2");
    // RemoveListener takes away a single registration, so the other one still brings the count
    // from 8 to 9.
    EXPECT_EQ(listener->count, 9);
    store.RemoveListener(listener);
    store.RemoveListener(listener);  // not registered: nothing happens
    store.Set("b", "3");
    EXPECT_EQ(listener->count, 9);
}

// ---- JSON files ------------------------------------------------------------------------------

TEST_F(StorageTest, ReadJsonFileCodes) {
    struct Case {
        const char* name;
        std::string text;  // "<absent>": no such name
        bool ok;
        int code;
        std::string errorText;  // prefix of GetErrorText
    };
    // Empty or blank text gives -11, nesting that is too deep -12, and text that breaks off, such
    // as an unclosed string, -13; the other syntax errors give -10. Offsets count from zero: in
    // {"a":1e400} the number starts at 5. The zero-byte row passes its length of 4, as a plain
    // literal would end at the zero.
    const Case cases[] = {
        {"good", R"({"settings":{}})", true, 0, "Success"},
        {"absent", "<absent>", false, ENOENT, std::strerror(ENOENT)},
        {"empty", "", false, -11, "File is empty"},
        {"blank", "  \n", false, -11, "File is empty"},
        {"open brace", "{", false, -13,
         "JSON Parsing error 4:Missing a name for object member. @offset=1 [truncated?]"},
        {"trailing data", "{}a", false, -10,
         "JSON Parsing error 2:The document root must not be followed by other values. @offset=2"},
        {"byte-order mark", "\xef\xbb\xbf{\"settings\":{}}", true, 0, "Success"},
        {"bytes that are no UTF-8", "{\"a\":\"\xff\xfe\"}", false, -10,
         "JSON Parsing error 12:Invalid encoding in string."},
        {"lone low surrogate", R"({"a":"\udc00"})", false, -10, "JSON Parsing error 12:"},
        {"unterminated string", R"({"a":"b)", false, -13, "JSON Parsing error 11:"},
        {"lone surrogate", R"({"a":"\ud800"})", false, -13, "JSON Parsing error 9:"},
        {"number too big", R"({"a":1e400})", false, -10,
         "JSON Parsing error 13:Number too big to be stored in double. @offset=5"},
        {"deep nesting", std::string(200, '['), false, -12, "JSON Parsing error 16:"},
        {"zero byte", std::string("{}\0x", 4), false, -10, "JSON Parsing error 2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPreset_Provider_Memory provider;
        // The old code and text are there to be replaced: a successful read must reset them to 0
        // and "Success", and a failed one must put its own reason in their place.
        provider.SetErrorInfo(99, "stale");
        if (c.text != "<absent>") WriteText(provider, "f", c.text);
        JsonDocument doc;
        // The document starts as 1, so the last check of the loop can see that a failed read
        // leaves the caller's document untouched.
        doc.SetInt(1);
        EXPECT_EQ(ReadJsonFile(provider, doc, "f"), c.ok);
        EXPECT_EQ(provider.GetError(), c.code);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; rows may leave out the end of a message.
        EXPECT_EQ(provider.GetErrorText().rfind(c.errorText, 0), 0u) << provider.GetErrorText();
        EXPECT_EQ(WriteCompactJson(doc), c.ok ? R"({"settings":{}})" : "1");
    }
}

TEST_F(StorageTest, LoadJsonFileRetries) {
    struct Case {
        const char* name;
        std::string text;  // "<absent>": no such name
        bool container;
        int reads;
        std::vector<int> sleeps;
    };
    // The wait doubles from 5 ms, and four waits lie between at most five reads.
    const std::vector<int> all = {5, 10, 20, 40};
    // Whether a read is repeated depends on the error. Truncated and empty files are tried again
    // anywhere, a missing one only inside a container, and trailing data not at all. The deep
    // nesting row gets a single repeat after 5 ms, not the full series.
    const Case cases[] = {
        {"missing outside a container", "<absent>", false, 1, {}},
        {"missing inside a container", "<absent>", true, 5, all},
        {"truncated", "{", false, 5, all},
        {"empty", "", false, 5, all},
        {"trailing data", "{}a", false, 1, {}},
        {"trailing data in a container", "{}a", true, 1, {}},
        {"handler stop", std::string(200, '['), false, 2, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeProvider provider;
        // Writing through the helper raises the write count only, so the read count checked below
        // starts at zero.
        if (c.text != "<absent>") WriteText(provider, "state.json", c.text);
        SetRunningInContainerForTesting(c.container);
        sleeps_.clear();
        Logs().clear();
        JsonDocument doc;
        EXPECT_FALSE(LoadJsonFile(provider, doc, "state.json"));
        EXPECT_EQ(provider.reads, c.reads);
        EXPECT_EQ(sleeps_, c.sleeps);
        // There is one warning per wait, so the last failed read adds none. The ASSERT guards the
        // indexing in the loop that follows.
        ASSERT_EQ(LogsAt("WARN").size(), c.sleeps.size());
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            const std::string tail = "), retrying in " + std::to_string(c.sleeps[i]) + " ms";
            const std::string line = LogsAt("WARN")[i];
            EXPECT_EQ(line.rfind("Loading state.json: failed to read file (", 0), 0u) << line;
            // The start and the end of the line are compared separately, which leaves out the
            // error text between them, as it differs from row to row.
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        }
    }

    // A file that turns up between two reads is taken.
    class LateProvider : public ProbeProvider {
      public:
        std::unique_ptr<std::istream> Read(const fs::path& name, std::ios_base::openmode mode) override {
            // The base call raises the counter after this check, so a value of 2 means the third
            // read is about to start: two reads see the broken text, and this one finds the good
            // text.
            if (reads == 2) WriteText(*this, name, R"({"late":true})");
            return ProbeProvider::Read(name, mode);
        }
    } late;
    WriteText(late, "state.json", "{");
    late.reads = 0;
    SetRunningInContainerForTesting(false);
    JsonDocument doc;
    EXPECT_TRUE(LoadJsonFile(late, doc, "state.json"));
    EXPECT_EQ(late.reads, 3);
    EXPECT_EQ(WriteCompactJson(doc), R"({"late":true})");
}

TEST_F(StorageTest, ContainerDetection) {
    struct Case {
        std::vector<std::string> present;  // environment names and paths that exist
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{"KUBERNETES_SERVICE_HOST"}, true},
        {{"/.dockerenv"}, true},
        {{"/run/.containerenv"}, true},
        {{"OTHER", "/other"}, false},
    };
    for (const Case& c : cases) {
        // One lookup answers for both environment names and paths, so a row can list either kind.
        // Passing the lookups in also keeps the result independent of the machine the test runs
        // on.
        const auto has = [&](const char* what) {
            return std::find(c.present.begin(), c.present.end(), what) != c.present.end();
        };
        EXPECT_EQ(DetectRunningInContainer({has, has}), c.expected);
    }
}

TEST_F(StorageTest, SaveJsonFileWritesThroughATemporaryName) {
    JsonDocument value;
    ASSERT_TRUE(ParseJsonText(R"({"settings":{"x":0.1234567890123456,"on":true}})", value));

    TempFolder folder;
    CPreset_Provider_Directory directory;
    ASSERT_TRUE(directory.OpenDirectory(folder.path()));
    ASSERT_TRUE(SaveJsonFile(directory, value, "state.json"));
    // The number loses its last digits: 0.1234567890123456 is written with thirteen decimals. A
    // saved value read back may therefore differ slightly from the one in memory.
    EXPECT_EQ(ReadFile(folder.path() / "state.json"),
              "{\n    \"settings\": {\n        \"x\": 0.1234567890123,\n        \"on\": true\n    }\n}");
    EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));

    struct Case {
        const char* name;
        std::function<void(ProbeProvider&)> prepare;
        fs::path target;
        int code;
    };
    // Read-only storage and an empty name are refused with codes of their own, EROFS and EINVAL,
    // while a stream that fails during the write ends in EIO.
    const Case cases[] = {
        {"read-only", [](ProbeProvider& p) { p.SetReadOnly(true); }, "state.json", EROFS},
        {"empty name", [](ProbeProvider&) {}, "", EINVAL},
        {"failed write", [](ProbeProvider& p) { p.failWrites = true; }, "state.json", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeProvider provider;
        // The good text has to be stored before the row's preparation runs, since that may make
        // writes fail.
        WriteText(provider, "state.json", "good");
        provider.writes = 0;
        c.prepare(provider);
        // The failing stream sets no system error, so a value left in errno by an earlier call
        // could be mistaken for the cause of the failure.
        errno = 0;
        EXPECT_FALSE(SaveJsonFile(provider, value, c.target));
        EXPECT_EQ(provider.GetError(), c.code);
        // No rename may happen after a failure, because the rename is the step that replaces the
        // good file.
        EXPECT_EQ(provider.renames, 0);
        EXPECT_EQ(ReadText(provider, "state.json"), "good");
        EXPECT_FALSE(provider.Exists("state.json.tmp"));
    }

    ProbeProvider provider;
    // JSON has no form for a number that is not finite, so here the serialization fails although
    // the storage works.
    JsonValue notFinite(std::nan(""));
    Logs().clear();
    EXPECT_FALSE(SaveJsonFile(provider, notFinite, "state.json"));
    EXPECT_EQ(provider.GetError(), EIO);
    EXPECT_EQ(provider.GetErrorMessage(), "JSON serialization failed");
    EXPECT_FALSE(provider.Exists("state.json.tmp"));
    // The log names the temporary file, as that is what was being written. No system text follows
    // it here, unlike the missing folder case at the end of this test.
    EXPECT_EQ(LogsAt("ERROR"), std::vector<std::string>{"Failed to save  state.json.tmp"});

    CPreset_Provider_Directory missing;
    missing.OpenDirectory(folder.path() / "gone");
    missing.SetReadOnly(false);
    EXPECT_FALSE(SaveJsonFile(missing, value, "state.json"));  // a missing folder is read-only
    EXPECT_EQ(missing.GetError(), EROFS);

    CPreset_Provider_Directory noFolder;
    ASSERT_TRUE(noFolder.OpenDirectory(folder.path()));
    Logs().clear();
    // The folder "sub" does not exist and a save does not create it, so opening the temporary file
    // fails and the system's reason reaches both the code and the log.
    EXPECT_FALSE(SaveJsonFile(noFolder, value, "sub/state.json"));
    EXPECT_EQ(noFolder.GetError(), ENOENT);
    EXPECT_EQ(LogsAt("ERROR"), std::vector<std::string>{std::string("Failed to save  sub/state.json.tmp:") +
                                                        std::strerror(ENOENT)});
}

// ---- state store -----------------------------------------------------------------------------

// The processing object's side: a two-member settings record under "settings" > "wm".
class FakeOwner : public IStateSettings {
  public:
    struct Settings {
        bool on = false;
        std::string channelname;
        bool operator==(const Settings&) const = default;
    };

    CJsonResult WriteStateSettings(JsonValue& document) override {
        std::lock_guard<std::mutex> lock(mutex);
        return WriteJsonMemberWith(document, 0, "settings", [&](JsonValue& settings, std::uint32_t) {
            return WriteJsonMemberWith(settings, 0, "wm", [&](JsonValue& wm, std::uint32_t) {
                CJsonResult r = WriteJsonMember(wm, 0, "on", live.on);
                // Merging the two results lets both members be written and a failure of either one
                // count.
                r.Merge(WriteJsonMember(wm, 0, "channelname", live.channelname));
                return r;
            });
        });
    }
    CJsonResult ApplyStateSettings(const JsonValue& settings, bool synchronize, bool& changed) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The copy starts from the live record, so members that are absent or null in the file
        // keep their current values.
        Settings target = live;
        CJsonResult r = ReadStateSettingsForm(settings, "wm", [&](const JsonValue& wm, std::uint32_t flags) {
            CJsonResult m = ReadJsonMember(wm, flags, "on", target.on);
            // The second member is read even when the first was bad, which is how a file with a
            // wrong "on" still brings its channel name.
            m.Merge(ReadJsonMember(wm, flags, "channelname", target.channelname));
            return m;
        });
        // The change is worked out against the live record before it is overwritten on the next
        // line. A plain load reports no change, whatever it read.
        changed = synchronize && r.ok && !(target == live);
        // A synchronization with a failed result leaves the record as it is; a plain load takes
        // whatever could be read.
        if (!synchronize || r.ok) live = target;
        return r;
    }
    void ReloadStateIntoProcessor() override { ++reloads; }

    std::mutex mutex;
    Settings live;
    int reloads = 0;
};

class StateStoreTest : public StorageTest {
  protected:
    std::shared_ptr<CPreset_Provider_Directory> OpenFolder() {
        auto provider = std::make_shared<CPreset_Provider_Directory>();
        // This is an EXPECT because the function returns a value, and a gtest ASSERT can only
        // stand in a function that returns void.
        EXPECT_TRUE(provider->OpenDirectory(folder_.path()));
        return provider;
    }
    std::string StateFile() { return ReadFile(folder_.path() / "state.json"); }
    static std::string Form(bool on, const std::string& channel) {
        // The text matches a save character for character, including indentation and member order.
        // The channel goes in unescaped, so callers pass names without quotes or backslashes.
        return "{\n    \"settings\": {\n        \"wm\": {\n            \"on\": " +
               std::string(on ? "true" : "false") + ",\n            \"channelname\": \"" + channel +
               "\"\n        }\n    }\n}";
    }

    TempFolder folder_;
    // The stores are locals of the tests and work on this owner by reference, so as a fixture
    // member it outlives them.
    FakeOwner owner_;
    api::CParameters params_;
};

TEST_F(StateStoreTest, FirstStartWritesTheDefaults) {
    for (bool container : {false, true}) {
        SCOPED_TRACE(container ? "in a container" : "outside");
        // A folder of its own gives the second round a first start too; the fixture's folder would
        // already hold the file from the first round.
        TempFolder folder;
        auto provider = std::make_shared<CPreset_Provider_Directory>();
        ASSERT_TRUE(provider->OpenDirectory(folder.path()));
        SetRunningInContainerForTesting(container);
        Logs().clear();
        sleeps_.clear();
        CStateStore store(owner_, params_);
        store.SetProvider(provider);
        // The answer is false because nothing was loaded, even though the defaults are written
        // successfully during the call.
        EXPECT_FALSE(store.LoadState());
        // A missing file is waited for inside a container and accepted at once outside, so only
        // the container round shows the four waits and their warnings.
        EXPECT_EQ(sleeps_, container ? (std::vector<int>{5, 10, 20, 40}) : std::vector<int>{});
        EXPECT_EQ(LogsAt("WARN").size(), container ? 4u : 0u);
        EXPECT_EQ(LogsAt("ERROR"),
                  std::vector<std::string>{std::string("Loading state.json: failed to read file (") +
                                           std::strerror(ENOENT) + ")"});
        EXPECT_EQ(LogsAt("INFO"), std::vector<std::string>{"Initializing default state"});
        // Writing the defaults goes through the same change detection as an ordinary save, which
        // is where this line comes from.
        EXPECT_EQ(LogsAt("VERB3"), std::vector<std::string>{"Settings changes detected: saving"});
        EXPECT_EQ(ReadFile(folder.path() / "state.json"), Form(false, ""));
        EXPECT_FALSE(fs::exists(folder.path() / "state.json.tmp"));
        EXPECT_EQ(owner_.reloads, 0);  // nothing was loaded into the processor
    }
}

TEST_F(StateStoreTest, LoadAppliesTheFileAndKeepsGoingPastBadMembers) {
    struct Case {
        const char* name;
        std::string file;
        bool answer;
        FakeOwner::Settings after;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    };
    // A bad member costs a warning and its own value only: with "on" given as "yes", the flag
    // stays false and "Ch" is still taken. A section that is not an object is an error, yet the
    // load still answers true, since the file itself could be read.
    const Case cases[] = {
        {"good file", R"({"settings":{"wm":{"on":true,"channelname":"Ch"}}})", true, {true, "Ch"}, {}, {}},
        {"on as text",
         R"({"settings":{"wm":{"on":"yes","channelname":"Ch"}}})",
         true,
         {false, "Ch"},
         {R"(LoadState: settings: ignored  JSON is not a Bool but String ("yes") in wm.on)"},
         {}},
        {"wm not an object",
         R"({"settings":{"wm":7}})",
         true,
         {false, "old"},
         {"LoadState: settings: ignored  JSON is not an object but Number (7) in wm"},
         {}},
        {"settings an array, with preset",
         R"({"settings":[1],"preset":{}})",
         true,
         {false, "old"},
         {},
         {"LoadState: failed to reload settings: JSON is not an object but Array ([1])",
          "LoadState: failed to reload preset : JSON is not an object but Array ([1])"}},
        {"preset not an object",
         R"({"settings":null,"preset":3})",
         true,
         {false, "old"},
         {},
         {"LoadState: failed to reload preset : JSON is not an object but Number (3)"}},
        {"members absent or null",
         R"({"settings":{"wm":{"on":null}},"preset":null})",
         true,
         {false, "old"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(folder_.path() / "state.json", c.file);
        // The rows share one owner, so its record and its counter are reset; "old" shows which
        // members a row left alone.
        owner_.live = {false, "old"};
        owner_.reloads = 0;
        CStateStore store(owner_, params_);
        store.SetProvider(OpenFolder());
        Logs().clear();
        EXPECT_EQ(store.LoadState(), c.answer);
        EXPECT_EQ(owner_.live, c.after);
        // The processor is reloaded once even when the settings section could not be applied.
        EXPECT_EQ(owner_.reloads, 1);
        EXPECT_EQ(LogsAt("WARN"), c.warnings);
        EXPECT_EQ(LogsAt("ERROR"), c.errors);
        EXPECT_EQ(ReadFile(folder_.path() / "state.json"), c.file);  // a load writes nothing
    }
}

TEST_F(StateStoreTest, AnUnusableFileIsKeptAside) {
    struct Case {
        const char* name;
        std::string file;
    };
    // The first row does not parse; the others are valid JSON without a "settings" member to load.
    // Both kinds are treated alike: the file is moved aside and a new one written.
    const Case cases[] = {
        {"not JSON", "{\"settings\": {\"wm\": {\"on\": tru"},
        {"no settings", R"({"other":1})"},
        {"array root", "[]"},
        {"null root", "null"},
    };
    const fs::path bad = folder_.path() / "state.json.bad";
    // A copy from before the test shows that an existing one is moved on to the next number and
    // not overwritten.
    WriteFile(bad, "older");
    std::string previous = "older";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(folder_.path() / "state.json", c.file);
        owner_.live = {true, "kept"};
        CStateStore store(owner_, params_);
        store.SetProvider(OpenFolder());
        Logs().clear();
        EXPECT_FALSE(store.LoadState());
        EXPECT_EQ(ReadFile(bad), c.file);
        // The variable previous holds what .bad contained before this round, so the check follows
        // the copies as they shift by one place per load.
        EXPECT_EQ(ReadFile(folder_.path() / "state.json.bad.1"), previous) << "the copy before is kept";
        previous = c.file;
        EXPECT_EQ(StateFile(), Form(true, "kept"));
        // An unusable file must not disturb the live record, which is also what the new state file
        // is written from.
        EXPECT_EQ(owner_.live, (FakeOwner::Settings{true, "kept"}));
        const auto errors = LogsAt("ERROR");
        // The first error gives the reason for the failed load, which differs between the rows;
        // the second, compared below, reports the move.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[1], "Loading state.json: unusable file moved to state.json.bad");
    }
    // Four copies, newest first; the fifth unusable file ("older") was dropped.
    EXPECT_EQ(ReadFile(folder_.path() / "state.json.bad.2"), cases[1].file);
    // After four rows .bad holds the last one, .bad.1 the third, .bad.2 the second and .bad.3 the
    // first.
    EXPECT_EQ(ReadFile(folder_.path() / "state.json.bad.3"), cases[0].file);
    EXPECT_FALSE(fs::exists(folder_.path() / "state.json.bad.4"));
    for (const char* name : {"state.json.bad.1", "state.json.bad.2", "state.json.bad.3"})
        std::filesystem::remove(folder_.path() / name);

    // Read-only: the file is neither moved nor replaced.
    WriteFile(folder_.path() / "state.json", "garbage");
    // The copy left by the loop has to go first, or the last check could not tell whether the
    // read-only load had moved the file.
    std::filesystem::remove(folder_.path() / "state.json.bad");
    CStateStore store(owner_, params_);
    store.SetProvider(OpenFolder());
    store.SetReadOnly(true);
    EXPECT_FALSE(store.LoadState());
    EXPECT_EQ(StateFile(), "garbage");
    EXPECT_FALSE(fs::exists(folder_.path() / "state.json.bad"));
}

TEST_F(StateStoreTest, AfterAFailedReadTheSettingsAreWrittenAgain) {
    WriteFile(folder_.path() / "state.json", Form(true, "A"));
    owner_.live = {false, ""};
    CStateStore store(owner_, params_);
    store.SetProvider(OpenFolder());
    // The load makes the file's settings the ones the store knows as stored. The steps below then
    // show that this knowledge is dropped once the file turns out to be damaged.
    ASSERT_TRUE(store.LoadState());
    ASSERT_EQ(owner_.live, (FakeOwner::Settings{true, "A"}));

    // Damaged between two loads: moved aside, and the settings the file held are written anew.
    WriteFile(folder_.path() / "state.json", "{\"settings\": tr");
    EXPECT_FALSE(store.LoadState());
    EXPECT_EQ(ReadFile(folder_.path() / "state.json.bad"), "{\"settings\": tr");
    EXPECT_EQ(StateFile(), Form(true, "A"));

    // Unreadable while the instance runs: the next save writes, though the settings kept still.
    for (const char* damage : {"{", R"({"other":1})"}) {
        SCOPED_TRACE(damage);
        WriteFile(folder_.path() / "state.json", damage);
        // A failed synchronization must make the store forget what it last read or wrote.
        // Otherwise the save below would compare equal settings, see no change and leave the
        // damaged text in place.
        EXPECT_TRUE(store.SynchronizeStateLoad().failed);
        EXPECT_TRUE(store.SaveState());
        EXPECT_EQ(StateFile(), Form(true, "A"));
    }
}

TEST_F(StateStoreTest, SavesOnlyChangesAndRetriesAFailedSave) {
    auto provider = std::make_shared<ProbeProvider>();
    CStateStore store(owner_, params_);
    store.SetProvider(provider);

    struct Step {
        const char* name;
        std::function<void()> change;
        bool failWrites;
        bool answer;
        int writes;  // in all, after the step
        std::vector<std::string> verb3;
    };
    // The counts include failed attempts: the failing save raises the total to 2. The next step
    // changes nothing but still writes, giving 3, because a failed save does not count as stored.
    // A save with nothing to write answers true.
    const Step steps[] = {
        {"first save", [] {}, false, true, 1, {"Settings changes detected: saving"}},
        {"no change", [] {}, false, true, 1, {}},
        {"change, write fails",
         [&] { owner_.live.on = true; },
         true,
         false,
         2,
         {"Settings changes detected: saving"}},
        {"same settings, tried again", [] {}, false, true, 3, {"Settings changes detected: saving"}},
        {"no change again", [] {}, false, true, 3, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        // Set anew in each step, so the failure ends with its own row and the retry after it can
        // succeed.
        provider->failWrites = s.failWrites;
        Logs().clear();
        EXPECT_EQ(store.SaveState(), s.answer);
        EXPECT_EQ(provider->writes, s.writes);
        EXPECT_EQ(LogsAt("VERB3"), s.verb3);
    }
    EXPECT_EQ(ReadText(*provider, "state.json"), Form(true, ""));
}

TEST_F(StateStoreTest, ReadOnlyStateReportsAChangeOnce) {
    auto provider = std::make_shared<ProbeProvider>();
    CStateStore store(owner_, params_);
    store.SetProvider(provider);
    store.SetReadOnly(true);
    const std::vector<std::string> once = {"Settings changes detected (but state is read-only)"};
    struct Step {
        bool on;
        std::vector<std::string> verb3;
    };
    // A change is measured against the settings last reported, so a repeated value stays silent,
    // and switching back to false counts as a new change.
    const Step steps[] = {{true, once}, {true, {}}, {false, once}, {false, {}}};
    for (const Step& s : steps) {
        owner_.live.on = s.on;
        Logs().clear();
        // The answer is true although nothing is written: a read-only state is not treated as a
        // failed save.
        EXPECT_TRUE(store.SaveState());
        EXPECT_EQ(LogsAt("VERB3"), s.verb3);
    }
    EXPECT_EQ(provider->writes, 0);
}

TEST_F(StateStoreTest, SynchronizationIgnoresTheEchoOfItsOwnSave) {
    auto provider = OpenFolder();
    CStateStore store(owner_, params_);
    store.SetProvider(provider);
    owner_.live = {true, "A"};
    ASSERT_TRUE(store.SaveState());

    // The watch reports the store's own write after the operator already set more.
    owner_.live = {true, "B"};
    CStateStore::SyncResult r = store.SynchronizeStateLoad();
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(owner_.live, (FakeOwner::Settings{true, "B"}));

    struct Case {
        const char* name;
        std::string file;
        bool changed;
        bool failed;
        FakeOwner::Settings after;
    };
    // The rows run against one store and one owner, so a row's expected record starts from the row
    // before. The second row differs from the file before it through "x" but holds equal settings,
    // so nothing changed. In the row with "on" given as 1, that member is skipped and "D" still
    // arrives.
    const Case cases[] = {
        {"external edit", Form(false, "C"), true, false, {false, "C"}},
        {"edit equal to the live record",
         R"({"settings":{"wm":{"on":false,"channelname":"C"}},"x":1})",
         false,
         false,
         {false, "C"}},
        {"no settings", R"({"x":2})", false, true, {false, "C"}},
        {"settings not an object", R"({"settings":5})", false, true, {false, "C"}},
        {"bad member is skipped",
         R"({"settings":{"wm":{"on":1,"channelname":"D"}}})",
         true,
         false,
         {false, "D"}},
        {"trailing data", "{}x", false, true, {false, "D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(folder_.path() / "state.json", c.file);
        Logs().clear();
        r = store.SynchronizeStateLoad();
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(owner_.live, c.after);
        // An error is logged exactly when the synchronization failed, so a skipped bad member may
        // not log at that level.
        EXPECT_EQ(LogsAt("ERROR").empty(), !c.failed);
    }
    EXPECT_EQ(owner_.reloads, 0);  // applying is the caller's business

    CStateStore noFolder(owner_, params_);
    auto missing = std::make_shared<CPreset_Provider_Directory>();
    missing->OpenDirectory(folder_.path() / "missing");
    noFolder.SetProvider(missing);
    r = noFolder.SynchronizeStateLoad();
    // A missing folder is neither a change nor a failure for a synchronization.
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.failed);
    Logs().clear();
    // Without a usable provider a load answers true and logs a warning, and the processor is still
    // reloaded once, as the count below shows.
    EXPECT_TRUE(noFolder.LoadState());
    EXPECT_EQ(LogsAt("WARN"), std::vector<std::string>{"LoadState: no good provider"});
    EXPECT_EQ(owner_.reloads, 1);
}

TEST_F(StateStoreTest, StateAndOnAirNames) {
    // In the current directory, where names are checked.
    const testing_support::TempFolder directory(fs::current_path(), "storage_test_dir", ".json");
    // This folder's name already ends in ".json", so nothing is appended to it and the check meets
    // the folder itself under the name given.
    const fs::path directoryName = directory.path().filename();
    struct Case {
        bool onAir;
        std::string text;
        std::string expected;
        std::vector<std::string> logs;
    };
    // The ending is added unless the name already has it in exactly this case: "cfg.JSON" becomes
    // "cfg.JSON.json", while "cfg.json" stays. Both slashes and backslashes separate folders, and
    // only the last part is kept. A name that is a folder falls back to the default.
    const Case cases[] = {
        {false, "state", "state.json", {"VERB4 Using state.json to store preset state"}},
        {false, "cfg.JSON", "cfg.JSON.json", {"VERB4 Using cfg.JSON.json to store preset state"}},
        {false, "state.txt", "state.txt.json", {"VERB4 Using state.txt.json to store preset state"}},
        {false,
         "sub/cfg",
         "cfg.json",
         {"WARN The state storage path has a path in it, ignored",
          "VERB4 Using cfg.json to store preset state"}},
        {false,
         "C:\\data\\cfg.json",
         "cfg.json",
         {"WARN The state storage path has a path in it, ignored",
          "VERB4 Using cfg.json to store preset state"}},
        {false,
         "/etc/cfg",
         "cfg.json",
         {"WARN The state storage path has a path in it, ignored",
          "VERB4 Using cfg.json to store preset state"}},
        {false,
         directoryName.string(),
         "state.json",
         {"ERROR The state storage path is a directory, reverting to default"}},
        {true, "state", "state.onair", {"VERB4 Using state.onair to store preset onair"}},
        {true,
         "../x",
         "x.onair",
         {"WARN The onair storage path has a path in it, ignored",
          "VERB4 Using x.onair to store preset onair"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CStateStore store(owner_, params_);
        Logs().clear();
        if (c.onAir) {
            store.SetOnAirName(c.text);
            EXPECT_EQ(store.GetOnAirName(), c.expected);
        } else {
            store.SetStateName(c.text);
            EXPECT_EQ(store.GetStateName(), c.expected);
        }
        // The whole log is compared with severities and order, which also shows that the fallback
        // to the default logs no "Using" line.
        EXPECT_EQ(Logs(), c.logs);
    }

    // A renamed state file is what the store reads and writes.
    CStateStore store(owner_, params_);
    store.SetProvider(OpenFolder());
    store.SetStateName("custom");
    owner_.live = {true, "N"};
    // False again because custom.json does not exist yet; this first start creates it from the
    // live record.
    EXPECT_FALSE(store.LoadState());
    EXPECT_EQ(ReadFile(folder_.path() / "custom.json"), Form(true, "N"));
}

TEST_F(StateStoreTest, NamesOutsideAsciiNameTheFilesTheyRead) {
    // The state name is UTF-8 text, as are the log lines; Windows reads a plain narrow file name in
    // its ANSI code page, where these characters would become others.
    const fs::path folder = folder_.path() / fs::path(u8"donn\u00e9es \u4e2d");
    // The folder's own name holds such characters too, so the provider's path and the file name
    // inside it are both put to the test.
    ASSERT_TRUE(fs::create_directory(folder));
    auto provider = std::make_shared<CPreset_Provider_Directory>();
    ASSERT_TRUE(provider->OpenDirectory(folder));
    CStateStore store(owner_, params_);
    store.SetProvider(provider);
    Logs().clear();
    store.SetStateName("r\xc3\xa9glages \xe4\xb8\xad");
    EXPECT_EQ(Logs(), std::vector<std::string>{
                          "VERB4 Using r\xc3\xa9glages \xe4\xb8\xad.json to store preset state"});
    owner_.live = {true, "N"};
    EXPECT_FALSE(store.LoadState());
    EXPECT_EQ(ReadFile(folder / fs::path(u8"r\u00e9glages \u4e2d.json")), Form(true, "N"));

    // A folder that is missing is named in the log as the same UTF-8 text.
    Logs().clear();
    CPreset_Provider_Directory missing;
    EXPECT_FALSE(missing.OpenDirectory(folder / fs::path(u8"\u00e9t\u00e9")));
    // u8string gives UTF-8 on any platform, whereas string() would use the narrow encoding of the
    // system. Its characters have a type of their own, so they are copied one by one into a
    // std::string for the comparison.
    const std::u8string missingText = (folder / fs::path(u8"\u00e9t\u00e9")).u8string();
    EXPECT_EQ(LogsAt("ERROR"), std::vector<std::string>{"State directory " +
                                                        std::string(missingText.begin(), missingText.end()) +
                                                        " does not exists, can not start"});
}

TEST_F(StateStoreTest, DebugLoadingRecords) {
    // The presence of the parameter turns the records on, whatever its value: even "0" and "false"
    // do not switch them off.
    for (const char* value : {"0", "false", ""}) {
        SCOPED_TRACE(value);
        api::CParameters params;
        params.Set("DEBUG_PRESETLOAD", value);
        // An empty "settings" object is enough for a successful load, and leaving out "preset"
        // brings the third record.
        WriteFile(folder_.path() / "state.json", R"({"settings":{}})");
        CStateStore store(owner_, params);
        store.SetProvider(OpenFolder());
        Logs().clear();
        EXPECT_TRUE(store.LoadState());
        EXPECT_EQ(LogsAt("VERB"),
                  (std::vector<std::string>{"(DEBUG_PRESETLOAD) Loading state from storage",
                                            "(DEBUG_PRESETLOAD) Loaded state file 'state.json'",
                                            "(DEBUG_PRESETLOAD) no preset data found in state"}));
    }
    CStateStore quiet(owner_, params_);
    quiet.SetProvider(OpenFolder());
    Logs().clear();
    // The state file from the loop is still there, so this is the same load without the parameter,
    // and the silence is due to that alone.
    quiet.LoadState();
    EXPECT_TRUE(LogsAt("VERB").empty());
}

}  // namespace
}  // namespace framework
