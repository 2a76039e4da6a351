/*
 * Exercises how the watermark state travels as JSON: written out in full or through a request
 * template, compared with a client's last copy, applied from a settings document, and kept in a
 * state file. Most tests run a table of input texts through one function and compare the compact
 * output, the result text and the changed structs. A null document asks for everything, while an
 * object passed with JSON_ONLY_PRESENT names what is wanted and is overwritten with the answer.
 * The expected texts are exact, so member order and error wording are part of what is fixed here.
 */
#include "watermark/wm_diff.h"
#include "watermark/wm_state.h"
#include "watermark/wm_state_file.h"
#include "watermark/wm_status.h"

#include "api/parameters.h"
#include "framework/preset_providers.h"
#include "framework/state_store.h"

#include "framework/json_parse.h"
#include "framework/json_text.h"
#include "json_test_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace watermark {
namespace {

using framework::CJsonResult;
using framework::JSON_NEST_ERRORS;
using framework::JSON_ONLY_PRESENT;
using framework::JsonDocument;
using framework::JsonValue;

using testing_support::Compact;
using testing_support::Parse;

// The adjacent literals join into one text without spaces, the form Compact produces. Because
// whole strings are compared, adding, renaming or reordering a member in the writer means changing
// this text too.
constexpr const char* kInitialForm =
    R"({"settings":{"wm":{"on":false,"channelname":""}},)"
    R"("vu":{"settings":{"wm":{"status":"Off","error":false,"display_error":false,"cur_id":0,"cur_channel":"",)"
    R"("channels_name":[],"showstatus":false,"show":{"channelname":true}}}},)"
    R"("status":{"version":"1.2.0"}})";

// A state that differs from the default in both settings and in five members of vu. error,
// display_error and showstatus keep their defaults, which is why they appear in full answers but
// not in differences. The id 4294967296 is 2^32, so a path that narrowed it to 32 bits would show
// 0.
WmState Busy() {
    WmState s;
    s.settings = {true, "Ch A"};
    s.vu.status = tresil_status::Running;
    s.vu.cur_id = 4294967296;
    s.vu.cur_channel = "Ch A";
    s.vu.channels_name = {"A", "B"};
    s.vu.show.channelname = false;
    return s;
}

// Besides the codes that have a text, the table holds 2, 18 and -1, which have none: they must
// give an empty string and still count as success.
TEST(WmStatus, ShownTextsOfEveryCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "Off"},
        {1, "Not available"},
        {7, "Failed creating"},
        {8, "Failed configuring"},
        {9, "Bad channel"},
        {10, "Failed Initializing"},
        {11, "Starting"},
        {12, "Running"},
        {13, "Watermarking error"},
        {14, "Synchronization error"},
        {15, "Not used"},
        {16, "Underrun (audio not watermarked)"},
        {17, "Invalid Output"},
        {2, ""},
        {18, ""},
        {-1, ""},
    };
    for (const auto& [code, text] : cases) {
        // Starts as an array so that the string check below proves the call replaced the type and
        // did not merely fill in a null.
        JsonValue value(rapidjson::kArrayType);
        // The result starts as failed and carries a text, so the test passes only if the call
        // resets both the flag and the message.
        CJsonResult result(false);
        result << "stale";
        TresilStatusToJSON(result, value, static_cast<tresil_status>(code));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.ToString(), "");
        // Stops the test here on a wrong type, because GetString below requires a string value.
        ASSERT_TRUE(value.IsString());
        EXPECT_STREQ(value.GetString(), text) << code;
    }
}

TEST(WmState, InitialFormIsTheGoldenText) {
    JsonDocument doc;
    ASSERT_TRUE(WmGetJSON(doc, WmState(), 0).ok);
    EXPECT_EQ(Compact(doc), kInitialForm);

    // A null document asks for everything even with the request flag.
    JsonDocument requested;
    ASSERT_TRUE(WmGetJSON(requested, WmState(), JSON_ONLY_PRESENT).ok);
    EXPECT_EQ(Compact(requested), kInitialForm);
}

// Changes a copy's list and text and checks that the source keeps its own, then checks that
// assignment brings the changed copy back in line.
TEST(WmState, CopiesAreIndependent) {
    WmState a = Busy();
    WmState b = a;
    b.vu.channels_name.push_back("C");
    b.settings.channelname = "other";
    EXPECT_EQ(a.vu.channels_name.size(), 2u);
    EXPECT_EQ(a.settings.channelname, "Ch A");
    b = a;
    EXPECT_EQ(b.vu, a.vu);
}

