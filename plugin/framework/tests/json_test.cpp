/*
 * Checks the JSON building blocks from the bottom up: results that carry messages, paths and
 * nested failures, then text output, parsing, and the reading, writing and comparing of object
 * members. The member functions share one way of reporting: a failure names its member, and
 * enclosing levels add their names with PushPath. JSON_ONLY_PRESENT makes the target object a
 * template that names what is wanted, and JSON_NEST_ERRORS turns a failure into a nested one of a
 * successful result. Most tests run a table of cases and compare the compact text of the document.
 */
#include "framework/json_diff.h"
#include "framework/json_member.h"
#include "framework/json_parse.h"
#include "framework/json_result.h"
#include "framework/json_text.h"

#include "logcore/logger.h"
#include "json_test_text.h"
#include "main_log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace framework {
namespace {

using testing_support::Compact;
using testing_support::Parse;

// Sets the whole path at once, where the member functions build it level by level through
// PushPath.
CJsonResult Failure(std::string_view message, std::vector<std::string> path = {}) {
    CJsonResult r(false);
    r << message;
    r.path = std::move(path);
    return r;
}

// ---- results -----------------------------------------------------------------------------

TEST(JsonResult, ToStringWritesThePathOutermostFirst) {
    struct Case {
        std::vector<std::string> path;  // innermost first
        std::string expected;
    };
    // A dot goes before each further name unless that name starts with a bracket, so "list" and
    // "[2]" join to list[2]. Only the opening bracket matters, names are not escaped ("a.b" looks
    // like two levels), and an empty name still gets its dot, as in "top.".
    const Case cases[] = {
        {{}, "m"},
        {{"on", "wm", "settings"}, "m in settings.wm.on"},
        {{"name", "[2]", "list"}, "m in list[2].name"},
        {{"[0]"}, "m in [0]"},
        {{"a.b", "[x"}, "m in [x.a.b"},
        {{"", "top"}, "m in top."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Failure("m", c.path).ToString(), c.expected);
    }
    EXPECT_EQ(CJsonResult().ToString(), "");
    // The text does not tell success from failure: a failure without message and path is empty as
    // well, so callers have to look at ok.
    EXPECT_EQ(CJsonResult(false).ToString(), "");
}

TEST(JsonResult, MergeKeepsTheLastPathAndJoinsMessages) {
    CJsonResult r;
    r.Merge(Failure("first", {"a"}));
    r.Merge(Failure("second", {"b", "c"}));
    EXPECT_FALSE(r.ok);
    // Messages are joined without a separator, while the path of the later failure {"b", "c"}
    // replaces {"a"}.
    EXPECT_EQ(r.ToString(), "firstsecond in c.b");

    CJsonResult okWithNested;
    okWithNested.nested.push_back(Failure("n", {"x"}));
    CJsonResult target;
    // Merging a success takes over its nested failures but leaves the target successful, and
    // ToString does not show them.
    target.Merge(okWithNested);
    EXPECT_TRUE(target.ok);
    EXPECT_EQ(target.ToString(), "");
    ASSERT_EQ(target.nested.size(), 1u);
    EXPECT_EQ(target.nested[0].ToString(), "n in x");
}

TEST(JsonResult, PushPathReachesNestedResultsOnly) {
    // A success without nested results has nothing to locate, so the name is dropped.
    CJsonResult plain;
    plain.PushPath("wm");
    EXPECT_TRUE(plain.path.empty());

    CJsonResult r;
    r.nested.push_back(Failure("bad", {"channelname"}));
    // A second level of nesting, to show that a pushed name reaches the direct children and goes
    // no deeper.
    r.nested[0].nested.push_back(Failure("deep", {"d"}));
    r.PushPath("wm");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(r.nested[0].path, (std::vector<std::string>{"channelname", "wm"}));
    EXPECT_EQ(r.nested[0].nested[0].path, (std::vector<std::string>{"d"}));

    // A failed result does take the names into its own path. Index 0 becomes "[0]", and calls are
    // chained from the inside out, giving list[0]. The blank in front of "in" remains because the
    // message is empty.
    CJsonResult indexed(false);
    indexed.PushPathIndex(0).PushPath("list");
    EXPECT_EQ(indexed.ToString(), " in list[0]");
}

TEST(JsonResult, NestErrorMovesTheFailureAside) {
    CJsonResult r = Failure("m", {"a"});
    // Present before the call, so the moved failure has to be appended behind it, at index 1.
    r.nested.push_back(Failure("earlier"));
    r.NestError();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.MessageText(), "");
    EXPECT_TRUE(r.path.empty());
    ASSERT_EQ(r.nested.size(), 2u);
    EXPECT_EQ(r.nested[1].ToString(), "m in a");
    EXPECT_FALSE(r.nested[1].ok);
    ASSERT_EQ(r.nested[1].nested.size(), 1u);  // the earlier one appears in both places
    EXPECT_EQ(r.nested[1].nested[0].ToString(), "earlier");

