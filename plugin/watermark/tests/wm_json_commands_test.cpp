/*
 * Drives the watermark's JSON commands against a fake owner and compares whole answer texts, the
 * changed flag and the number of times the processor was told. A request works on the owner's live
 * state, while a client's last state and full-state flag carry over to that client's next request,
 * which is how "change" can answer with differences only. The fixture holds one owner and two
 * clients, so the order of requests within a test matters: what one client sets appears in the
 * other's next "change". Further tests call the diff helpers directly, make a "set" fail halfway,
 * or go through the entry that returns an allocated C string.
 */
#include "watermark/processing_description.h"
#include "watermark/wm_diff.h"
#include "watermark/wm_forms.h"

#include "framework/json_clients.h"
#include "framework/json_member.h"
#include "framework/json_text.h"
#include "logcore/logger.h"
#include "main_log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace watermark {
namespace {

using framework::CJsonResult;

using testing_support::MainLogCapture;

// Counts the calls, so a test can tell that the processor was told even when the command answered
// with an error.
struct FakeProcessor {
    void ApplySettings() { ++applied; }
    int applied = 0;
};

// The processing object as the operations see it: the live state, its lock, the status
// refresh (which runs `status` on the live status record, like the processor's update) and
// the processor.
struct FakeOwner {
    std::mutex& SettingsLock() { return lock; }
    // Locks the settings mutex itself, so the caller must not already hold it. The counter stays
    // outside the lock, which is enough here because these tests start no threads.
    void RefreshStatus(bool) {
        ++refreshes;
        std::lock_guard<std::mutex> guard(lock);
        // Calling an empty std::function throws, so a test that sets no `status` just leaves the
        // record as it is.
        if (status) status(state.vu);
    }
    FakeProcessor* Processor() { return &processor; }

    std::mutex lock;
    WmState state;
    FakeProcessor processor;
    int refreshes = 0;
    std::function<void(WmVu&)> status;
};

// What is remembered about one client between requests. `fullState` starts true because a default
// `last` equals a default live state: without the flag, the first "change" would find no
// difference and report nothing.
struct Client {
    WmState last;
    bool fullState = true;
};

// Answer pieces for a default state. Answers are compared as text, so member order and spacing are
// part of the expectation.
constexpr const char* kSettingsOff = R"("settings":{"wm":{"on":false,"channelname":""}})";
constexpr const char* kVuInitial =
    R"("vu":{"settings":{"wm":{"status":"Off","error":false,"display_error":false,"cur_id":0,"cur_channel":"",)"
    R"("channels_name":[],"showstatus":false,"show":{"channelname":true}}}})";
constexpr const char* kStatus = R"("status":{"version":"1.2.0"})";

std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts)
        out += p;
    return out;
}

class JsonCommands : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = MainLogCapture::Install(); }
    // Empties the logger's appender list, so this test's capture gets no lines from later tests.
    void TearDown() override { logcore::getLogger(0)->setAppenders({}); }

    // Makes a new operations object for each request, so whatever must survive between requests
    // has to live in the client or the owner. `changed` is reset first; a true value afterwards
    // therefore comes from this request.
    std::string Run(Client& client, const std::string& request, bool& changed) {
        CWmSettingsOperations<FakeOwner> operations(owner_, owner_.state);
        changed = false;
        return operations.ProcessJson(request, client.last, client.fullState, changed);
    }

    struct Step {
        char client;  // 'A' or 'B'
        std::string request;
        std::string answer;
        bool changed;
        int applied;  // the processor's ApplySettings calls so far
    };
    // Runs the steps in order on the fixture's owner and clients, so each expectation depends on
    // the steps before it, and `applied` is a running total rather than a count per step. The
    // checks are non-fatal: after a mismatch the later steps still run, and the message names the
    // client and the request.
    void RunSteps(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            bool changed = true;
            EXPECT_EQ(Run(s.client == 'A' ? a_ : b_, s.request, changed), s.answer)
                << s.client << " " << s.request;
            EXPECT_EQ(changed, s.changed) << s.client << " " << s.request;
            EXPECT_EQ(owner_.processor.applied, s.applied) << s.client << " " << s.request;
        }
    }

    std::shared_ptr<MainLogCapture> capture_;
    FakeOwner owner_;
    Client a_;
    Client b_;
};