TEST(WmState, RequestTemplateDecidesWhatIsWritten) {
    struct Case {
        const char* request;
        const char* after;
    };
    // A value in the template only marks its member as wanted, so "on":0 becomes true. Unknown
    // members stay as they came. Objects that name nothing collapse to null, however deep. An
    // index picks one element, so channels_name[1] of {"A","B"} gives "B", while -1 gives the
    // whole array under the indexed name.
    const Case cases[] = {
        {"{}", "null"},
        {R"({"vu":null})",
         R"({"vu":{"settings":{"wm":{"status":"Running","error":false,"display_error":false,"cur_id":4294967296,)"
         R"("cur_channel":"Ch A","channels_name":["A","B"],"showstatus":false,"show":{"channelname":false}}}}})"},
        {R"({"settings":{"wm":{"on":0,"mine":"keep"}}})", R"({"settings":{"wm":{"on":true,"mine":"keep"}}})"},
        {R"({"settings":{"wm":{}}})", "null"},
        {R"({"settings":{"wm":null},"status":null})",
         R"({"settings":{"wm":{"on":true,"channelname":"Ch A"}},"status":{"version":"1.2.0"}})"},
        {R"({"vu":{"settings":{"wm":{"channels_name[1]":null}}}})",
         R"({"vu":{"settings":{"wm":{"channels_name[1]":"B"}}}})"},
        {R"({"vu":{"settings":{"wm":{"channels_name[-1]":null,"status":1}}}})",
         R"({"vu":{"settings":{"wm":{"channels_name[-1]":["A","B"],"status":"Running"}}}})"},
        {R"({"vu":{"settings":{"wm":{"show":{}}}}})", "null"},
        {R"({"other":[1]})", R"({"other":[1]})"},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        const CJsonResult r = WmGetJSON(doc, Busy(), JSON_ONLY_PRESENT);
        EXPECT_TRUE(r.ok) << c.request << ": " << r.ToString();
        EXPECT_EQ(Compact(doc), c.after) << c.request;
    }
}

TEST(WmState, WrongShapesFailWithTheirPathAndLeaveTheDocument) {
    struct Case {
        const char* request;
        std::string text;
    };
    // Each message ends with the dotted path of the level that failed, and with no path when the
    // root itself is wrong. For the index case Busy() has two channel names, so 4 lies past the
    // end and the error names both numbers.
    const Case cases[] = {
        {"[]", "Invalid JSON syntax: waiting for an object but has Array ([])"},
        {R"({"settings":3})", "Invalid JSON syntax: waiting for an object but has Number (3) in settings"},
        {R"({"status":3})", "Invalid JSON syntax: waiting for an object but has Number (3) in status"},
        {R"({"vu":7})", "Invalid JSON syntax: waiting for an object but has Number (7) in vu"},
        {R"({"vu":{"settings":{"wm":{"show":"x"}}}})",
         R"(Invalid JSON syntax: waiting for an object but has String ("x") in vu.settings.wm.show)"},
        {R"({"vu":{"settings":{"wm":{"channels_name[4]":null}}}})",
         "JSON bad index 4 in a vector of size 2 in vu.settings.wm.channels_name"},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        const CJsonResult r = WmGetJSON(doc, Busy(), JSON_ONLY_PRESENT);
        EXPECT_FALSE(r.ok) << c.request;
        EXPECT_EQ(r.ToString(), c.text);
        // The request must come back unchanged, so a failed call leaves no partly written level in
        // these cases.
        EXPECT_EQ(Compact(doc), c.request);
    }

    // Levels completed before the failure stay written.
    JsonDocument doc = Parse(R"({"settings":null,"vu":7})");
    // settings is handled before vu, so its null is already filled in when the number 7 stops the
    // call. A caller can't treat a failed document as untouched.
    EXPECT_FALSE(WmGetJSON(doc, Busy(), JSON_ONLY_PRESENT).ok);
    EXPECT_EQ(Compact(doc), R"({"settings":{"wm":{"on":true,"channelname":"Ch A"}},"vu":7})");
}

TEST(WmState, SettingsWriterReplacesItsLevel) {
    JsonDocument doc = Parse(R"({"settings":{"foreign":1},"keep":2})");
    ASSERT_TRUE(WmSettingsToJSON(doc, 0, "settings", Busy().settings).ok);
    // The writer replaces the whole "settings" value, so "foreign" is gone, while the neighbour
    // "keep" survives.
    EXPECT_EQ(Compact(doc), R"({"settings":{"wm":{"on":true,"channelname":"Ch A"}},"keep":2})");

    JsonDocument bytes;
    // The length 3 is passed explicitly because building the string from the literal alone would
    // stop at the NUL and keep only "a".
    WmSettings withZero{false, std::string("a\0b", 3)};
    ASSERT_TRUE(WmSettingsToJSON(bytes, 0, "settings", withZero).ok);
    EXPECT_EQ(bytes["settings"]["wm"]["channelname"].GetStringLength(), 3u);
}

