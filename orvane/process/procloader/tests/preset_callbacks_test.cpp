// ctest-labels: concurrency
// The preset-manager callbacks as the processing library calls them: from several threads, with
// UTF-16 names, over the store a Parameters attaches.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "procloader/preset_callbacks.h"
#include "procloader/procloader.h"
#include "standin.h"

namespace procloader {
namespace {

// A store in memory, safe for concurrent callers; names that fail are listed.
class MemoryStore final : public PresetManager {
  public:
    bool Exists(const std::string& name) override {
        std::lock_guard guard(mutex_);
        return entries_.count(name) != 0;
    }
    // Names come out in the map's order, which is the byte order of the UTF-8 keys. The first test
    // below compares the whole list and relies on this order, whatever the order of the writes.
    std::vector<std::string> GetAll() override {
        std::lock_guard guard(mutex_);
        std::vector<std::string> names;
        for (const auto& [name, text] : entries_)
            names.push_back(name);
        return names;
    }
    Result<std::string> Read(const std::string& name) override {
        std::lock_guard guard(mutex_);
        const auto it = entries_.find(name);
        if (it == entries_.end()) return Error::of("no such entry");
        return it->second;
    }
    Error Remove(const std::string& name) override {
        std::lock_guard guard(mutex_);
        return entries_.erase(name) != 0 ? Error() : Error::of("no such entry");
    }
    Error Rename(const std::string& oldName, const std::string& newName) override {
        std::lock_guard guard(mutex_);
        const auto it = entries_.find(oldName);
        // A name that is already taken refuses the rename, so no entry is overwritten. This also
        // covers renaming an entry to its own name, which would otherwise be erased two lines
        // below.
        if (it == entries_.end() || entries_.count(newName) != 0) return Error::of("cannot rename");
        // The text is stored under the new name before the old one is erased. Inserting into a
        // std::map leaves iterators valid, so `it` can still be read here.
        entries_[newName] = it->second;
        entries_.erase(oldName);
        return Error();
    }
    Error Write(const std::string& name, const std::string& text) override {
        std::lock_guard guard(mutex_);
        // A fixed name that fails on request, so a test can see how a store's error comes out of
        // cbWrite.
        if (name == "read-only") return Error::of("refused");
        entries_[name] = text;
        return Error();
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

// What the library would do with a name list: read it, then hand it back.
std::vector<std::u16string> TakeList(char16_t** list) {
    // A null list counts as no names. Otherwise the strings are copied up to the null slot that
    // ends the array, and the list is freed after that, since the pointers must not be read once
    // cbFreeList has run.
    std::vector<std::u16string> names;
    if (list == nullptr) return names;
    for (char16_t** p = list; *p != nullptr; ++p)
        names.emplace_back(*p);
    presets::cbFreeList(list);
    return names;
}

// The text from cbRead belongs to the caller, so it is copied before cbFree releases it. The
// marker "<null>" keeps a failed read apart from an entry whose text has no characters.
std::string ReadEntry(const char16_t* name, std::uintptr_t user) {
    char* text = presets::cbRead(name, user);
    if (text == nullptr) return "<null>";
    std::string copy(text);
    presets::cbFree(text);
    return copy;
}

// Each thread works on names ending in its own number, so the expected results hold however the
// threads interleave. What they share is the handle, the store behind it and the callbacks'
// conversions.
TEST(PresetCallbacks, ConcurrentCallersWithNamesOutsideTheBasicPlane) {
    auto store = std::make_shared<MemoryStore>();
    const std::uintptr_t user = presets::registerHandle(store);
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, user] {
            for (int r = 0; r < kRounds; ++r) {
                // U+1F3B5 takes two UTF-16 units and four UTF-8 bytes, so a conversion that went
                // unit by unit would spoil the name. Thread 2 uses "preset", the note and "2".
                const std::u16string name = u"preset \U0001F3B5 " + platform::utf8ToUtf16(std::to_string(t));
                const std::u16string renamed = name + u" \u00e9";
                const std::string contents = "{\"round\":" + std::to_string(r) + "}";
                EXPECT_EQ(presets::cbWrite(name.c_str(), contents.c_str(), user), 0);
                // The callback answers 0 for a name that is there and -1 for one that is not, so
                // its result must not be read as a bool.
                EXPECT_EQ(presets::cbExists(name.c_str(), user), 0);
                EXPECT_EQ(ReadEntry(name.c_str(), user), contents);
                EXPECT_EQ(presets::cbRename(name.c_str(), renamed.c_str(), user), 0);
                EXPECT_EQ(presets::cbExists(name.c_str(), user), -1);
                (void)TakeList(presets::cbGetAll(user));
                // The list taken just above is not compared with anything, because other threads
                // add and remove names meanwhile. The second removal must fail, which shows that
                // the first one took the entry out.
                EXPECT_EQ(presets::cbRemove(renamed.c_str(), user), 0);
                EXPECT_EQ(presets::cbRemove(renamed.c_str(), user), -1);
            }
            // Left for the list below.
            const std::u16string kept = u"kept \U0001F3B5 " + platform::utf8ToUtf16(std::to_string(t));
            EXPECT_EQ(presets::cbWrite(kept.c_str(), "x", user), 0);
        });
    for (std::thread& thread : threads)
        thread.join();