// The processor count goes to 1 with A's accepted set, then to 2 and 3 with B's refused ones,
// since each of those had already written "on" before it failed. A's set also updates A's own last
// state, so A's next "change" is null, while B is told about "on" exactly once.
TEST_F(JsonCommands, TwoClientsGetChangeAndSet) {
    const std::string full = Join({"{", kSettingsOff, ",", kVuInitial, ",", kStatus, "}"});
    // The opening "get" returns the whole state but does not use up A's full-state flag, so the
    // "change" after it sends everything again. Only the third request finds nothing to report. An
    // "id" in the request comes back after the answer.
    RunSteps({
        {'A', R"({"get":null,"id":1})", Join({R"({"get":)", full, R"(,"id":1})"}), false, 0},
        {'A', R"({"change":null})", Join({R"({"change":)", full, "}"}), false, 0},
        {'A', R"({"change":null})", R"({"change":null})", false, 0},
        // A template naming only the settings: B's other members keep their altered values.
        {'B', R"({"change":{"settings":null}})", Join({R"({"change":{)", kSettingsOff, "}}"}), false, 0},
        {'B', R"({"change":null})", Join({R"({"change":{)", kVuInitial, ",", kStatus, "}}"}), false, 0},
        {'B', R"({"change":null})", R"({"change":null})", false, 0},
        {'A', R"({"set":{"settings":{"wm":{"on":true}}}})", R"({"OK":{"command":"set"}})", true, 1},
        {'A', R"({"change":null})", R"({"change":null})", false, 1},
        {'B', R"({"change":null})", R"({"change":{"settings":{"wm":{"on":true}}}})", false, 1},
        {'B', R"({"change":null})", R"({"change":null})", false, 1},
        // "on" applied, then "channelname" fails: "on" is set back, the processor still told.
        {'B', R"({"set":{"settings":{"wm":{"on":false,"channelname":3}}}})",
         R"({"ERROR":{"command":"set","message":" JSON is not a String but Number (3) in settings.wm.channelname"}})",
         false, 2},
        {'B', R"({"set":{"settings":{"wm":{"on":false}},"vu":null}})",
         R"({"ERROR":{"command":"set","message":""}})", false, 3},
        {'A', R"({"change":null})", R"({"change":null})", false, 3},
        {'B', R"({"change":null})", R"({"change":null})", false, 3},
        {'B', R"({"get":{"settings":{"wm":{"on":null}}}})", R"({"get":{"settings":{"wm":{"on":true}}}})",
         false, 3},
        {'B', R"({"get":{"vu":{"settings":{"wm":{"channels_name[2]":null}}}}})",
         R"({"ERROR":{"command":"get","message":"JSON bad index 2 in a vector of size 0 in vu.settings.wm.channels_name"}})",
         false, 3},
        {'A', R"({"_info":null})",
         R"({"_info":{"product":"QUIRAL Tresil.NX","version":"1.2.0","title":"Tresil.NX","use_presets":false,"use_undoredo":false}})",
         false, 3},
        {'A', R"({"_info":[1,2]})",
         R"({"_info":{"product":"QUIRAL Tresil.NX","version":"1.2.0","title":"Tresil.NX","use_presets":false,"use_undoredo":false}})",
         false, 3},
        {'B', R"({"_vars_xml":null})",
         Join({R"({"_vars_xml":)", framework::QuoteJsonText(GetProcessDescriptionXML()), "}"}), false, 3},
        {'B', R"({"_image":5})", R"({"_image":""})", false, 3},
        {'B', R"({"_ico":null})", R"({"_ico":""})", false, 3},
        {'B', R"({"GET":null})", R"({"ERROR":{"command":"GET","message":"unknown command"}})", false, 3},
        {'A', "[]", R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})", false, 3},
    });
    // Still the value from A's accepted set, although both of B's refused sets asked for false.
    EXPECT_TRUE(owner_.state.settings.on);
    // Each refused set logs one line, the bad index one and the unparsable text two. The unknown
    // command "GET" is answered with an error but logs nothing.
    EXPECT_EQ(capture_->TakeTexts(),
              (std::vector<std::string>{
                  "9 SetJSON setting back already made changes because error",
                  "9 SetJSON setting back already made changes because error",
                  "2 GetJSON:JSON bad index 2 in a vector of size 0 in vu.settings.wm.channels_name",
                  "3  ProcessJson parse error: not a non-empty JSON object",
                  "7   message was: []",
              }));
}

