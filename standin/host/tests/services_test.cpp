/*
 * Drives the host's service entries through api::CHostServices and checks both what the callbacks
 * receive and what host::CServiceContext recorded. The fixture joins a record filled with the
 * entries, a context running on a fake clock, and one adapter that carries the instance name
 * "[inst] ". Callbacks may run on other threads, so they put strings into a Seen, and the test
 * thread waits on it for a condition. The test thread has its own name, "[test] ", so the name a
 * callback notes shows whether the adapter switched to its instance. Timed tests advance the
 * clock, call WakeTimers and then wait, in that order.
 */
#include "host/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/host_io.h"
#include "api/host_services.h"
#include "api/instance_name.h"
#include "host/host_record.h"
#include "platform/loopback_socket.h"
#include "platform/testing/fake_clock.h"
#include "platform/wine.h"
#include "temp_folder.h"
#include "utf8_path.h"

namespace {

using namespace std::chrono_literals;

// What callbacks saw, with a wait for a condition on it (never a sleep).
class Seen {
  public:
    void Add(std::string item) {
        {
            // The lock ends with this block, before the notify, so a woken waiter does not at once
            // block on a mutex that is still held.
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }

    // Waits until pred(items) holds; false after a generous bound, so that a broken build fails
    // instead of hanging.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock lock(mutex_);
        // pred runs with mutex_ held, and std::mutex is not recursive, so a predicate must not
        // call Add or Items on the same object. After the time limit the result is whatever pred
        // says then.
        return changed_.wait_for(lock, 20s, [&] { return pred(items_); });
    }

    // Satisfied by n or more items, so surplus callbacks do not fail it; a test that needs an
    // exact number compares Items() afterwards.
    bool WaitForCount(std::size_t n) {
        return WaitFor([n](const std::vector<std::string>& items) { return items.size() >= n; });
    }

    // Hands out a copy, so a caller can walk it while callbacks go on adding. Two calls may give
    // different lists.
    std::vector<std::string> Items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

// Compares whole strings, so the trailing space of an instance name such as "[inst] " has to be
// part of the item looked for.
bool Contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Whether `expected` occurs in `items` in its order (other items may come between, unless
// `adjacent`).
bool InOrder(const std::vector<std::string>& items, const std::vector<std::string>& expected, bool adjacent) {
    // Tries each position as a start, because an adjacent match can fail early and succeed later.
    // With {4 a, 3 x, 4 a, 5 b} and expected {4 a, 5 b}, the first start breaks at 3 x, and the
    // start at the second item skips it and matches both.
    for (auto start = items.begin(); start != items.end(); ++start) {
        auto at = start;
        std::size_t matched = 0;
        for (; at != items.end() && matched < expected.size(); ++at) {
            if (*at == expected[matched]) {
                ++matched;
            } else if (adjacent && matched > 0) {
                // Foreign items before the first match are skipped; only one inside the sequence
                // ends this attempt.
                break;
            }
        }
        if (matched == expected.size()) {
            return true;
        }
    }
    // An empty expectation has already matched at the first start if there are items, so this is
    // true only when both lists are empty.
    return expected.empty();
}

std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += "\n  " + item;
    }
    return text;
}

// A fresh folder of the test's own (none that an earlier run left), removed at the end.
struct TempFolder : testing_support::TempFolder {
    TempFolder() : testing_support::TempFolder("quiral-services") {}
};

// Binary mode keeps Windows from turning "\n" into "\r\n", which the byte comparison of the file
// read test depends on. The stream closes on return, so the text has been handed to the system by
// then. An existing file is replaced.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The stand-in's record with every service entry, and one adapter over it.
class ServicesTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so services gets the address of info before the
    // entries are filled in.
    explicit ServicesTest(host::HostRecordOptions options = {}) : info(host::MakeHostRecord(options)) {
        host::FillServiceEntries(info);
    }

    void SetUp() override { api::SetThreadInstanceName("[test] "); }
    void TearDown() override { api::SetThreadInstanceName(""); }

    // Reads the name of the thread that calls it, so it has to be called inside the callback to
    // show what the callback ran under.
    std::string Named(const std::string& what) const {
        return what + "@" + std::string(api::ThreadInstanceName());
    }

