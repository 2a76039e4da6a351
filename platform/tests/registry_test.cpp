// ctest-labels: concurrency
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "registry_hive.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
namespace err = platform::registry_error;
namespace type = platform::registry_type;
namespace rights = platform::registry_access;
namespace notify = platform::registry_notify;
using platform::RegistryKey;
using platform::RegistryRoot;

// These two variables carry the parent's key and the task to a child process. That the key is set
// is also how the fixture knows that it runs in a child.
constexpr const char* kChildKeySetting = "QUIRAL_REGISTRY_CHILD_KEY";
constexpr const char* kChildModeSetting = "QUIRAL_REGISTRY_CHILD_MODE";
constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

std::string utf8(std::u16string_view text) {
    return platform::utf16ToUtf8(text);
}

std::u16string wide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// Takes ints so that characters and numbers can be mixed in one list without narrowing errors; the
// values used fit in a byte.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

// A process running this test program with one test selected and the given settings added.
class ChildProcess {
  public:
    // The settings go into this process's own environment, the child starts with a copy of it, and
    // then they are removed again. They have to be gone before the constructor returns, or the
    // parent's TearDown would take itself for a child and leave its key behind.
    ChildProcess(const std::string& test, const std::vector<std::pair<std::string, std::string>>& settings) {
        for (const auto& [name, value] : settings)
            platform::setEnvironment(name, value);
        start("--gtest_filter=" + test);
        for (const auto& [name, value] : settings)
            platform::setEnvironment(name, std::nullopt);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Waits even when an assertion has left the test early, so no child outlives the object and no
    // key is deleted under a running one.
    ~ChildProcess() { wait(); }

    bool started() const { return started_; }

    // The exit code, or minus the signal that ended it.
    int wait() {
        // The value for a child that never started lies outside both the usual exit codes and the
        // negated signal numbers.
        if (!started_) return -1000;
        // A process can be reaped once, and on Windows reaping closes its handle. The result is
        // kept, so a call to wait followed by the destructor reaps only one time.
        if (!finished_) {
            finished_ = true;
            code_ = reap();
        }
        return code_;
    }

  private:
#ifdef _WIN32
    void start(const std::string& filter) {
        const std::string self = platform::executablePath();
        // The quotes keep a program path with spaces in one piece. The string is not const because
        // CreateProcessW may write into the command line it is given.
        std::u16string commandLine = u"\"" + wide(self) + u"\" " + wide(filter);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(reinterpret_cast<const wchar_t*>(wide(self).c_str()),
                                    reinterpret_cast<wchar_t*>(commandLine.data()), nullptr, nullptr, FALSE,
                                    0, nullptr, nullptr, &startup, &info_) != FALSE;
        // The thread handle is not needed and is closed at once; the process handle stays open
        // until reap has read the exit code.
        if (started_) ::CloseHandle(info_.hThread);
    }
    int reap() {
        ::WaitForSingleObject(info_.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(info_.hProcess, &code);
        ::CloseHandle(info_.hProcess);
        return static_cast<int>(code);
    }
    PROCESS_INFORMATION info_{};
#else
    // The filter is taken by value because argv needs a pointer to characters that may be changed.
    void start(std::string filter) {
        const std::string self = platform::executablePath();
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // Test options set for the parent must not reach the child. A shard setting, for
            // example, could leave out the one test that the filter selects, and an output setting
            // could overwrite the parent's report.
            if (std::string(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
        }
        // These pointers lead into the strings of env. They are taken only once env is complete,
        // since a growing vector moves its strings.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        // posix_spawn returns an error number and not -1, so 0 is its one sign of success.
        started_ = ::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
    }
    int reap() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1000;
        // An exit code of 1 gives 1, while death by SIGKILL gives -9, so a failed child and a
        // killed one cannot be confused.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    pid_t pid_ = 0;
#endif
    bool started_ = false;
    bool finished_ = false;
    int code_ = 0;
};

// Each test works below a key of its own in the user hive: on Linux in a temporary system root, on
// Windows in the real registry, removed afterwards.
class Registry : public testing::Test {
  protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = u"Software\\QuiralTests\\registry-" + wide(std::to_string(platform::currentProcessId())) +
                u"-" + wide(name);
        // Both settings are saved before anything changes them, so that TearDown can put them back
        // even after a failed test.
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
        savedElevated_ = platform::getEnvironment("QUIRAL_ELEVATED");
        // A child inherits the parent's system root and must not make one of its own. It returns
        // with base_ unopened, so the child tests open their key through path_.
        if (auto child = platform::getEnvironment(kChildKeySetting)) {
            path_ = wide(*child);  // the parent's key, in the parent's root
            return;
        }
#ifndef _WIN32
        root_ = fs::temp_directory_path() /
                ("quiral-registry-" + std::to_string(platform::currentProcessId()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Must come before the first registry call below, which would otherwise work in whatever
        // root was set before.
        platform::setEnvironment(platform::systemRootSetting, root_.string());
#endif
        auto made = RegistryKey::root(RegistryRoot::kCurrentUser).create(path_, rights::kAllAccess);
        ASSERT_EQ(made.error, err::kSuccess);
        base_ = std::move(made.value);
    }

    void TearDown() override {
        // The fixture's own handle is closed before the key is deleted.
        base_.close();
        // The key and the root belong to the parent, which still reads them after the child has
        // ended.
        if (platform::getEnvironment(kChildKeySetting)) return;
        // The deletions come before the settings are put back: once the old root is in force
        // again, the same path would lead into another registry.
        RegistryKey::root(RegistryRoot::kCurrentUser).deleteTree(path_);
        // The key is shared with other runs. Deleting it fails while it has subkeys, so the result
        // is ignored.
        RegistryKey::root(RegistryRoot::kCurrentUser)
            .deleteKey(u"Software\\QuiralTests");  // when no other is left
        platform::setEnvironment("QUIRAL_ELEVATED", savedElevated_);
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        // The root stays empty on Windows, where there is no folder to remove.
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Creates or opens a key below the test's own. It returns a value, so it can only note a
    // failure with EXPECT; an ASSERT needs a function returning void.
    RegistryKey make(std::u16string_view path, std::uint32_t access = rights::kAllAccess) {
        auto made = base_.create(path, access);
        EXPECT_EQ(made.error, err::kSuccess) << utf8(path);
        return std::move(made.value);
    }

    // Callers check the result, so a change that is never signalled fails the test after a minute
    // instead of hanging it.
    static bool waitSet(const platform::ManualResetEvent& event) {
        return event.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    }

    std::u16string path_;
    fs::path root_;
    std::optional<std::string> savedRoot_;
    std::optional<std::string> savedElevated_;
    RegistryKey base_;
};

TEST_F(Registry, TypedReadsFollowTheStoredType) {
    const std::u16string bare(129, u'w');  // written without its terminating zero
    ASSERT_EQ(base_.setString(u"Text", u"abc"), err::kSuccess);
    // The last argument leaves the terminating zero out. The 129 characters are then stored as 258
    // bytes, which the raw read further down counts.
    ASSERT_EQ(base_.setString(u"Bare", bare, false), err::kSuccess);
    ASSERT_EQ(base_.setString(u"Expand", u"%windir%\\x", true, type::kExpandSz), err::kSuccess);
    ASSERT_EQ(base_.setMultiString(u"Multi", {u"a", u"bc"}), err::kSuccess);
    ASSERT_EQ(base_.setDword(u"Dword", 0xFFFFFFFFu), err::kSuccess);
    // Two to the power of 40 plus one does not fit in 32 bits: a read that cut it down would give
    // 1 and not 1099511627777.
    ASSERT_EQ(base_.setQword(u"Qword", (std::uint64_t{1} << 40) + 1), err::kSuccess);
    ASSERT_EQ(base_.setValue(u"Binary", type::kBinary, bytesOf({0, 1, 2})), err::kSuccess);
    // Three bytes under a four-byte type: writing them is allowed, and only the typed read
    // objects.
    ASSERT_EQ(base_.setValue(u"Short", type::kDword, bytesOf({1, 2, 3})), err::kSuccess);

    enum class Read { kString, kStringOrExpand, kMulti, kDword, kQword };
    struct Case {
        const char16_t* name;
        Read read;
        std::uint32_t error;
        std::string expected;  // the text, the texts joined by '|', or the number in decimal
    };
    // Two errors are kept apart. A value of another type than the one asked for gives
    // kUnsupportedType, while the right type with the wrong size, as in "Short", gives
    // kDataTypeMismatch.
    const Case cases[] = {
        {u"Text", Read::kString, err::kSuccess, "abc"},
        {u"tEXT", Read::kString, err::kSuccess, "abc"},
        {u"Bare", Read::kString, err::kSuccess, std::string(129, 'w')},
        {u"Expand", Read::kString, err::kUnsupportedType, ""},
        {u"Expand", Read::kStringOrExpand, err::kSuccess, "%windir%\\x"},
        {u"Text", Read::kStringOrExpand, err::kSuccess, "abc"},
        {u"Dword", Read::kString, err::kUnsupportedType, ""},
        {u"Missing", Read::kString, err::kFileNotFound, ""},
        {u"Missing", Read::kDword, err::kFileNotFound, ""},
        {u"Multi", Read::kMulti, err::kSuccess, "a|bc"},
        {u"Text", Read::kMulti, err::kUnsupportedType, ""},
        {u"Dword", Read::kDword, err::kSuccess, "4294967295"},
        {u"Dword", Read::kQword, err::kUnsupportedType, ""},
        {u"Qword", Read::kQword, err::kSuccess, "1099511627777"},
        {u"Qword", Read::kDword, err::kUnsupportedType, ""},
        {u"Binary", Read::kDword, err::kUnsupportedType, ""},
        {u"Short", Read::kDword, err::kDataTypeMismatch, ""},
    };
    for (const auto& c : cases) {
        std::uint32_t error = 0;
        std::string got;
        switch (c.read) {
            case Read::kString:
            case Read::kStringOrExpand: {
                // Only the mask differs between the two kinds. With kSz alone the expandable text
                // is refused; with both bits it is read, and %windir% comes back as written.
                const auto r = base_.getString(
                    c.name, c.read == Read::kString
                                ? platform::registry_restrict::kSz
                                : platform::registry_restrict::kSz | platform::registry_restrict::kExpandSz);
                error = r.error;
                got = utf8(r.value);
                break;
            }
            case Read::kMulti: {
                const auto r = base_.getMultiString(c.name);
                error = r.error;
                for (const auto& t : r.value)
                    got += (got.empty() ? "" : "|") + utf8(t);
                break;
            }
            case Read::kDword: {
                const auto r = base_.getDword(c.name);
                error = r.error;
                // The number becomes text only after a successful read, so the failing rows can
                // expect an empty string whatever the value holds.
                got = r ? std::to_string(r.value) : "";
                break;
            }
            case Read::kQword: {
                const auto r = base_.getQword(c.name);
                error = r.error;
                got = r ? std::to_string(r.value) : "";
                break;
            }
        }
        EXPECT_EQ(error, c.error) << utf8(c.name) << " read " << static_cast<int>(c.read);
        EXPECT_EQ(got, c.expected) << utf8(c.name) << " read " << static_cast<int>(c.read);
    }

    // Raw reads give the bytes as written: no zero added to the bare text.
    struct Raw {
        const char16_t* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    };
    // Text is stored as UTF-16 with the low byte first. "abc" and its zero take 8 bytes; the list
    // of "a" and "bc" takes 12, with a zero after each text and one more at the end.
    const Raw raws[] = {
        {u"Text", type::kSz, bytesOf({'a', 0, 'b', 0, 'c', 0, 0, 0})},
        {u"Multi", type::kMultiSz, bytesOf({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0})},
        {u"Binary", type::kBinary, bytesOf({0, 1, 2})},
        {u"Dword", type::kDword, bytesOf({0xFF, 0xFF, 0xFF, 0xFF})},
        {u"Short", type::kDword, bytesOf({1, 2, 3})},
    };
    for (const auto& r : raws) {
        const auto read = base_.queryValue(r.name);
        ASSERT_EQ(read.error, err::kSuccess) << utf8(r.name);
        EXPECT_EQ(read.value.type, r.type) << utf8(r.name);
        EXPECT_EQ(read.value.data, r.data) << utf8(r.name);
    }
    if (platform::runsUnderWine())
        std::printf("not checked: Wine adds the terminating zero that a text value was written without\n");
    else
        EXPECT_EQ(base_.queryValue(u"Bare").value.data.size(), 258u);
    EXPECT_EQ(base_.queryValue(u"Missing").error, err::kFileNotFound);

    // A write under another case replaces the value, whatever its type; a deleted value is missing.
    ASSERT_EQ(base_.setDword(u"TEXT", 7), err::kSuccess);
    EXPECT_EQ(base_.getDword(u"text").value, 7u);
    // Eight names were written above. Writing "TEXT" replaced "Text", so the count is still 8 and
    // not 9.
    EXPECT_EQ(base_.queryInfo().value.values, 8u);
    EXPECT_EQ(base_.deleteValue(u"tExt"), err::kSuccess);
    EXPECT_EQ(base_.getDword(u"Text").error, err::kFileNotFound);
    EXPECT_EQ(base_.deleteValue(u"Text"), err::kFileNotFound);
}

TEST_F(Registry, NamesIgnoreCaseAndEnumerateInOrder) {
    // The names are created out of order on purpose, so that the order found below cannot be the
    // order of creation.
    for (const char16_t* name : {u"beta", u"_under", u"Alpha", u"gamma", u"ALPHA2"})
        make(name);
    // Created again under another case: the same key, keeping its first name.
    auto again = make(u"ALPHA");
    // The value is written through the "ALPHA" handle and read through "alpha", which shows that
    // both lead to one key.
    ASSERT_EQ(again.setDword(u"Mark", 1), err::kSuccess);
    auto opened = base_.open(u"alpha", rights::kRead);
    ASSERT_EQ(opened.error, err::kSuccess);
    EXPECT_EQ(opened.value.getDword(u"mark").value, 1u);

    std::vector<std::string> names;
    std::uint32_t index = 0;
    // Counts up from zero until a call fails; the end of the list must show as kNoMoreItems and
    // not as another error.
    for (;; ++index) {
        auto name = base_.enumSubKey(index);
        if (!name) {
            EXPECT_EQ(name.error, err::kNoMoreItems);
            break;
        }
        names.push_back(utf8(name.value));
    }
    // Ordered by upper-case forms: '_' comes after the letters.
    if (platform::runsUnderWine()) {
        std::printf("not checked: Wine orders names by their lower-case forms, '_' before the letters\n");
        // Moves the one name that Wine places differently to the end, so that the order of the
        // other four is still checked.
        names.erase(std::remove(names.begin(), names.end(), "_under"), names.end());
        names.push_back("_under");
    }
    // In upper case the letters end at 0x5A and '_' is 0x5F, so it comes last. "Alpha" keeps its
    // first spelling and precedes "ALPHA2", of which it is a prefix.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma", "_under"}));
    // Six calls to make, but "Alpha" and "ALPHA" are one key.
    EXPECT_EQ(base_.queryInfo().value.subKeys, 5u);

    // A path of several levels, created at once and opened under any case.
    make(u"One\\Two\\Three");
    EXPECT_EQ(base_.open(u"one\\TWO\\three", rights::kRead).error, err::kSuccess);
    EXPECT_EQ(base_.open(u"one\\missing", rights::kRead).error, err::kFileNotFound);
}

TEST_F(Registry, RightsAndDeletionRules) {
    make(u"Parent\\Child");
    // Both handles lead to the same key and differ only in the rights they were opened with, so
    // the refusals below come from the handle and not from the key.
    auto reader = base_.open(u"Parent", rights::kRead);
    auto writer = base_.open(u"Parent", rights::kWrite);
    ASSERT_TRUE(reader && writer);
    ASSERT_EQ(writer.value.setDword(u"V", 1), err::kSuccess);

    struct Case {
        const char* what;
        // The calls are stored and not made while the table is built. A case that Wine lacks is
        // therefore never run, and the others run in the order of the rows.
        std::function<std::uint32_t()> call;
        std::uint32_t expected;
        const char* wineLacks = nullptr;  // why the case is not checked under Wine
    };
    const RegistryKey& read = reader.value;
    const RegistryKey& write = writer.value;
    // The two create rows differ in whether the subkey exists. "Child" is there, so create merely
    // opens it and a read handle is enough, while "New" would have to be made. Deleting "Parent"
    // is refused because "Child" lies below it.
    const Case cases[] = {
        {"set value through a read handle", [&] { return read.setDword(u"V", 2); }, err::kAccessDenied},
        {"delete value through a read handle", [&] { return read.deleteValue(u"V"); }, err::kAccessDenied},
        {"create a subkey through a read handle", [&] { return read.create(u"New", rights::kRead).error; },
         err::kAccessDenied, "Wine creates subkeys through handles without the right to"},
        {"open an existing subkey through a read handle",
         [&] { return read.create(u"Child", rights::kRead).error; }, err::kSuccess},
        {"read a value through a write handle", [&] { return write.queryValue(u"V").error; },
         err::kAccessDenied},
        {"enumerate through a write handle", [&] { return write.enumSubKey(0).error; }, err::kAccessDenied},
        {"delete a key with subkeys", [&] { return base_.deleteKey(u"Parent"); }, err::kAccessDenied},
        {"delete a missing key", [&] { return base_.deleteKey(u"Nowhere"); }, err::kFileNotFound},
        {"delete a missing tree", [&] { return base_.deleteTree(u"Nowhere"); }, err::kFileNotFound},
        {"open a missing key", [&] { return base_.open(u"Nowhere", rights::kRead).error; },
         err::kFileNotFound},
    };
    for (const auto& c : cases) {
        if (c.wineLacks != nullptr && platform::runsUnderWine())
            std::printf("not checked: %s: %s\n", c.what, c.wineLacks);
        else
            EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Still the value from the start: the refused write and the refused deletion changed nothing.
    EXPECT_EQ(reader.value.getDword(u"V").value, 1u);

    // deleteKey needs the subkey gone first, so this goes from the bottom up; deleteTree below
    // removes all levels in one call.
    EXPECT_EQ(base_.deleteKey(u"Parent\\Child"), err::kSuccess);
    EXPECT_EQ(base_.deleteKey(u"Parent"), err::kSuccess);
    make(u"Tree\\A\\B");
    make(u"Tree\\C");
    EXPECT_EQ(base_.deleteTree(u"Tree"), err::kSuccess);
    EXPECT_EQ(base_.open(u"Tree", rights::kRead).error, err::kFileNotFound);
}

TEST_F(Registry, MachineHiveNeedsElevationToWrite) {
#ifndef _WIN32
    // The temporary root has no machine keys yet; Windows has this one.
    platform::setEnvironment("QUIRAL_ELEVATED", std::string("1"));
    // Has to happen while the elevation setting is 1, since the setting of 0 that follows would
    // refuse it.
    ASSERT_EQ(RegistryKey::root(RegistryRoot::kLocalMachine).create(u"SOFTWARE", rights::kRead).error,
              err::kSuccess);
#endif
    platform::setEnvironment("QUIRAL_ELEVATED", std::string("0"));
    const auto machine = RegistryKey::root(RegistryRoot::kLocalMachine);
    EXPECT_EQ(machine.open(u"SOFTWARE", rights::kRead).error, err::kSuccess);
    // The same key opened just before with read rights alone, so the added write right is what is
    // refused.
    EXPECT_EQ(machine.open(u"SOFTWARE", rights::kRead | rights::kWrite).error, err::kAccessDenied);
    EXPECT_EQ(machine.create(u"SOFTWARE\\QuiralTestsNever", rights::kRead | rights::kWrite).error,
              err::kAccessDenied);
    // The refused creation must not have left a key behind.
    EXPECT_EQ(machine.open(u"SOFTWARE\\QuiralTestsNever", rights::kRead).error, err::kFileNotFound);
}

TEST_F(Registry, DeletedKeyFailsEveryLaterCall) {
    // Creating the inner key also creates "Doomed" above it, so the next line opens an existing
    // key.
    auto doomed = make(u"Doomed\\Inner");
    auto outer = make(u"Doomed");
    auto pending = std::make_shared<platform::ManualResetEvent>();
    // Armed before the deletion, because a registration reports only what happens after it.
    ASSERT_EQ(outer.notifyChange(false, notify::kChangeLastSet, pending), err::kSuccess);
    // Both handles are still open here. The tree goes all the same, and the handles stay behind
    // without a key.
    ASSERT_EQ(base_.deleteTree(u"Doomed"), err::kSuccess);
    if (platform::runsUnderWine())
        std::printf("not checked: Wine signals no registration of a key when the key is deleted\n");
    else
        EXPECT_TRUE(waitSet(*pending)) << "the deletion signals the pending registration";

    // A key made again under the name is another key.
    make(u"Doomed");
    for (auto* key : {&doomed, &outer}) {
        struct Case {
            const char* what;
            std::uint32_t got;
        };
        // The calls are made while this table is filled, and the loop below only compares their
        // results. Opening with an empty path counts as well: a handle whose key is gone cannot be
        // opened anew through itself.
        const Case cases[] = {
            {"set value", key->setDword(u"V", 1)},
            {"query value", key->queryValue(u"V").error},
            {"typed read", key->getString(u"V").error},
            {"enumerate", key->enumSubKey(0).error},
            {"open below", key->open(u"", rights::kRead).error},
            {"create below", key->create(u"X", rights::kAllAccess).error},
            {"query info", key->queryInfo().error},
            {"notify",
             key->notifyChange(false, notify::kChangeName, std::make_shared<platform::ManualResetEvent>())},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.got, err::kKeyDeleted) << c.what;
    }
}

TEST_F(Registry, NotificationsFollowFilterAndSubtree) {
    auto watched = make(u"Watched");
    auto inner = make(u"Watched\\Inner");
    auto names = std::make_shared<platform::ManualResetEvent>();
    auto values = std::make_shared<platform::ManualResetEvent>();
    auto subtree = std::make_shared<platform::ManualResetEvent>();
    // Three registrations on one key: names only, values only, and values with the subtree
    // included. The changes below are chosen so that one of them fires at a time.
    ASSERT_EQ(watched.notifyChange(false, notify::kChangeName | notify::kThreadAgnostic, names),
              err::kSuccess);
    ASSERT_EQ(watched.notifyChange(false, notify::kChangeLastSet | notify::kThreadAgnostic, values),
              err::kSuccess);
    ASSERT_EQ(watched.notifyChange(true, notify::kChangeLastSet, subtree), err::kSuccess);

    // A value below: only the subtree registration.
    ASSERT_EQ(inner.setDword(u"V", 1), err::kSuccess);
    // The wait comes before the two negative checks. Looking at the other events before the change
    // was reported would prove nothing.
    ASSERT_TRUE(waitSet(*subtree));
    EXPECT_FALSE(values->isSet());
    EXPECT_FALSE(names->isSet());

    // A value of the key itself: the value registration, waited on together with a stop event.
    platform::ManualResetEvent stop;
    ASSERT_EQ(watched.setDword(u"V", 1), err::kSuccess);
    // The result is the position of the event that was set. The stop event is never set, so index
    // 1 means the value registration.
    const platform::ManualResetEvent* both[] = {&stop, values.get()};
    EXPECT_EQ(platform::waitAnyFor(both, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)),
              std::optional<std::size_t>(1));
    EXPECT_FALSE(names->isSet());

    // A new subkey: the name registration.
    make(u"Watched\\Added");
    EXPECT_TRUE(waitSet(*names));

    // One-shot: a fired registration stays quiet until armed again.
    values->reset();
    // The registration behind this event has already fired, and the event was just cleared. If the
    // registration were still live, this write would set the event again.
    ASSERT_EQ(watched.setDword(u"V", 2), err::kSuccess);
    auto rearmed = std::make_shared<platform::ManualResetEvent>();
    ASSERT_EQ(watched.notifyChange(false, notify::kChangeLastSet, rearmed), err::kSuccess);
    ASSERT_EQ(watched.setDword(u"V", 3), err::kSuccess);
    // Waiting for the new registration gives a late signal from the write before it time to show
    // up; the old event must still be clear then.
    EXPECT_TRUE(waitSet(*rearmed));
    EXPECT_FALSE(values->isSet());

    // A filter of zero names no kind of change and a null event could not be set, so both are
    // refused as bad parameters.
    EXPECT_EQ(watched.notifyChange(false, 0, rearmed), err::kInvalidParameter);
    EXPECT_EQ(watched.notifyChange(false, notify::kChangeName, nullptr), err::kInvalidParameter);
    // Opened with the right to query values alone, which does not include the right to register.
    auto reader = base_.open(u"Watched", rights::kQueryValue);
    EXPECT_EQ(reader.value.notifyChange(false, notify::kChangeName, rearmed), err::kAccessDenied);
}

TEST_F(Registry, ClosingAHandleReleasesItsRegistrations) {
    auto watched = make(u"Watched");
    // The registration keeps its own reference: the caller may let go of the event.
    std::weak_ptr<platform::ManualResetEvent> dropped;
    {
        auto event = std::make_shared<platform::ManualResetEvent>();
        dropped = event;
        ASSERT_EQ(watched.notifyChange(true, notify::kChangeName, event), err::kSuccess);
    }
    // The local pointer is gone, so the registration must be what keeps the event alive.
    EXPECT_FALSE(dropped.expired());
    auto kept = std::make_shared<platform::ManualResetEvent>();
    ASSERT_EQ(watched.notifyChange(true, notify::kChangeName, kept), err::kSuccess);

    std::uint32_t waited = 0;
    platform::ManualResetEvent done;
    // It does not matter whether the thread is already waiting when the key is closed: a wait cut
    // short and a call on a closed handle give the same error.
    std::thread waiter([&] {
        waited = watched.waitForChange(true, notify::kChangeName | notify::kChangeLastSet);
        done.set();
    });
    watched.close();
    // The event gives the wait a time limit, which join does not have. The result is read after
    // the join, so the two threads never touch it at the same time.
    EXPECT_TRUE(waitSet(done));
    waiter.join();
    EXPECT_EQ(waited, err::kInvalidHandle);
    EXPECT_TRUE(waitSet(*kept));
    // Closing must also drop the reference held by the registration, or the event would never be
    // freed.
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(watched.setDword(u"V", 1), err::kInvalidHandle);
}

TEST_F(Registry, SynchronousWaitReturnsOnAChange) {
    auto watched = make(u"Watched");
    std::uint32_t waited = 1;
    platform::ManualResetEvent done;
    std::thread waiter([&] {
        waited = watched.waitForChange(true, notify::kChangeName | notify::kChangeLastSet);
        done.set();
    });
    // The waiter arms at a moment of its own: changes go on until it has seen one.
    auto writer = make(u"Watched\\Deep");
    // A single write could come before the waiter is armed and be missed. A new value is therefore
    // written about every 20 milliseconds until the waiter reports back.
    for (std::uint32_t i = 0; !done.waitFor(std::chrono::milliseconds(20)); ++i)
        ASSERT_EQ(writer.setDword(u"Tick", i), err::kSuccess);
    waiter.join();
    EXPECT_EQ(waited, err::kSuccess);
}

// Child half of the next test: runs only when started by it.
TEST_F(Registry, ChildWritesAValue) {
    // In a normal run of the whole program the setting is missing and the test is skipped.
    if (platform::getEnvironment(kChildModeSetting) != std::optional<std::string>("write"))
        GTEST_SKIP() << "runs only as the child of AnotherProcessWakesTheWaiter";
    // The fixture has opened no key in a child, so this one is found by its full path. It is
    // opened and not created: the parent must have made it before.
    auto key = RegistryKey::root(RegistryRoot::kCurrentUser).open(path_ + u"\\Shared", rights::kAllAccess);
    ASSERT_EQ(key.error, err::kSuccess);
    ASSERT_EQ(key.value.setString(u"From", u"child"), err::kSuccess);
}

TEST_F(Registry, AnotherProcessWakesTheWaiter) {
    auto shared = make(u"Shared");
    auto changed = std::make_shared<platform::ManualResetEvent>();
    // Armed before the child starts, so its write cannot come too early. The subtree is included
    // because the value is written in "Shared", one level below.
    ASSERT_EQ(base_.notifyChange(true, notify::kChangeLastSet, changed), err::kSuccess);
    ChildProcess child("Registry.ChildWritesAValue",
                       {{kChildKeySetting, utf8(path_)}, {kChildModeSetting, "write"}});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(waitSet(*changed));
    // An exit code of 0 also results when the child skips its test, so the value is read back as
    // well.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(utf8(shared.getString(u"From").value), "child");
}

// Child half of the next test: dies in the middle of a hive write.
TEST_F(Registry, ChildDiesWhileWriting) {
    if (platform::getEnvironment(kChildModeSetting) != std::optional<std::string>("die"))
        GTEST_SKIP() << "runs only as the child of AKilledWriteLeavesTheOldHive";
#ifndef _WIN32
    // SIGKILL cannot be caught, so neither destructors nor cleanup code run and the write stays
    // half done.
    platform::detail::setHiveWriteHook([] { ::raise(SIGKILL); });
    auto key = RegistryKey::root(RegistryRoot::kCurrentUser).open(path_, rights::kAllAccess);
    ASSERT_EQ(key.error, err::kSuccess);
    key.value.setDword(u"Value", 2);
    // Reached only if the hook did not end the process, in which case the parent would otherwise
    // learn nothing about the reason.
    ADD_FAILURE() << "the write hook did not run";
#endif
}

TEST_F(Registry, AKilledWriteLeavesTheOldHive) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows registry keeps and guards its own hive files";
#else
    ASSERT_EQ(base_.setDword(u"Value", 1), err::kSuccess);
    ChildProcess child("Registry.ChildDiesWhileWriting",
                       {{kChildKeySetting, utf8(path_)}, {kChildModeSetting, "die"}});
    ASSERT_TRUE(child.started());
    // Exactly this signal: a child that failed an assertion would exit with a positive code before
    // testing anything.
    EXPECT_EQ(child.wait(), -SIGKILL);
    // The child was writing 2 when it died, and the value from before must still be readable.
    EXPECT_EQ(base_.getDword(u"Value").value, 1u);
    // The dead writer's lock went with it, and its half-made file is written over.
    ASSERT_EQ(base_.setDword(u"Value", 3), err::kSuccess);
    EXPECT_EQ(base_.getDword(u"Value").value, 3u);
#endif
}

}  // namespace