    r << "after";  // the message stream is usable again
    EXPECT_EQ(r.MessageText(), "after");

    // Without a failure there is nothing to move, and no empty entry may appear.
    CJsonResult fine;
    fine.NestError();
    EXPECT_TRUE(fine.nested.empty());
}

TEST(JsonResult, CopiesContinueTheMessageAndMovesLeaveAnEmptySource) {
    CJsonResult source = Failure("abc", {"p"});
    source.nested.push_back(Failure("n"));

    CJsonResult copy(source);
    // Writing has to go on behind the copied text. A copy whose write position stood at the start
    // would give "def" here.
    copy << "def";
    EXPECT_EQ(copy.ToString(), "abcdef in p");
    EXPECT_EQ(source.ToString(), "abc in p");

    // Longer than what replaces it, so that leftovers of the old text would show in the result.
    CJsonResult assigned = Failure("previous text that is longer");
    assigned = source;
    assigned << "!";
    EXPECT_EQ(assigned.ToString(), "abc! in p");
    EXPECT_EQ(assigned.nested.size(), 1u);

    CJsonResult moved(std::move(source));
    EXPECT_EQ(moved.ToString(), "abc in p");
    EXPECT_EQ(moved.nested.size(), 1u);
    // The source becomes a fresh success without path, message or nested results, which allows it
    // to be written to again below.
    EXPECT_TRUE(source.ok);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_TRUE(source.path.empty());
    EXPECT_EQ(source.MessageText(), "");
    EXPECT_TRUE(source.nested.empty());
    source << "reused";
    EXPECT_EQ(source.ToString(), "reused");
}

TEST(JsonResult, LogIgnoredErrorsWritesOneWarningPerNestedResult) {
    auto capture = testing_support::MainLogCapture::Install();
    logcore::Logger& mainLogger = *logcore::getLogger(0);

    CJsonResult r = Failure("own message", {"own"});
    r.nested.push_back(Failure(" JSON is not a Bool but Number (1)", {"on", "wm", "settings"}));
    r.nested.push_back(Failure("second"));

    // Lets warnings through; the raised limit further down has to silence the same call.
    mainLogger.setMaxSeverity(logcore::kWarn);
    LogIgnoredErrors("LoadState: settings", r);
    // The result's own message is missing on purpose: the caller has that one, and the nested ones
    // would otherwise go unseen.
    EXPECT_EQ(capture->TakeTexts(),
              (std::vector<std::string>{
                  "3 LoadState: settings: ignored  JSON is not a Bool but Number (1) in settings.wm.on",
                  "3 LoadState: settings: ignored second",
              }));

    // A failure without nested results logs nothing, so this call and the one below the severity
    // limit together leave the capture empty.
    LogIgnoredErrors("x", CJsonResult(false));
    mainLogger.setMaxSeverity(logcore::kError);
    LogIgnoredErrors("x", r);
    EXPECT_TRUE(capture->Take().empty());
    // The logger is shared with the other tests, so the capture is detached here.
    mainLogger.setAppenders({});
}

// ---- values as text ------------------------------------------------------------------------

TEST(JsonText, ValueToTextShowsTypeAndCompactForm) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // Decimals are cut after 13 places, not rounded up: 0.12345678901234567 ends in ...0123, and
    // 1.00000000000009, whose 9 is the 14th decimal, shows as 1.0. A tiny negative number keeps
    // its sign as -0.0. A double keeps its ".0", which tells 3.0 from the integer 3, and integers
    // are written exactly up to the 64-bit limit.
    const Case cases[] = {
        {"5", "Number (5)"},
        {"-12", "Number (-12)"},
        {"3.0", "Number (3.0)"},
        {"0.1", "Number (0.1)"},
        {"1e300", "Number (1e300)"},
        {"0.12345678901234567", "Number (0.1234567890123)"},
        {"1.00000000000009", "Number (1.0)"},
        {"1e-15", "Number (0.0)"},
        {"-1e-15", "Number (-0.0)"},
        {"null", "Null (null)"},
        {"true", "True (true)"},
        {"false", "False (false)"},
        {"{}", "Object ({})"},
        {"[]", "Array ([])"},
        {R"({"a": [1, "x"], "b": null})", R"(Object ({"a":[1,"x"],"b":null}))"},
        {R"("say \"hi\"")", R"(String ("say \"hi\""))"},
        {"9223372036854775807", "Number (9223372036854775807)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonValueToText(Parse(c.json)), c.expected) << c.json;
    }
}