    Seen seen;  // first: outlives every callback of the objects below
    // Members are destroyed in reverse order: services, then context, then info and clock. The
    // context holds the clock's address and the adapter the addresses of info and context, so each
    // goes before what it points to.
    platform::testing::FakeClock clock;
    HostInfo info;
    host::CServiceContext context{host::CServiceContext::Options{&clock}};
    api::CHostServices services{&info, &context, "[inst] "};
};

// Starting at t = 0, the periodic timer is due at 10 and 20 and the one-shot at 25. That gives one
// callback after the first advance and three after the second.
TEST_F(ServicesTest, TimersFireOnTheTimerThreadUnderTheInstanceNameUntilDestroyed) {
    auto periodic = services.CreateTimer([&] { seen.Add(Named("periodic")); }, true);
    auto once = services.CreateTimer([&] { seen.Add(Named("once")); }, false);
    periodic->Start(10);
    once->Start(25);

    clock.advance(10ms);
    context.WakeTimers();
    // Without this wait the clock could reach 30 before the tick due at 10 was taken; the ticks
    // due at 10 and 20 might then become one, and the count of 3 would not be reached.
    ASSERT_TRUE(seen.WaitForCount(1));
    clock.advance(20ms);  // t = 30: periodic at 20 (late, once), once at 25
    context.WakeTimers();
    ASSERT_TRUE(seen.WaitForCount(3));
    EXPECT_EQ(seen.Items()[0], "periodic@[inst] ");
    EXPECT_TRUE(Contains(seen.Items(), "once@[inst] "));

    // Destroyed before the long advance, which would otherwise add periodic ticks. The restarted
    // one-shot is due at 35 and the clock goes to 130, so exactly one more callback is expected,
    // the fourth.
    periodic.reset();
    once->Start(5);  // a one-shot timer fires again after a new start
    clock.advance(100ms);
    context.WakeTimers();
    ASSERT_TRUE(seen.WaitForCount(4));
    const auto items = seen.Items();
    EXPECT_EQ(std::count(items.begin(), items.end(), "periodic@[inst] "), 2);
    EXPECT_EQ(std::count(items.begin(), items.end(), "once@[inst] "), 2);
    // The callbacks' change of name must not have leaked into the test's own thread.
    EXPECT_EQ(api::ThreadInstanceName(), "[test] ");
}

TEST_F(ServicesTest, TimerWithTheSystemClockFiresRepeatedly) {
    // Given no clock of the test's, so no advance or WakeTimers is needed. The timer is declared
    // last and so destroyed first, before the adapter and the context it came from.
    host::CServiceContext real;
    api::CHostServices s(&info, &real, "[real] ");
    auto timer = s.CreateTimer([&] { seen.Add(Named("tick")); }, true);
    timer->Start(1);
    EXPECT_TRUE(seen.WaitForCount(3));
}

TEST_F(ServicesTest, ManualEventsFireOncePerDeliveredTrigger) {
    auto event = services.CreateManualEvent([&] { seen.Add(Named("event")); });
    event->Trigger();
    // Waiting between the triggers keeps the test independent of whether two triggers set before a
    // callback runs would count as one.
    ASSERT_TRUE(seen.WaitForCount(1));
    event->Trigger();
    ASSERT_TRUE(seen.WaitForCount(2));
    EXPECT_EQ(seen.Items(), (std::vector<std::string>{"event@[inst] ", "event@[inst] "}));
    event.reset();
    EXPECT_EQ(context.LiveObjects(), 0u);
}

TEST_F(ServicesTest, TriggerDuringItsCallbackFiresAgain) {
    // Declared ahead of its assignment because the callback captures it by reference to trigger
    // the very event it belongs to.
    std::unique_ptr<api::CHostManualEvent> event;
    int calls = 0;
    event = services.CreateManualEvent([&] {
        // Calls 1 and 2 trigger again and call 3 does not, so one trigger from outside leads to
        // three callbacks. A trigger lost while the callback is running would leave the wait below
        // short.
        if (++calls < 3) {
            event->Trigger();
        }
        seen.Add("call");
    });
    event->Trigger();
    ASSERT_TRUE(seen.WaitForCount(3));
    event.reset();
    EXPECT_EQ(calls, 3);
}