// ---- differences -----------------------------------------------------------------------------

TEST(WmDiff, ReportsEachChangeOnceAndUpdatesTheClientCopy) {
    WmState current;
    WmState last;
    JsonDocument doc;
    // With equal states the document stays null, which is how a caller recognises that there is
    // nothing to send.
    ASSERT_TRUE(WmDiffToJSON(doc, current, last, 0).ok);
    EXPECT_TRUE(doc.IsNull());

    current.settings.on = true;
    ASSERT_TRUE(WmDiffToJSON(doc, current, last, 0).ok);
    EXPECT_EQ(Compact(doc), R"({"settings":{"wm":{"on":true}}})");
    EXPECT_TRUE(last.settings.on);
    // The call before also copied the new value into last, so the same comparison now finds
    // nothing. Without that copy each change would be reported again on every call.
    JsonDocument second;
    ASSERT_TRUE(WmDiffToJSON(second, current, last, 0).ok);
    EXPECT_TRUE(second.IsNull());

    // Sets up two differences at once. The list is empty in current and holds "A" in last, so the
    // answer must carry an explicit [] for the client to learn that the list was emptied.
    last.vu.status = tresil_status::Running;
    current.vu.status = tresil_status::Underrun;
    current.vu.channels_name.clear();
    last.vu.channels_name = {"A"};
    JsonDocument status;
    ASSERT_TRUE(WmDiffToJSON(status, current, last, 0).ok);
    // The js delimiter is needed because the status text ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(
        Compact(status),
        R"js({"vu":{"settings":{"wm":{"status":"Underrun (audio not watermarked)","channels_name":[]}}}})js");
    EXPECT_EQ(last.vu, current.vu);

    // A code without a text still differs as a number.
    current.vu.status = static_cast<tresil_status>(42);
    JsonDocument unknown;
    ASSERT_TRUE(WmDiffToJSON(unknown, current, last, 0).ok);
    EXPECT_EQ(Compact(unknown), R"({"vu":{"settings":{"wm":{"status":""}}}})");
}

TEST(WmDiff, RequestsNameWhatIsCompared) {
    // The two flags tell whether the whole settings or vu group in last equals Busy() after the
    // call, not merely whether something in it was copied.
    struct Case {
        const char* request;
        const char* after;
        bool settingsCopied;
        bool vuCopied;
    };
    // Only members that differ from a default state are answered, so "vu":null yields no error,
    // display_error or showstatus. Asking for "on" alone copies just that member: channelname in
    // last stays empty and settingsCopied is false. The version under status is never a
    // difference, so that request ends as null.
    const Case cases[] = {
        {R"({"vu":null})",
         R"({"vu":{"settings":{"wm":{"status":"Running","cur_id":4294967296,"cur_channel":"Ch A",)"
         R"("channels_name":["A","B"],"show":{"channelname":false}}}}})",
         false, true},
        {R"({"settings":{"wm":{"on":null}}})", R"({"settings":{"wm":{"on":true}}})", false, false},
        {R"({"status":null})", "null", false, false},
        {R"({"settings":{"wm":{"extra":1}}})", R"({"settings":{"wm":{"extra":1}}})", false, false},
        {"null",
         R"({"settings":{"wm":{"on":true,"channelname":"Ch A"}},)"
         R"("vu":{"settings":{"wm":{"status":"Running","cur_id":4294967296,"cur_channel":"Ch A",)"
         R"("channels_name":["A","B"],"show":{"channelname":false}}}}})",
         true, true},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        // Each case needs a fresh client copy, since a successful comparison updates it and would
        // hide the differences from the next case.
        WmState last;
        ASSERT_TRUE(WmDiffToJSON(doc, Busy(), last, JSON_ONLY_PRESENT).ok) << c.request;
        EXPECT_EQ(Compact(doc), c.after) << c.request;
        EXPECT_EQ(last.settings == Busy().settings, c.settingsCopied) << c.request;
        EXPECT_EQ(last.vu == Busy().vu, c.vuCopied) << c.request;
    }

    // "on" named but unchanged: the answer is null.
    WmState same = Busy();
    JsonDocument doc = Parse(R"({"settings":{"wm":{"on":null}}})");
    ASSERT_TRUE(WmDiffToJSON(doc, Busy(), same, JSON_ONLY_PRESENT).ok);
    EXPECT_TRUE(doc.IsNull());
}