TEST(JsonText, QuoteEscapesControlBytesQuoteAndBackslashOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Control bytes without a short escape get four upper-case hex digits, while 0x7F and valid
    // UTF-8 pass unchanged. An encoded surrogate such as ED B0 80 is replaced by one mark as a
    // whole, but FF FE gives two marks. A zero byte ends the text, so "cut\0here" becomes "cut".
    const Case cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1f\x0b", R"("\u0001\u001F\u000B")"},
        {"\x7f", "\"\x7f\""},
        {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        // What is no UTF-8 is replaced: each byte that begins no sequence, each cut-off sequence.
        {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"a\xe4\xb8-\xed\xb0\x80", "\"a\xef\xbf\xbd-\xef\xbf\xbd\""},
        {std::string("cut\0here", 8), R"("cut")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteJsonText(c.text), c.expected);
    }
}

TEST(JsonText, PrettyFormIndentsByFourBlanks) {
    // The layout has one blank after the colon and no line feed at the end.
    EXPECT_EQ(WritePrettyJson(Parse(R"({"settings":{"on":true,"x":0.5}})")),
              "{\n    \"settings\": {\n        \"on\": true,\n        \"x\": 0.5\n    }\n}");
}

TEST(JsonText, WritersRefuseTextsThatAreNoUtf8) {
    // Such a text can only be put in by the plug-in itself: parsing refuses it.
    for (const char* bad : {"\xff", "\xed\xb0\x80"}) {
        JsonValue object(rapidjson::kObjectType);
        JsonValue name("k");
        // The allocator argument copies the bytes into the value, unlike the name, which refers to
        // a literal.
        JsonValue text(bad, JsonAlloc());
        object.AddMember(name, text, JsonAlloc());
        // Filled beforehand, because a refused write must leave an empty output and not the
        // previous text or half of the new one.
        std::string written = "stale";
        EXPECT_FALSE(TryWritePrettyJson(object, written)) << bad;
        EXPECT_EQ(written, "");
        EXPECT_EQ(WriteCompactJson(object), "{\"k\":\"\xef\xbf\xbd\"}");  // shown, not copied
    }
}

// ---- parsing ---------------------------------------------------------------------------------

TEST(JsonParse, RefusesDeepNestingAndTrailingContent) {
    const auto nested = [](unsigned depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::string text;
        bool parses;
    };
    std::string deepObjects;
    // Objects count towards the depth like arrays, so 129 of them are one too many.
    for (unsigned i = 0; i < 129; ++i)
        deepObjects += "{\"a\":";
    deepObjects += "1" + std::string(129, '}');
    // The limit is 128 levels: 128 pass, 129 do not, and 50000 must end in an ordinary refusal.
    // White space may follow the value, but a second value or a zero byte may not. A byte order
    // mark is refused at this level, although RunJsonCommand accepts a request that starts with
    // one.
    const Case cases[] = {
        {nested(128, '[', ']'), true},
        {nested(129, '[', ']'), false},
        {nested(50000, '[', ']'), false},
        {deepObjects, false},
        {R"({"a":1})", true},
        {R"({"a":1} )", true},
        {R"({"a":1} {})", false},
        {std::string("{}\0{}", 5), false},
        {"\xef\xbb\xbf{}", false},
        // Encoding: raw bytes and decoded escapes alike must be UTF-8.
        {"[\"\xe4\xb8\xad\"]", true},
        {"[\"\xff\xfe\"]", false},
        {"[\"\xc0\xaf\"]", false},      // overlong
        {"[\"\xed\xa0\x80\"]", false},  // a surrogate written out
        {"[\"\xe4\xb8", false},         // cut off at the end of the text
        {R"(["\ud83d\ude00"])", true},  // a surrogate pair
        {R"(["\udc00"])", false},       // a lone low surrogate
        {R"({"\udfff":1})", false},     // also in a member name
        {"{/*c*/}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        JsonDocument doc;
        // A recognisable value, so that a failed parse which cleared or half filled the document
        // would show.
        doc.SetInt(7);
        // The message shows 40 characters, since one of the texts is 100000 long.
        EXPECT_EQ(ParseJsonText(c.text, doc), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            EXPECT_EQ(Compact(doc), "7");  // a failed parse keeps the previous value
        }
    }
}

// ---- member reading --------------------------------------------------------------------------

TEST(JsonMember, ReadsEveryTypeWithItsErrors) {
    struct Case {
        const char* object;
        std::uint32_t flags;
        const char* kind;  // "text", "bool" or "int"
        bool ok;
        std::string text;   // ToString of the result
        std::string value;  // destination afterwards, as text ("-" = unchanged start value)
    };
    // A missing or null member is a success that leaves the destination alone. A null container is
    // too, unless JSON_REQUIRE_OBJECT is set, which then fails without a message; an array fails
    // with or without the flag. Integers reach from -9223372036854775807 to 9223372036854775807:
    // one below is reported as out of range, one above does not fit a signed 64-bit number and
    // gets the type message. 3.0 and 1e3 are doubles and are refused even though they are whole.
    // Text ends at a decoded zero character.
    const Case cases[] = {
        {R"({"m":"abc"})", 0, "text", true, "", "abc"},
        {R"({"m":5})", 0, "text", false, " JSON is not a String but Number (5) in m", "-"},
        {R"({"m":null})", 0, "text", true, "", "-"},
        {R"({"other":"x"})", JSON_REQUIRE_OBJECT, "text", true, "", "-"},
        {"null", 0, "text", true, "", "-"},
        {"null", JSON_REQUIRE_OBJECT, "text", false, "", "-"},
        {"[]", 0, "text", false, "Invalid JSON syntax: waiting for an object but has Array ([])", "-"},
        {R"({"m":"a\u0000b"})", 0, "text", true, "", "a"},
        {R"({"m":true})", 0, "bool", true, "", "1"},
        {R"({"m":false})", 0, "bool", true, "", "0"},
        {R"({"m":1})", 0, "bool", false, " JSON is not a Bool but Number (1) in m", "-"},
        {R"({"m":"true"})", 0, "bool", false, R"( JSON is not a Bool but String ("true") in m)", "-"},
        {R"({"m":42})", 0, "int", true, "", "42"},
        {R"({"m":9223372036854775807})", 0, "int", true, "", "9223372036854775807"},
        {R"({"m":-9223372036854775807})", 0, "int", true, "", "-9223372036854775807"},
        {R"({"m":-9223372036854775808})", 0, "int", false,
         "JSON value -9223372036854775808: out of range[-9223372036854775807,9223372036854775807] in m", "-"},
        {R"({"m":9223372036854775808})", 0, "int", false,
         " JSON is not a Number but Number (9223372036854775808) in m", "-"},
        {R"({"m":3.0})", 0, "int", false, " JSON is not a Number but Number (3.0) in m", "-"},
        {R"({"m":1e3})", 0, "int", false, " JSON is not a Number but Number (1000.0) in m", "-"},
        {R"({"m":"7"})", 0, "int", false, R"( JSON is not a Number but String ("7") in m)", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.object);
        JsonDocument doc = Parse(c.object);
        CJsonResult r;
        std::string value;
        if (std::string(c.kind) == "text") {
            std::string dest = "-";
            r = ReadJsonMember(doc, c.flags, "m", dest);
            value = dest;
        } else if (std::string(c.kind) == "bool") {
            // Start from the opposite of the expected value, so that a change shows.
            const bool start = c.value != "1";
            bool dest = start;
            r = ReadJsonMember(doc, c.flags, "m", dest);
            value = dest == start ? "-" : (dest ? "1" : "0");
        } else {
            // A number that no case reads, so finding it afterwards means the destination was not
            // written.
            std::int64_t dest = 1234;
            r = ReadJsonMember(doc, c.flags, "m", dest);
            value = dest == 1234 ? "-" : std::to_string(dest);
        }
        EXPECT_EQ(r.ok, c.ok);
        // For a success the expected text is empty, which also proves that no message was left
        // behind.
        EXPECT_EQ(r.ToString(), c.text);
        EXPECT_EQ(value, c.value);
    }
}

TEST(JsonMember, ReadWithNestedErrorsSucceedsAndKeepsTheFailure) {
    JsonDocument doc = Parse(R"({"on":1})");
    bool on = false;
    // The failure is moved into nested with the member's name already on its path, and the overall
    // result stays successful.
    CJsonResult r = ReadJsonMember(doc, JSON_NEST_ERRORS, "on", on);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.nested.size(), 1u);
    EXPECT_EQ(r.nested[0].path, std::vector<std::string>{"on"});
    // The caller adds its levels as for a plain failure; on a successful result the names go to
    // the nested one.
    r.PushPath("wm").PushPath("settings");
    EXPECT_EQ(r.nested[0].ToString(), " JSON is not a Bool but Number (1) in settings.wm.on");
}

TEST(JsonMember, ReadFailurePathGrowsWithEnclosingLevels) {
    JsonDocument doc = Parse(R"({"channelname":5})");
    std::string name;
    CJsonResult r = ReadJsonMember(doc, 0, "channelname", name);
    // The reader has put the member's name on the path, so callers add just the levels around it,
    // inner one first.
    r.PushPath("wm").PushPath("settings");
    EXPECT_EQ(r.ToString(), " JSON is not a String but Number (5) in settings.wm.channelname");
}

// ---- member writing --------------------------------------------------------------------------

TEST(JsonMember, WritesScalarsWithAndWithoutTheRequestTemplate) {
    struct Case {
        const char* before;
        std::uint32_t flags;
        const char* name;
        int kind;  // 0 text "t\"x", 1 bool true, 2 int 4294967296
        const char* after;
    };
    // With JSON_ONLY_PRESENT a member the object does not name is skipped successfully, as
    // "channel" shows. A null target names nothing and is no template, so it becomes an object and
    // receives the member. An existing member keeps its place, whatever type its old value had.
    // 4294967296 is 2 to the 32nd and would come out as 0 if cut to 32 bits.
    const Case cases[] = {
        {"null", 0, "on", 1, R"({"on":true})"},
        {"null", JSON_ONLY_PRESENT, "on", 1, R"({"on":true})"},
        {"{}", 0, "v", 2, R"({"v":4294967296})"},
        {R"({"a":1,"v":2,"b":3})", 0, "v", 2, R"({"a":1,"v":4294967296,"b":3})"},
        {R"({"on":null,"name":null})", JSON_ONLY_PRESENT, "on", 1, R"({"on":true,"name":null})"},
        {R"({"on":null,"name":null})", JSON_ONLY_PRESENT, "channel", 1, R"({"on":null,"name":null})"},
        {R"({"t":5})", JSON_ONLY_PRESENT, "t", 0, R"({"t":"t\"x"})"},
        {R"({"t":{"x":1}})", JSON_ONLY_PRESENT, "t", 0, R"({"t":"t\"x"})"},
        {R"({"t":5})", JSON_ONLY_PRESENT | JSON_NEST_ERRORS, "t", 0, R"({"t":"t\"x"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.name);
        JsonDocument doc = Parse(c.before);
        CJsonResult r;
        // The literal has to end up as text. A char pointer also converts to bool, in which case
        // the document would show true.
        if (c.kind == 0) r = WriteJsonMember(doc, c.flags, c.name, "t\"x");
        if (c.kind == 1) r = WriteJsonMember(doc, c.flags, c.name, true);
        if (c.kind == 2) r = WriteJsonMember(doc, c.flags, c.name, std::int64_t{4294967296});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(Compact(doc), c.after);
    }
}