TEST_F(ServicesTest, WatchReportsFilesWrittenIntoTheFolder) {
    TempFolder folder;
    auto watch =
        services.CreateFsWatch(folder.path(), true, [&](std::int32_t kind, const std::filesystem::path& p) {
            // The kinds in these tests are 1 for an entry that appears, 2 for one that goes, 3 for
            // changed contents, and 4 and 5 for the old and new name of a rename, the same numbers
            // Windows uses. Paths are relative to the watched folder.
            seen.Add(std::to_string(kind) + " " + p.string() + " " + std::string(api::ThreadInstanceName()));
        });
    ASSERT_NE(watch, nullptr);

    WriteFile(folder.path() / "state.json", "{}");
    // Creating and filling one file is expected to give both a 1 and a 3, so each is waited for
    // separately and other reports between them do no harm.
    ASSERT_TRUE(seen.WaitFor([](const auto& items) { return Contains(items, "1 state.json [inst] "); }));
    ASSERT_TRUE(seen.WaitFor([](const auto& items) { return Contains(items, "3 state.json [inst] "); }));

    std::filesystem::rename(folder.path() / "state.json", folder.path() / "state2.json");
    ASSERT_TRUE(seen.WaitFor([](const auto& items) {
        return Contains(items, "4 state.json [inst] ") && Contains(items, "5 state2.json [inst] ");
    }));

    std::filesystem::remove(folder.path() / "state2.json");
    ASSERT_TRUE(seen.WaitFor([](const auto& items) { return Contains(items, "2 state2.json [inst] "); }));
}

// One action on a watched tree and what a recursive watch reported for it. The tree starts as
// {top.txt, a/f.txt, b/}, with a folder outside it holding in.txt; a marker file written after the
// action ends the wait (changes come in order).
struct WatchCase {
    const char* name;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& outside)> act;
    std::vector<std::string> expected;  // in this order
    bool adjacent = false;              // with nothing between them
    const char* never = nullptr;        // a text no reported change may hold
};

class WatchCases : public ServicesTest {
  protected:
    // Builds a new tree for each case, so one case's action cannot affect the next. The tree is
    // complete before the watch starts, which keeps the set-up out of the reported changes.
    std::vector<std::string> ChangesDuring(const WatchCase& c) {
        TempFolder root;
        TempFolder outside;
        WriteFile(root.path() / "top.txt", "x");
        std::filesystem::create_directories(root.path() / "a");
        std::filesystem::create_directories(root.path() / "b");
        WriteFile(root.path() / "a" / "f.txt", "x");
        WriteFile(outside.path() / "in.txt", "x");
        Seen changes;
        auto watch =
            services.CreateFsWatch(root.path(), true, [&](std::int32_t kind, const std::filesystem::path& p) {
                changes.Add(std::to_string(kind) + " " + p.string());
            });
        if (watch == nullptr) {
            // The empty list returned here also fails the order check in Check whenever the case
            // expects something.
            ADD_FAILURE() << c.name << ": no watch";
            return {};
        }
        c.act(root.path(), outside.path());
        WriteFile(root.path() / "end.mark", "");
        // An ASSERT cannot be used here because it returns without a value. On a timeout the list
        // so far is still returned and checked.
        EXPECT_TRUE(changes.WaitFor([](const auto& items) { return Contains(items, "1 end.mark"); }))
            << c.name << Listed(changes.Items());
        // The watch ends before the list is read. Reports after the marker's creation, such as its
        // own write, may or may not be in the list, so no case should count on them.
        watch.reset();
        return changes.Items();
    }

    void Check(const std::vector<WatchCase>& cases) {
        for (const WatchCase& c : cases) {
            const std::vector<std::string> items = ChangesDuring(c);
            EXPECT_TRUE(InOrder(items, c.expected, c.adjacent)) << c.name << Listed(items);
            for (const std::string& item : items) {
                // Searches for part of the text, so a forbidden name is found under whatever
                // folder or kind it was reported.
                EXPECT_TRUE(c.never == nullptr || item.find(c.never) == std::string::npos)
                    << c.name << Listed(items);
            }
        }
    }
};

namespace fs = std::filesystem;