TEST_F(JsonCommands, TextsLongerThan64KiBAreRefused) {
    const auto setChannel = [](const std::string& name) {
        return R"({"set":{"settings":{"wm":{"channelname":")" + name + R"("}}}})";
    };
    // Exactly at the limit, which is inclusive: 65536 bytes are accepted, and the same text with
    // one more "n", 65537 bytes, is refused.
    const std::string longest(framework::kJsonMaxTextBytes, 'n');
    bool changed = false;
    EXPECT_EQ(Run(a_, setChannel(longest), changed), R"({"OK":{"command":"set"}})");
    EXPECT_TRUE(changed);
    EXPECT_EQ(
        Run(a_, setChannel(longest + "n"), changed),
        R"({"ERROR":{"command":"set","message":" JSON String longer than 65536 bytes in settings.wm.channelname"}})");
    EXPECT_FALSE(changed);
    // The refusal leaves the earlier accepted name in place, neither cleared nor cut to length.
    EXPECT_EQ(owner_.state.settings.channelname, longest);
}

TEST_F(JsonCommands, StatusChangesReachEveryClientOnce) {
    bool changed = false;
    // These first answers use up the full state of both clients, so the later ones carry
    // differences only.
    Run(a_, R"({"change":null})", changed);
    Run(b_, R"({"change":null})", changed);
    // Called from RefreshStatus under the lock, at every later command. It writes the same values
    // each time, so a client sees a difference once and then null.
    owner_.status = [](WmVu& vu) {
        vu.status = tresil_status::Running;
        vu.cur_id = 42;
        vu.channels_name = {"A", "B"};
    };
    // Members that kept their defaults, such as "error" and "show", are left out. A changed list
    // is sent whole, not entry by entry.
    const std::string diff =
        R"({"change":{"vu":{"settings":{"wm":{"status":"Running","cur_id":42,"channels_name":["A","B"]}}}}})";
    for (Client* c : {&a_, &b_}) {
        EXPECT_EQ(Run(*c, R"({"change":null})", changed), diff);
        EXPECT_EQ(Run(*c, R"({"change":null})", changed), R"({"change":null})");
    }
    EXPECT_EQ(Run(a_, R"({"get":{"vu":{"settings":{"wm":{"channels_name[1]":null}}}}})", changed),
              R"({"get":{"vu":{"settings":{"wm":{"channels_name[1]":"B"}}}}})");
    // Two opening changes, two more for each of the two clients and one get: 2 + 4 + 1 = 7.
    EXPECT_EQ(owner_.refreshes, 7) << "each get and change refreshes the status first";
}

TEST_F(JsonCommands, FullStateBringsTheLastStateUpToDateWhateverItHeld) {
    // The client's last state holds arbitrary values, some equal to the live state and some not.
    owner_.state.settings.channelname = "x";
    owner_.state.vu.channels_name = {"x", "y"};
    owner_.state.vu.status = tresil_status::Running;
    // The channel name already matches the live one, while the list has one entry against two and
    // cur_id is 9 against the default 0. The full state has to settle both kinds alike.
    a_.last.settings.channelname = "x";
    a_.last.vu.channels_name = {"z"};
    a_.last.vu.cur_id = 9;
    bool changed = false;
    Run(a_, R"({"change":null})", changed);
    // Compares the stored states rather than the answer, so a member that was sent but not
    // recorded in the last state would be noticed.
    EXPECT_EQ(a_.last.settings, owner_.state.settings);
    EXPECT_EQ(a_.last.vu, owner_.state.vu);
    EXPECT_EQ(a_.last.status, owner_.state.status);
}