TEST(JsonMember, WriteIntoANonObjectFailsAndChangesNothing) {
    JsonDocument doc = Parse("[1]");
    const CJsonResult r = WriteJsonMember(doc, 0, "on", true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.ToString(), "Invalid JSON syntax: waiting for an object but has Array ([1])");
    // The type is checked before anything is written, so the array is still intact.
    EXPECT_EQ(Compact(doc), "[1]");
}

TEST(JsonMember, WrittenTextKeepsAllBytesAndReadsBackToTheZero) {
    JsonDocument doc;
    // The explicit length keeps the zero byte and what follows in the string.
    const std::string text("ab\0cd", 5);
    ASSERT_TRUE(WriteJsonMember(doc, 0, "t", text).ok);
    // The document holds five bytes, yet reading gives "ab": the text is cut when it is read, not
    // when it is written.
    EXPECT_EQ(doc["t"].GetStringLength(), 5u);
    std::string back;
    ASSERT_TRUE(ReadJsonMember(doc, 0, "t", back).ok);
    EXPECT_EQ(back, "ab");
}

TEST(JsonMember, NestedFormTemplateRemovalAndFailure) {
    // Makes an object out of null and leaves anything else alone, so a member that was an empty
    // object is still empty afterwards.
    const auto writeNothing = [](JsonValue& v, std::uint32_t) {
        if (v.IsNull()) v.SetObject();
        return CJsonResult();
    };
    struct Case {
        const char* before;
        const char* name;
        const char* after;
    };
    // An object that came from the template and is still empty is taken out. The last member moves
    // into the gap, so removing "a" from a, b, c leaves c before b, and the order of members must
    // not be relied on.
    const Case cases[] = {
        {R"({"a":1,"b":{},"c":3})", "b", R"({"a":1,"c":3})"},
        {R"({"a":{},"b":2,"c":3})", "a", R"({"c":3,"b":2})"},
        {R"({"a":1,"b":null})", "b", R"({"a":1,"b":{}})"},  // no template: written as made
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.before);
        EXPECT_TRUE(WriteJsonMemberWith(doc, JSON_ONLY_PRESENT, c.name, writeNothing).ok);
        EXPECT_EQ(Compact(doc), c.after) << c.before;
    }

    // Without the request flag the nested writer gets a fresh null value, not the old one.
    JsonDocument doc = Parse(R"({"n":{"old":1}})");
    std::string seen;
    WriteJsonMemberWith(doc, 0, "n", [&](JsonValue& v, std::uint32_t) {
        seen = Compact(v);
        v.SetObject();
        v.AddMember("k", 1, JsonAlloc());
        return CJsonResult();
    });
    EXPECT_EQ(seen, "null");
    EXPECT_EQ(Compact(doc), R"({"n":{"k":1}})");

    // A null target passes the flags on without the request bit.
    JsonDocument fresh;
    std::uint32_t passed = 0;
    WriteJsonMemberWith(fresh, JSON_ONLY_PRESENT | JSON_NEST_ERRORS, "n", [&](JsonValue& v, std::uint32_t f) {
        passed = f;
        v.SetInt(1);
        return CJsonResult();
    });
    // With no template below it, the nested writer has to write everything; the other flag still
    // applies to it.
    EXPECT_EQ(passed, JSON_NEST_ERRORS);
    EXPECT_EQ(Compact(fresh), R"({"n":1})");

    // A failing nested form leaves the object as it was and carries the member name.
    JsonDocument kept = Parse(R"({"n":{"x":1}})");
    // The writer nulls the value it was given before it fails. That {"x":1} survives shows that
    // its work is put into the object on success only.
    const CJsonResult r = WriteJsonMemberWith(kept, JSON_ONLY_PRESENT, "n", [](JsonValue& v, std::uint32_t) {
        v.SetNull();
        return Failure("inner", {"x"});
    });
    EXPECT_EQ(r.ToString(), "inner in n.x");
    EXPECT_EQ(Compact(kept), R"({"n":{"x":1}})");
    JsonDocument stillNull;
    EXPECT_FALSE(
        WriteJsonMemberWith(stillNull, 0, "n", [](JsonValue&, std::uint32_t) { return Failure("f"); }).ok);
    // A null target is not even turned into an empty object when the nested writer fails.
    EXPECT_TRUE(stillNull.IsNull());
}