// A rename inside the folder has to come as a 4 and 5 pair with nothing between. Crossing the
// border is a plain 1 or 2, since the watch sees only one side of the move.
TEST_F(WatchCases, EntriesOfTheWatchedFolder) {
    Check({
        {"file written",
         [](const fs::path& r, const fs::path&) { WriteFile(r / "top.txt", "more"); },
         {"3 top.txt"}},
        {"file deleted",
         [](const fs::path& r, const fs::path&) { fs::remove(r / "top.txt"); },
         {"2 top.txt"}},
        {"renamed",
         [](const fs::path& r, const fs::path&) { fs::rename(r / "top.txt", r / "top2.txt"); },
         {"4 top.txt", "5 top2.txt"},
         true},
        {"moved in from outside",
         [](const fs::path& r, const fs::path& o) { fs::rename(o / "in.txt", r / "in.txt"); },
         {"1 in.txt"}},
        {"moved out",
         [](const fs::path& r, const fs::path& o) { fs::rename(r / "top.txt", o / "top.txt"); },
         {"2 top.txt"}},
    });
}

TEST_F(WatchCases, SubFoldersOldAndNew) {
    const WatchCase probe{"file written in a sub-folder",
                          [](const fs::path& r, const fs::path&) { WriteFile(r / "a" / "new.txt", "x"); },
                          {"1 a/new.txt"}};
    // The probe runs here only under Wine, and the test is skipped only if its change is not
    // reported. A Wine that does report it goes on to the full list, as other platforms do.
    if (platform::runsUnderWine() && !InOrder(ChangesDuring(probe), probe.expected, false)) {
        GTEST_SKIP()
            << "Wine's ReadDirectoryChangesW reports nothing from sub-folders that existed before "
               "the watch, not the making of a new sub-folder, and a renamed one's entries under its "
               "old name; Windows watches the whole subtree";
    }
    // A move between two folders of the tree is expected as a removal and an addition, not as the
    // 4 and 5 pair of a rename within one folder.
    Check({
        probe,
        {"renamed in a sub-folder",
         [](const fs::path& r, const fs::path&) { fs::rename(r / "a" / "f.txt", r / "a" / "g.txt"); },
         {"4 a/f.txt", "5 a/g.txt"},
         true},
        {"moved between folders of the tree",
         [](const fs::path& r, const fs::path&) { fs::rename(r / "a" / "f.txt", r / "b" / "f.txt"); },
         {"2 a/f.txt", "1 b/f.txt"}},
        {"new sub-folder is watched",
         [](const fs::path& r, const fs::path&) {
             fs::create_directory(r / "c");
             // Written right after the folder is made, so a watcher that starts on new folders one
             // by one must also report what is already inside when it gets there.
             WriteFile(r / "c" / "new.txt", "x");
         },
         {"1 c", "1 c/new.txt"}},
        {"renamed sub-folder reports under its new name",
         [](const fs::path& r, const fs::path&) {
             // The later write must carry the path a2/h.txt; a watcher that remembers folder paths
             // has to update them on a rename.
             fs::rename(r / "a", r / "a2");
             WriteFile(r / "a2" / "h.txt", "x");
         },
         {"4 a", "5 a2", "1 a2/h.txt"}},
        {"sub-folder moved out falls silent",
         [](const fs::path& r, const fs::path& o) {
             fs::rename(r / "a", o / "a");
             WriteFile(o / "a" / "gone.txt", "x");
         },
         {"2 a"},
         false,
         "gone.txt"},
    });
}

TEST_F(ServicesTest, WatchWithoutRecursionIgnoresSubFolders) {
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "sub");
    auto watch =
        services.CreateFsWatch(folder.path(), false, [&](std::int32_t kind, const std::filesystem::path& p) {
            seen.Add(std::to_string(kind) + " " + p.string());
        });
    ASSERT_NE(watch, nullptr);
    WriteFile(folder.path() / "sub" / "ignored.txt", "x");
    WriteFile(folder.path() / "top.txt", "x");
    ASSERT_TRUE(seen.WaitFor([](const auto& items) { return Contains(items, "1 top.txt"); }));
    // Changes come in order: the sub-folder's file would have come first.
    for (const auto& item : seen.Items()) {
        // Looks for the file's name only, so a change reported for the entry "sub" itself is
        // allowed.
        EXPECT_EQ(item.find("ignored"), std::string::npos) << item;
    }
}

TEST_F(ServicesTest, WatchOfAMissingFolderIsRefused) {
    TempFolder folder;
    // The callback can be null because no watch comes into being. The count of zero below shows
    // that the refused attempt left no object behind.
    EXPECT_EQ(services.CreateFsWatch(folder.path() / "missing", true, nullptr), nullptr);
    EXPECT_EQ(context.LiveObjects(), 0u);
}