TEST(WmDiff, WrongShapesFail) {
    struct Case {
        const char* request;
        std::string text;
    };
    // Unlike the full writer, the comparison refuses an index even when the element exists, and
    // the path stops at the enclosing wm level.
    const Case cases[] = {
        {"[]", "Invalid JSON syntax: waiting for an object but has Array ([])"},
        {R"({"vu":7})", "Invalid JSON syntax: waiting for an object but has Number (7) in vu"},
        {R"({"vu":{"settings":{"wm":{"channels_name[0]":null}}}})",
         "Indexing is not possible for checking changes in vu.settings.wm"},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        WmState last;
        const CJsonResult r = WmDiffToJSON(doc, Busy(), last, JSON_ONLY_PRESENT);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.ToString(), c.text);
    }

    // Members handled before the failing one inside "wm" are already copied.
    JsonDocument doc =
        Parse(R"({"settings":null,"vu":{"settings":{"wm":{"status":null,"channels_name[0]":null}}}})");
    WmState last;
    // The failure leaves the two outputs at different stages: settings is both copied and written,
    // whereas the status is copied into last but still null in the document, because the vu level
    // was not completed.
    EXPECT_FALSE(WmDiffToJSON(doc, Busy(), last, JSON_ONLY_PRESENT).ok);
    EXPECT_EQ(last.vu.status, tresil_status::Running);
    EXPECT_EQ(last.settings, Busy().settings);
    EXPECT_EQ(Compact(doc), R"({"settings":{"wm":{"on":true,"channelname":"Ch A"}},)"
                            R"("vu":{"settings":{"wm":{"status":null,"channels_name[0]":null}}}})");
}

// ---- application -----------------------------------------------------------------------------

TEST(WmSet, AppliesTheSettingsFormMemberByMember) {
    // text is the message of the call's own result, and nested holds the messages collected under
    // JSON_NEST_ERRORS. With that flag a member of the wrong type is recorded and skipped while ok
    // stays true.
    struct Case {
        const char* document;
        std::uint32_t flags;
        bool ok;
        std::string text;
        bool on;
        std::string channel;
        std::vector<std::string> nested;
    };
    const WmSettings start{true, "old"};
    // Members apply in order without rollback: "on":false followed by a numeric channelname fails,
    // yet on is already false. Null at any level means no change. An unexpected member such as
    // "vu" or "status" fails with an empty text, even with JSON_NEST_ERRORS, and in the last case
    // the nested list is then empty too.
    const Case cases[] = {
        {"null", 0, true, "", true, "old", {}},
        {R"({"settings":{"wm":{"on":false,"channelname":"new"}}})", 0, true, "", false, "new", {}},
        {R"({"settings":{"wm":{"channelname":"any text \u00e9"}}})",
         0,
         true,
         "",
         true,
         "any text \xc3\xa9",
         {}},
        {R"({"settings":{"wm":{"on":null}}})", 0, true, "", true, "old", {}},
        {R"({"settings":{"wm":null}})", 0, true, "", true, "old", {}},
        {R"({"settings":null})", 0, true, "", true, "old", {}},
        {R"({"settings":{"wm":{"on":1,"channelname":"new"}}})",
         0,
         false,
         " JSON is not a Bool but Number (1) in settings.wm.on",
         true,
         "old",
         {}},
        {R"({"settings":{"wm":{"on":false,"channelname":2}}})",
         0,
         false,
         " JSON is not a String but Number (2) in settings.wm.channelname",
         false,
         "old",
         {}},
        {R"({"settings":{"wm":{"on":1,"channelname":"new"}}})",
         JSON_NEST_ERRORS,
         true,
         "",
         true,
         "new",
         {" JSON is not a Bool but Number (1) in settings.wm.on"}},
        {R"({"settings":{"wm":{"on":1,"channelname":2}}})",
         JSON_NEST_ERRORS,
         true,
         "",
         true,
         "old",
         {" JSON is not a Bool but Number (1) in settings.wm.on",
          " JSON is not a String but Number (2) in settings.wm.channelname"}},
        {R"({"settings":{"wm":[]}})",
         JSON_NEST_ERRORS,
         true,
         "",
         true,
         "old",
         {" JSON is not an object but Array ([]) in settings.wm"}},
        {R"({"settings":{"wm":{"on":false}},"vu":{}})", 0, false, "", false, "old", {}},
        {R"({"status":1})", 0, false, "", true, "old", {}},
        {R"({"settings":3})", 0, false, " JSON is not an object but Number (3) in settings", true, "old", {}},
        {R"({"settings":{"wm":"x"}})",
         0,
         false,
         R"( JSON is not an object but String ("x") in settings.wm)",
         true,
         "old",
         {}},
        {"[]", 0, false, " JSON is not an object but Array ([])", true, "old", {}},
        {R"({"settings":{"wm":{"on":1}},"vu":{}})", JSON_NEST_ERRORS, false, "", true, "old", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        JsonDocument doc = Parse(c.document);
        WmSettings s = start;
        const CJsonResult r = WmSetJSON(doc, s, c.flags);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.ToString(), c.text);
        EXPECT_EQ(s.on, c.on);
        EXPECT_EQ(s.channelname, c.channel);
        std::vector<std::string> nested;
        for (const CJsonResult& n : r.nested)
            nested.push_back(n.ToString());
        EXPECT_EQ(nested, c.nested);
    }
}