TEST(JsonMember, FindIndexedMemberMatchesNameAndIndex) {
    struct Case {
        const char* object;
        const char* found;  // member name found, "" = none
        std::ptrdiff_t index;
    };
    // The plain name wins even when an indexed one stands before it, and its index is -1. The
    // number may have blanks or a plus sign in front and needs no closing bracket, but no digits
    // or an overflowing number mean no match. Since "list[-1]" is found with index -1 as well, the
    // index does not tell whether something was found; the member has to be compared with the end.
    const Case cases[] = {
        {R"({"list[2]":0,"list":0})", "list", -1},
        {R"({"x":0,"list[7]":0})", "list[7]", 7},
        {R"({"list[-1]":0})", "list[-1]", -1},
        {R"({"list[3":0})", "list[3", 3},
        {R"({"list[ +4]":0})", "list[ +4]", 4},
        {R"({"list[]":0,"list[x]":0,"lis[1]":0,"list1":0})", "", -1},
        {R"({"list[99999999999999999999]":0})", "", -1},
        {R"({"list[5\u0000]":0})", "list[5", 5},
        {R"({"listing[1]":0})", "", -1},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.object);
        const auto found = FindIndexedMember(static_cast<const JsonValue&>(doc), "list");
        // The end position has no name to read, so it is tested first.
        const std::string name = found.member == doc.MemberEnd() ? "" : found.member->name.GetString();
        EXPECT_EQ(name, c.found) << c.object;
        EXPECT_EQ(found.index, c.index) << c.object;
    }
}