// The helper has to leave `last` different from `current` in every member, whatever the two held
// before, so that a following diff reports the whole state.
TEST(WmMakeEveryMemberDiffer, EveryMemberDiffers) {
    struct Case {
        const char* name;
        std::function<void(WmState&)> current;
        std::function<void(WmState&)> last;
    };
    const Case cases[] = {
        {"initial, equal", [](WmState&) {}, [](WmState&) {}},
        {"names in current",
         [](WmState& s) {
             s.vu.channels_name = {"a", "b"};
             s.vu.status = tresil_status::Running;
             // The top of the range: a different value cannot be had by adding 1, since that would
             // overflow a signed integer.
             s.vu.cur_id = INT64_MAX;
         },
         [](WmState& s) {
             s.vu.channels_name = {"a", "b"};
         }},
        {"names only in last", [](WmState&) {},
         [](WmState& s) {
             // The lists differ from the start here, and the empty one in `current` must still
             // show up in the diff.
             s.vu.channels_name = {"a", "b"};
         }},
        {"everything set",
         [](WmState& s) {
             s.settings = {true, "c"};
             s.vu.error = s.vu.display_error = s.vu.showstatus = true;
             s.vu.show.channelname = false;
         },
         [](WmState& s) {
             // Both settings already differ, and the helper must keep it so. Merely flipping the
             // false "on" of `last` would make it true, equal to `current`.
             s.settings = {false, "d"};
         }},
    };
    for (const Case& c : cases) {
        WmState current, last;
        c.current(current);
        c.last(last);
        WmMakeEveryMemberDiffer(last, current);
        // Nothing of `last` may still equal `current`: the comparison must find every member.
        framework::JsonValue diff;
        // The diff works on a copy, so `last` stays as the helper left it whatever the call does
        // to its argument.
        WmState copy = last;
        ASSERT_TRUE(WmDiffToJSON(diff, current, copy, 0).ok);
        framework::JsonValue whole;
        ASSERT_TRUE(WmGetJSON(whole, current, 0).ok);
        // If every member differs, the diff reads exactly like the whole state. A member that
        // still matched would be missing from the first text.
        EXPECT_EQ(framework::WriteCompactJson(diff), framework::WriteCompactJson(whole)) << c.name;
    }
}

// Applying the settings to the client's last state fails after the live settings took them.
struct FailingReferenceForms : WmForms {
    // Being static, this hides the base function instead of overriding it, so it takes effect only
    // where the operations are instantiated with this type. The target is recognised by address:
    // the live settings pass through to the real Set, and only the chosen object fails.
    static framework::CJsonResult Set(const framework::JsonValue& source, WmSettings& settings,
                                      std::uint32_t flags) {
        if (&settings == failFor) {
            CJsonResult r(false);
            r << "reference";
            return r;
        }
        return WmForms::Set(source, settings, flags);
    }
    static inline WmSettings* failFor = nullptr;
};