// ---- the state file ---------------------------------------------------------------------------

TEST(WmStateFile, StoreKeepsTheSettingsRecord) {
    WmSettings live{true, "Ch A"};
    std::mutex lock;
    int reloads = 0;
    // The callback captures reloads by reference, and loads through the binding show up in live.
    // Both, and the mutex, are declared first so that they outlive the binding and the store.
    WmStateSettings binding(live, lock, [&] { ++reloads; });
    api::CParameters params;
    framework::CStateStore store(binding, params);
    auto provider = std::make_shared<framework::CPreset_Provider_Memory>();
    store.SetProvider(provider);

    ASSERT_TRUE(store.SaveState());
    std::string text;
    {
        // The inner block ends the reader's life before the same entry is written again further
        // down.
        auto in = provider->Read("state.json", std::ios_base::in);
        ASSERT_NE(in, nullptr);
        // The saved text spans several lines, so reading up to a NUL that never occurs takes in
        // the whole entry rather than its first line.
        std::getline(*in, text, '\0');
    }
    EXPECT_EQ(text,
              "{\n    \"settings\": {\n        \"wm\": {\n            \"on\": true,\n"
              "            \"channelname\": \"Ch A\"\n        }\n    }\n}");

    // Resets the settings so that the comparison after loading can succeed only if the values came
    // from the stored entry.
    live = WmSettings();
    EXPECT_TRUE(store.LoadState());
    EXPECT_EQ(live, (WmSettings{true, "Ch A"}));
    // One call in total after a save and a load shows that saving does not trigger the reload
    // callback.
    EXPECT_EQ(reloads, 1);

    {
        // The stream is destroyed at the end of this block, before the store looks at the entry.
        // The new content mixes a bad "on" with a good channelname.
        auto out = provider->Write("state.json", std::ios_base::out);
        *out << R"({"settings":{"wm":{"on":"x","channelname":"Ch B"}}})";
    }
    // The wrong type of "on" does not fail the load: on keeps its earlier true, channelname
    // becomes "Ch B", and the state counts as changed.
    const framework::CStateStore::SyncResult r = store.SynchronizeStateLoad();
    EXPECT_TRUE(r.changed);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(live, (WmSettings{true, "Ch B"}));
}

TEST(WmStateFile, ReadingTheSettingsForm) {
    struct Case {
        const char* settings;
        bool ok;
        std::string text;
        WmSettings after;
        std::vector<std::string> nested;
    };
    // The document here is the value of "settings", so paths begin at wm. Type errors below the
    // root are collected as nested without any flag, and an extra "vu" is ignored, where WmSetJSON
    // would fail on it. Only a root that is neither null nor an object makes the call fail.
    const Case cases[] = {
        {"null", true, "", {false, "old"}, {}},
        {R"({"wm":{"on":true}})", true, "", {true, "old"}, {}},
        {R"({"wm":{"on":2,"channelname":"n"},"vu":{}})",
         true,
         "",
         {false, "n"},
         {" JSON is not a Bool but Number (2) in wm.on"}},
        {R"({"wm":[]})", true, "", {false, "old"}, {" JSON is not an object but Array ([]) in wm"}},
        {"[]", false, " JSON is not an object but Array ([])", {false, "old"}, {}},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.settings);
        // Starts with on false, so the second case shows a real change to true, and the numeric
        // "on" shows that the old value is kept.
        WmSettings s{false, "old"};
        const CJsonResult r = WmReadStateSettings(doc, s);
        EXPECT_EQ(r.ok, c.ok) << c.settings;
        EXPECT_EQ(r.ToString(), c.text);
        EXPECT_EQ(s, c.after) << c.settings;
        std::vector<std::string> nested;
        for (const CJsonResult& n : r.nested)
            nested.push_back(n.ToString());
        EXPECT_EQ(nested, c.nested);
    }
}

}  // namespace
}  // namespace watermark