    // The store holds UTF-8 names; the list hands them back as the same UTF-16 texts.
    EXPECT_TRUE(store->Exists("kept \xF0\x9F\x8E\xB5 0"));
    // Each round removed its renamed entry, so four kept names remain. They differ in their last
    // digit alone, so the sorted store gives 0, 1, 2, 3 whichever thread finished first.
    const std::vector<std::u16string> expected = {u"kept \U0001F3B5 0", u"kept \U0001F3B5 1",
                                                  u"kept \U0001F3B5 2", u"kept \U0001F3B5 3"};
    EXPECT_EQ(TakeList(presets::cbGetAll(user)), expected);
    presets::removeHandle(user);
}

TEST(PresetCallbacks, FailuresReachTheLibraryAsNullOrMinusOne) {
    auto store = std::make_shared<MemoryStore>();
    const std::uintptr_t user = presets::registerHandle(store);

    // An empty store: a list whose first slot is null (freeing it frees only the array).
    char16_t** empty = presets::cbGetAll(user);
    // An assertion that stops the test, because the next line reads through the pointer.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    presets::cbFreeList(empty);

    EXPECT_EQ(ReadEntry(u"absent", user), "<null>");
    EXPECT_EQ(presets::cbWrite(u"read-only", "x", user), -1);
    EXPECT_EQ(presets::cbRemove(u"absent", user), -1);
    EXPECT_EQ(presets::cbRename(u"absent", u"other", user), -1);
    EXPECT_EQ(presets::cbWrite(u"", "empty name", user), 0);
    EXPECT_TRUE(store->Exists(""));

    // A null name, and a handle nobody registered.
    EXPECT_EQ(presets::cbRead(nullptr, user), nullptr);
    EXPECT_EQ(presets::cbWrite(nullptr, "x", user), -1);
    EXPECT_EQ(presets::cbExists(nullptr, user), -1);
    EXPECT_EQ(presets::cbRename(u"", nullptr, user), -1);
    // The function beneath the callback is called directly, with the handle first and a UTF-8
    // name. With the handle registered and the name given, the null text is what has to be
    // refused.
    EXPECT_EQ(go_pmgr_write(user, "name", nullptr), -1);
    const std::uintptr_t unknown = user + 1000;
    EXPECT_EQ(presets::cbRead(u"", unknown), nullptr);
    EXPECT_EQ(presets::cbExists(u"", unknown), -1);
    EXPECT_EQ(presets::cbWrite(u"", "x", unknown), -1);
    EXPECT_EQ(presets::cbRemove(u"", unknown), -1);
    EXPECT_EQ(presets::cbRename(u"", u"a", unknown), -1);
    // TakeList turns both a null list and a list without names into an empty vector, so this line
    // accepts either answer for an unknown handle.
    EXPECT_TRUE(TakeList(presets::cbGetAll(unknown)).empty());
    presets::removeHandle(user);
    // The test still holds the store, so the failure comes from the number no longer leading to
    // it.
    EXPECT_EQ(presets::cbExists(u"", user), -1);
}

// The library is handed the callbacks with the store's handle, which lives until Close.
TEST(PresetCallbacks, ParametersHandTheStoreToTheLibrary) {
    testing::Loaded veldor = testing::LoadStandin();
    ASSERT_TRUE(veldor.process);
    Result<std::shared_ptr<Parameters>> params = veldor.process->NewParameters();
    ASSERT_TRUE(params);
    auto store = std::make_shared<MemoryStore>();
    // Clearing the journal first leaves a single SetPresetManager line to find, the one made by
    // the next call.
    veldor.control->ClearJournal();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(params.value()->SetPresetManager(store, 1));
    const std::vector<std::string> lines = veldor.control->Lines({"SetPresetManager"});
    ASSERT_EQ(lines.size(), 1u);
    // The journal line holds the parameters' handle, the flag 1 and then the user value. Matching
    // the first two as a prefix leaves the user value as the rest of the line, ready to be parsed
    // as a number.
    const std::string prefix = "SetPresetManager " + testing::HandleText(params.value()->Native()) + " 1 ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::uintptr_t user = std::stoull(lines[0].substr(prefix.size()));
    EXPECT_EQ(presets::findHandle(user), store);
    params.value()->Close();
    // `store` is still alive in this test, so null here shows that Close removed the handle, not
    // that the object had died.
    EXPECT_EQ(presets::findHandle(user), nullptr);
}

}  // namespace
}  // namespace procloader