TEST_F(ServicesTest, FileReadAnswersWithTheBytesOrTheReason) {
    TempFolder folder;
    // The length is given because the text holds a zero byte, where the plain constructor would
    // stop: 8 letters and spaces, the newline, the zero and 6 more letters make 16.
    const std::string bytes("line one\n\0binary", 16);
    WriteFile(folder.path() / "data.bin", bytes);
    auto read = services.CreateFileRead();
    struct Answer {
        bool ok;
        std::string data;
        std::string message;
        std::string context;
    };
    std::mutex m;
    std::vector<Answer> answers;
    auto completion = [&](bool ok, const std::string& data, const std::string& message) {
        {
            std::lock_guard lock(m);
            answers.push_back({ok, data, message, std::string(api::ThreadInstanceName())});
        }
        // Added after the answer is stored, so once WaitForCount(n) returns, answers holds at
        // least n entries.
        seen.Add("answer");
    };
    read->Read(host::testing::Utf8(folder.path() / "data.bin"), completion);
    // Each read is answered before the next begins, which fixes the order the indexes below rely
    // on.
    ASSERT_TRUE(seen.WaitForCount(1));
    read->Read(host::testing::Utf8(folder.path() / "missing.bin"), completion);
    ASSERT_TRUE(seen.WaitForCount(2));
    read->Read(host::testing::Utf8(folder.path()), completion);
    ASSERT_TRUE(seen.WaitForCount(3));

    std::lock_guard lock(m);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].data, bytes);
    EXPECT_EQ(answers[0].message, "");
    EXPECT_EQ(answers[0].context, "[inst] ");
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(answers[1].data, "");
    EXPECT_NE(answers[1].message.find("missing.bin"), std::string::npos) << answers[1].message;
    EXPECT_NE(answers[1].message.find("No such file"), std::string::npos) << answers[1].message;
    EXPECT_FALSE(answers[2].ok);  // a folder is no file
}

TEST_F(ServicesTest, PendingReadIsAnsweredWithAFailureBeforeDestroyReturns) {
    // Hold the dispatch thread inside a manual event's callback so that the read stays queued.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto blocker = services.CreateManualEvent([&] {
        seen.Add("blocking");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    blocker->Trigger();
    // The callback must be known to be running before the read is queued; otherwise the read could
    // be handled first and succeed.
    ASSERT_TRUE(seen.WaitForCount(1));

    auto read = services.CreateFileRead();
    std::optional<std::tuple<bool, std::string, std::string>> answer;
    read->Read("/etc/hostname", [&](bool ok, const std::string& data, const std::string& message) {
        answer.emplace(ok, data, message);
    });
    // The dispatch thread is still held, so the answer cannot come from an ordinary read. It has
    // to be given by the time this returns, which is why the next line checks it without waiting.
    read.reset();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::make_tuple(false, std::string(), std::string("read cancelled")));
    {
        // The blocked callback still uses m, cv and release, so it has to be let go before its
        // event is destroyed and those locals end.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    blocker.reset();
}

class ServicesVersionTest : public ServicesTest, public ::testing::WithParamInterface<int> {
  protected:
    ServicesVersionTest()
        : ServicesTest(host::HostRecordOptions{static_cast<std::uint8_t>(GetParam()), 1, 2}) {}
};