// ---- differences -----------------------------------------------------------------------------

TEST(JsonDiff, ScalarMembersWithoutRequest) {
    JsonDocument doc;
    bool previous = false;
    // Nothing differs, but the null document has become an object, ready for further members.
    ASSERT_TRUE(DiffJsonMember(doc, 0, "on", false, previous).ok);
    EXPECT_EQ(Compact(doc), "{}");

    // The reported value is also copied to previous, which makes the next call with the same value
    // find no difference.
    ASSERT_TRUE(DiffJsonMember(doc, 0, "on", true, previous).ok);
    EXPECT_EQ(Compact(doc), R"({"on":true})");
    EXPECT_TRUE(previous);

    ASSERT_TRUE(DiffJsonMember(doc, 0, "on", true, previous).ok);  // unchanged: the old report goes
    EXPECT_EQ(Compact(doc), "{}");

    JsonDocument texts;
    std::string prevText = "x";
    std::vector<std::string> prevList = {"a"};
    std::int64_t prevId = 0;
    // Becoming empty is a change like others: "" and [] are reported and not left out as if there
    // were nothing to say.
    ASSERT_TRUE(DiffJsonMember(texts, 0, "t", std::string(), prevText).ok);
    ASSERT_TRUE(DiffJsonMember(texts, 0, "l", std::vector<std::string>{}, prevList).ok);
    ASSERT_TRUE(DiffJsonMember(texts, 0, "i", std::int64_t{-4294967296}, prevId).ok);
    EXPECT_EQ(Compact(texts), R"({"t":"","l":[],"i":-4294967296})");
    EXPECT_EQ(prevText, "");
    EXPECT_TRUE(prevList.empty());
    EXPECT_EQ(prevId, -4294967296);

    // Longer than the current list, so the copy has to shrink to two entries; overwriting entries
    // in place would leave "c" at the end.
    std::vector<std::string> shorter = {"a", "b", "c"};
    ASSERT_TRUE(DiffJsonMember(texts, 0, "l", std::vector<std::string>{"x", "y"}, shorter).ok);
    EXPECT_EQ(shorter, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(Compact(texts["l"]), R"(["x","y"])");
}

TEST(JsonDiff, RequestNamesWhatIsComparedAndCopied) {
    struct Case {
        const char* request;
        bool current;
        bool previous;
        const char* after;
        bool previousAfter;
    };
    // A member that is not named keeps its old previous value as well, so the change stays pending
    // until a request asks for it. When nothing changed, null and {} are taken out of the answer,
    // but a plain value such as 5 stays.
    const Case cases[] = {
        {"{}", true, false, "{}", false},                         // not named: not compared
        {R"({"on":null})", true, true, "{}", true},               // named, unchanged: removed
        {R"({"on":null})", true, false, R"({"on":true})", true},  // named, changed: filled in
        {R"({"on":5})", true, true, R"({"on":5})", true},         // value kept when unchanged
        {R"({"on":5})", false, true, R"({"on":false})", false},
        {R"({"on":{}})", true, true, "{}", true},
        {R"({"x":1})", true, false, R"({"x":1})", false},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        bool previous = c.previous;
        ASSERT_TRUE(DiffJsonMember(doc, JSON_ONLY_PRESENT, "on", c.current, previous).ok);
        EXPECT_EQ(Compact(doc), c.after) << c.request;
        EXPECT_EQ(previous, c.previousAfter) << c.request;
    }
}

TEST(JsonDiff, WrongShapesFail) {
    JsonDocument number = Parse("7");
    bool previous = false;
    CJsonResult r = DiffJsonMember(number, 0, "on", true, previous);
    EXPECT_EQ(r.ToString(), "Invalid JSON syntax: waiting for an object but has Number (7)");
    // Had the value been copied despite the failure, the change would count as reported and be
    // lost.
    EXPECT_FALSE(previous);

    // With or without a template an indexed name such as "channels_name[0]" is refused, as lists
    // are compared whole. The previous list stays empty, so the change can still be reported
    // later.
    for (std::uint32_t flags : {0u, JSON_ONLY_PRESENT}) {
        JsonDocument doc = Parse(R"({"channels_name[0]":null})");
        std::vector<std::string> prev;
        r = DiffJsonMember(doc, flags, "channels_name", std::vector<std::string>{"A"}, prev);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.ToString(), "Indexing is not possible for checking changes");
        EXPECT_TRUE(prev.empty());
    }
}