TEST_F(JsonCommands, FailingReferenceKeepsTheLiveSettingsAndTellsTheProcessor) {
    // Built directly from the template, because Run always uses the normal forms.
    framework::CSettingsOperations<FailingReferenceForms, FakeOwner> operations(owner_, owner_.state);
    FailingReferenceForms::failFor = &a_.last.settings;
    bool changed = false;
    EXPECT_EQ(
        operations.ProcessJson(R"({"set":{"settings":{"wm":{"on":true}}}})", a_.last, a_.fullState, changed),
        R"({"ERROR":{"command":"set","message":"reference"}})");
    // Static, so it would outlive this test and keep a dangling address once the fixture is gone.
    // The check above is non-fatal, so a mismatch there does not skip this line.
    FailingReferenceForms::failFor = nullptr;
    EXPECT_FALSE(changed);
    // Unlike a set refused by the live settings, this one is not set back: "on" stays true and the
    // processor is told once, although the answer is an error and `changed` is false. Only the
    // client's last state remains behind.
    EXPECT_TRUE(owner_.state.settings.on);
    EXPECT_FALSE(a_.last.settings.on);
    EXPECT_EQ(owner_.processor.applied, 1);
    EXPECT_EQ(
        capture_->TakeTexts(),
        (std::vector<std::string>{"2 COrvaneProcessing::SetJSON for reference unexpected error:reference"}));
}

TEST_F(JsonCommands, SetWithoutClientStateAndProductInfoReplacesAnyTarget) {
    CWmSettingsOperations<FakeOwner> operations(owner_, owner_.state);
    framework::JsonDocument source;
    source.Parse(R"({"settings":{"wm":{"channelname":"ch"}}})");
    // With a null client state there is no last state to update, but the live settings still
    // change and the processor is still told.
    EXPECT_TRUE(operations.SetJSON(source, framework::kSetCommandFlags, nullptr).ok);
    EXPECT_EQ(owner_.state.settings.channelname, "ch");
    EXPECT_EQ(owner_.processor.applied, 1);

    // Starts as a non-empty array, so the plain object in the expected text shows that the old
    // content is replaced, not extended.
    framework::JsonValue value(rapidjson::kArrayType);
    value.PushBack(1, framework::JsonAlloc());
    CWmSettingsOperations<FakeOwner>::GetProductInfoJSON(value);
    EXPECT_EQ(
        framework::WriteCompactJson(value),
        R"({"product":"QUIRAL Tresil.NX","version":"1.2.0","title":"Tresil.NX","use_presets":false,"use_undoredo":false})");
}

TEST_F(JsonCommands, ClientEntryBodyStoresTheChangedFlagAndCopiesTheAnswer) {
    framework::CJsonClientState<WmState> client;
    struct Case {
        const char* request;
        std::int32_t changed;
        // Only the start is compared, so the error cases need not spell out the message.
        const char* answerStart;
    };
    const Case cases[] = {
        {R"({"get":{"status":null}})", 0, R"({"get":{"status":{"version":"1.2.0"}}})"},
        {R"({"set":{"settings":{"wm":{"on":true}}}})", 1, R"({"OK":{"command":"set"}})"},
        {R"({"set":{"settings":{"wm":{"on":"x"}}}})", 0, R"({"ERROR":{"command":"set")"},
        {"", 0, R"({"ERROR":{"command":"_unknown_")"},
    };
    for (const Case& c : cases) {
        for (const bool withFlag : {true, false}) {
            // Neither of the values the entry stores, 0 and 1. A remaining 7 shows that nothing
            // was written when no pointer was passed, and any other value that the flag was
            // stored.
            std::int32_t changed = 7;
            char* answer = framework::RunClientJson<WmForms>(owner_, owner_.state, client, c.request,
                                                             withFlag ? &changed : nullptr);
            ASSERT_NE(answer, nullptr);
            // rfind from position 0 can match only at the very start, giving 0 for a matching
            // prefix and npos otherwise. The failure message prints the answer, so the buffer is
            // freed only afterwards.
            EXPECT_EQ(std::string(answer).rfind(c.answerStart, 0), 0u) << answer;
            std::free(answer);
            EXPECT_EQ(changed, withFlag ? c.changed : 7) << c.request;
        }
    }
    // A null request throws, whereas the empty text above is answered with an ERROR object.
    EXPECT_THROW(framework::RunClientJson<WmForms>(owner_, owner_.state, client, nullptr, nullptr),
                 std::invalid_argument);
}

}  // namespace
}  // namespace watermark