TEST_P(ServicesVersionTest, HttpRequestsAreRecordedAnsweredAndCancelledAtDestroy) {
    // Version 5 is expected to use the first request entry, versions 6 and 7 the second. The two
    // differ in their result numbers, which the checks below take into account.
    const int entry = GetParam() > 5 ? 2 : 1;
    auto client = services.CreateHttpClient();
    struct Answer {
        std::int32_t result;
        std::int32_t status;
        api::CHttpHeaderMap headers;
        std::string body;
        std::string error;
        std::string context;
    };
    std::vector<Answer> answers;
    auto completion = [&](std::int32_t result, std::int32_t status, const api::CHttpHeaderMap& headers,
                          const std::string& body, const std::string& error) {
        answers.push_back({result, status, headers, body, error, std::string(api::ThreadInstanceName())});
    };
    client->Request("PUT", "http://127.0.0.1:9/state", {{"Accept", "application/json"}, {"X-A", "1"}},
                    completion);
    client->Request("GET", "http://127.0.0.1:9/other", {}, completion);

    const auto requests = context.HttpRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].entry, entry);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/state");
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"Accept", "application/json"}, {"X-A", "1"}}));

    host::HttpAnswer done;
    // Different numbers for the same outcome: 0 on the second entry and 1 on the first must both
    // reach the completion as result 0.
    done.status = entry == 2 ? 0 : 1;  // each entry's "done"
    done.httpStatus = 201;
    done.headers = {{"Content-Type", "text/plain"}, {"content-type", "x"}};
    done.body = "created";
    ASSERT_TRUE(context.AnswerHttp(requests[0].id, done));
    EXPECT_FALSE(context.AnswerHttp(requests[0].id, done));  // answered once
    // Checked without a wait: the completion has to have run by the time AnswerHttp returns.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, 0);
    EXPECT_EQ(answers[0].status, 201);
    // The two headers differ only in case, and a third spelling finds both, so the map must ignore
    // case and keep duplicates.
    EXPECT_EQ(answers[0].headers.count("CONTENT-TYPE"), 2u);
    EXPECT_EQ(answers[0].body, "created");
    EXPECT_EQ(answers[0].context, "[inst] ");

    // Destroying the client has to answer what is pending before it returns, with result 2 on the
    // second entry and 1 on the first. After that the request's id is no longer accepted.
    client.reset();  // the second request is still pending
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].result, entry == 2 ? 2 : 1);
    EXPECT_EQ(answers[1].error, "request cancelled");
    EXPECT_FALSE(context.AnswerHttp(requests[1].id, done));
}

TEST_P(ServicesVersionTest, FileReadFlagEntryFollowsTheVersion) {
    auto read = services.CreateFileRead();
    read->Aux1("a", "b");
    read->Aux2(true);
    int aux2 = 0;
    for (const auto& call : context.AuxCalls()) {
        aux2 += call.entry == "fileread_aux2" ? 1 : 0;
    }
    // For versions 5 and 6 the Aux2 call must leave no record at all; only version 7 reaches the
    // entry.
    EXPECT_EQ(aux2, GetParam() > 6 ? 1 : 0);
    EXPECT_EQ(context.AuxCalls().at(0).entry, "fileread_aux1");
    EXPECT_EQ(context.AuxCalls().at(0).texts, (std::vector<std::string>{"a", "b"}));
}

// These values cover both sides of each switch: 5 to 6 changes the HTTP entry, 6 to 7 adds the
// file read flag entry.
INSTANTIATE_TEST_SUITE_P(Versions, ServicesVersionTest, ::testing::Values(5, 6, 7));

// A client connection to 127.0.0.1:port; platform::kNoSocket when it cannot connect.
platform::SocketHandle ConnectLoopback(std::uint16_t port) {
    int error = 0;
    return platform::connectTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), port,
                                &error);
}

constexpr std::int32_t kIpv4SocketAddressBytes = 16;

TEST_F(ServicesTest, ServersListenOnLoopbackAndHandConnectionsToTheAcceptFunction) {
    struct Case {
        const char* name;
        bool withListen2;
        std::uint32_t flags;
    };
    for (const Case& c : std::vector<Case>{
             {"newer entry, any address", true, api::CHostServer::kIpv4},
             {"older entry, any address", false, api::CHostServer::kIpv4},
             {"older entry, loopback", false, api::CHostServer::kIpv4 | api::CHostServer::kLoopback}}) {
        // A copy, so that clearing an entry for one case leaves the fixture's record and the other
        // cases as they were.
        HostInfo record = info;
        if (!c.withListen2) {
            // With this entry null the adapter is expected to fall back to the older one, which
            // shows up as entry 1 in the recorded listens.
            record.server_listen2 = nullptr;
        }
        // Declared before the context and the server so that it outlives the accept callback that
        // writes to it.
        Seen accepted;
        host::CServiceContext ctx;
        api::CHostServices s(&record, &ctx, "[srv] ");
        auto server = s.CreateServer();
        ASSERT_TRUE(server->ListenPort(
            0, c.flags, {},
            [&](std::intptr_t fd, std::intptr_t, std::int32_t length) {
                accepted.Add(std::to_string(length) + " " + std::string(api::ThreadInstanceName()));
                platform::closeSocket(fd);
                return 1;  // kept: ours to close
            },
            nullptr))
            << c.name;
        const auto listens = ctx.ServerListens();
        ASSERT_EQ(listens.size(), 1u);
        EXPECT_EQ(listens[0].entry, c.withListen2 ? 2 : 1) << c.name;
        ASSERT_TRUE(listens[0].ok);
        // Port 0 was asked for, which lets the system choose a free one, so the real number has to
        // come from the record.
        const platform::SocketHandle client = ConnectLoopback(listens[0].boundPort);
        ASSERT_NE(client, platform::kNoSocket) << c.name;
        EXPECT_TRUE(accepted.WaitForCount(1));
        EXPECT_EQ(accepted.Items()[0], std::to_string(kIpv4SocketAddressBytes) + " [srv] ");
        platform::closeSocket(client);
    }
}