TEST(JsonDiff, RecordMembers) {
    struct Rec {
        bool a = false;
        std::string b;
    };
    const auto diff = [](JsonValue& container, std::uint32_t flags, const Rec& cur, Rec& prev) {
        return DiffJsonRecord(container, flags, "rec", [&](JsonValue& v, std::uint32_t f) {
            CJsonResult r = DiffJsonMember(v, f, "a", cur.a, prev.a);
            // The second field is skipped after a failure, so its previous value is not marked as
            // reported.
            if (r.ok) r.Merge(DiffJsonMember(v, f, "b", cur.b, prev.b));
            return r;
        });
    };
    const Rec current{true, "new"};
    struct Case {
        const char* request;
        std::uint32_t flags;
        const char* after;
        bool aCopied;
        bool bCopied;
    };
    // Null for the record or for the whole document asks for all fields. An empty object names
    // none, so nothing is compared and the record is removed. With {"b":null} the field a is left
    // out and not copied, although it differs. Without the flag the old content is dropped and the
    // record is built afresh.
    const Case cases[] = {
        {"null", JSON_ONLY_PRESENT, R"({"rec":{"a":true,"b":"new"}})", true, true},
        {R"({"rec":null})", JSON_ONLY_PRESENT, R"({"rec":{"a":true,"b":"new"}})", true, true},
        {R"({"rec":{}})", JSON_ONLY_PRESENT, "{}", false, false},
        {R"({"rec":{"b":null}})", JSON_ONLY_PRESENT, R"({"rec":{"b":"new"}})", false, true},
        {"{}", JSON_ONLY_PRESENT, "{}", false, false},
        {R"({"rec":{"old":1}})", 0, R"({"rec":{"a":true,"b":"new"}})", true, true},
    };
    for (const Case& c : cases) {
        JsonDocument doc = Parse(c.request);
        // The defaults, false and "", differ from both current fields, so a copied field can be
        // recognised afterwards.
        Rec prev;
        ASSERT_TRUE(diff(doc, c.flags, current, prev).ok) << c.request;
        EXPECT_EQ(Compact(doc), c.after) << c.request;
        EXPECT_EQ(prev.a, c.aCopied) << c.request;
        EXPECT_EQ(prev.b == "new", c.bCopied) << c.request;
    }

    // An unchanged record disappears from the answer.
    JsonDocument again = Parse(R"({"rec":{"a":true}})");
    Rec same = current;
    ASSERT_TRUE(diff(again, 0, current, same).ok);
    EXPECT_EQ(Compact(again), "{}");

    // A record requested as a number fails with the record's name and changes nothing.
    JsonDocument bad = Parse(R"({"rec":3})");
    // Stays at its defaults, since the wrong type is found before a field is compared.
    Rec untouched;
    const CJsonResult r = diff(bad, JSON_ONLY_PRESENT, current, untouched);
    EXPECT_EQ(r.ToString(), "Invalid JSON syntax: waiting for an object but has Number (3) in rec");
    EXPECT_EQ(Compact(bad), R"({"rec":3})");
    EXPECT_FALSE(untouched.a);
}

TEST(JsonDiff, FailureInsideARecordKeepsEarlierCopiesAndDropsTheObject) {
    // Field a is handled first and succeeds; the indexed name "l[1]" then makes the comparison of
    // l fail.
    JsonDocument doc = Parse(R"({"rec":{"a":null,"l[1]":null}})");
    bool prevA = false;
    std::vector<std::string> prevL;
    const CJsonResult r = DiffJsonRecord(doc, JSON_ONLY_PRESENT, "rec", [&](JsonValue& v, std::uint32_t f) {
        CJsonResult inner = DiffJsonMember(v, f, "a", true, prevA);
        if (inner.ok) inner.Merge(DiffJsonMember(v, f, "l", std::vector<std::string>{"x"}, prevL));
        return inner;
    });
    EXPECT_EQ(r.ToString(), "Indexing is not possible for checking changes in rec");
    EXPECT_TRUE(prevA);  // copied before the failure, so this change is not reported again
    // The new object with a set to true is thrown away, and the request stands as it came, nulls
    // included.
    EXPECT_EQ(Compact(doc), R"({"rec":{"a":null,"l[1]":null}})");
}

}  // namespace
}  // namespace framework