TEST_F(ServicesTest, ServersRefuseAddressesOtherThanLoopback) {
    auto server = services.CreateServer();
    EXPECT_FALSE(server->ListenPort(0, 1, {"192.0.2.7"}, nullptr, nullptr));
    EXPECT_TRUE(server->ListenPort(0, 1, {"127.0.0.1"}, nullptr, nullptr));
    const auto listens = context.ServerListens();
    // The refused attempt is recorded as well, with ok false, so the indexes follow the order of
    // the two calls.
    ASSERT_EQ(listens.size(), 2u);
    EXPECT_FALSE(listens[0].ok);
    EXPECT_TRUE(listens[1].ok);
    EXPECT_NE(listens[1].boundPort, 0);

    // A Windows-layout address for 192.0.2.7 through the older entry.
    const std::uint8_t address[16] = {2, 0, 0, 0, 192, 0, 2, 7};
    EXPECT_FALSE(server->Listen(address, sizeof address, nullptr, nullptr));
}

TEST_F(ServicesTest, EventSocketsRecordAndDeliver) {
    auto socket = services.CreateEventSocket();
    EXPECT_FALSE(context.DeliverEventSocket(socket->Handle(), 1, "early"));  // not open yet
    socket->Open(0x1122334455667788LL, 99, [&](std::int32_t kind, const std::string& data) {
        seen.Add(std::to_string(kind) + " " + data + " " + std::string(api::ThreadInstanceName()));
    });
    socket->Send("hello");
    ASSERT_TRUE(context.DeliverEventSocket(socket->Handle(), 3, "news"));
    // No wait is needed, as the callback has to have run by the time DeliverEventSocket returns.
    EXPECT_EQ(seen.Items(), (std::vector<std::string>{"3 news [inst] "}));
    const auto calls = context.EventSocketCalls();
    // Only the open and the send count; neither delivery, early or accepted, adds a call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, "eventsock_open");
    // The bytes of the value all differ, so a cut or swapped half would show up here.
    EXPECT_EQ(calls[0].value64, 0x1122334455667788ULL);
    EXPECT_EQ(calls[0].value32, 99u);
    EXPECT_EQ(calls[1].entry, "eventsock_send");
    EXPECT_EQ(calls[1].data, "hello");
    // Kept aside because the wrapper is gone after the reset, while the late delivery still needs
    // the old handle to show that it is turned down.
    void* handle = socket->Handle();
    socket.reset();
    EXPECT_FALSE(context.DeliverEventSocket(handle, 3, "late"));
}

TEST_F(ServicesTest, ObjectsOutlivingTheirContextAreIgnoredByTheEntries) {
    // Held by pointer so that the context can be destroyed while the timer and the client still
    // exist.
    auto holder = std::make_unique<host::CServiceContext>(host::CServiceContext::Options{&clock});
    api::CHostServices s(&info, holder.get(), "[inst] ");
    auto timer = s.CreateTimer([&] { seen.Add("late"); }, true);
    auto client = s.CreateHttpClient();
    // Starts without a value, so a request that was never answered is told apart from one answered
    // with 0.
    std::optional<std::int32_t> result;
    client->Request("GET", "u", {},
                    [&](std::int32_t r, std::int32_t, const api::CHttpHeaderMap&, const std::string&,
                        const std::string&) { result = r; });
    timer->Start(1);
    holder.reset();  // destroys what is still alive, answering the request
    EXPECT_EQ(result, std::optional<std::int32_t>(2));
    timer->Start(1);  // stale handles: nothing happens
    timer.reset();
    client.reset();
    // The fake clock is never advanced here, so the timer was not due before its context went, and
    // the later start must not bring it back.
    EXPECT_TRUE(seen.Items().empty());
}

}  // namespace
