/*
 * Drives RunJsonCommand with request texts and compares the answer, the calls that reached the
 * command object, the two flags and the log lines. FakeCommands stands behind the protocol: it
 * writes down each data call, lets a test fill the target and returns a prepared outcome. The
 * Protocol fixture carries the flags from one Run to the next as a session would, so tests that
 * loop over cases reset what a case may have changed. The last tests check the text helpers for
 * logging and answers directly.
 */
#include "framework/json_protocol.h"

#include "framework/json_member.h"
#include "framework/json_parse.h"
#include "framework/json_text.h"

#include "logcore/logger.h"
#include "main_log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace framework {
namespace {

using testing_support::MainLogCapture;

// Records what the protocol asked of it and answers as the test sets it up.
class FakeCommands : public IJsonCommands {
  public:
    CJsonResult GetJSON(JsonValue& target, JsonAllocator&, std::uint32_t flags) override {
        // Written down before fill runs, so the record shows the value that came with the request
        // and not the answer.
        calls.push_back("get " + std::to_string(flags) + " " + WriteCompactJson(target));
        if (fill) fill(target);
        return outcome;
    }
    CJsonResult DiffToJSON(JsonValue& target, std::uint32_t flags, JsonAllocator&, bool fullState) override {
        calls.push_back("change " + std::to_string(flags) + (fullState ? " full " : " diff ") +
                        WriteCompactJson(target));
        if (fill) fill(target);
        return outcome;
    }
    CJsonResult SetJSON(const JsonValue& source, std::uint32_t flags) override {
        calls.push_back("set " + std::to_string(flags) + " " + WriteCompactJson(source));
        return outcome;
    }
    void GetProductInfoJSON(JsonValue& value) override {
        calls.push_back("info");
        value.SetObject();
        WriteJsonMember(value, 0, "product", "P");
    }
    const char* ProcessDescription() override { return "<a b=\"c\">\n</a>"; }

    std::vector<std::string> calls;
    std::function<void(JsonValue&)> fill;
    CJsonResult outcome;
};

class Protocol : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = MainLogCapture::Install(); }
    // The logger is shared by the whole process; without this the capture would stay attached
    // during later tests.
    void TearDown() override { logcore::getLogger(0)->setAppenders({}); }

    std::string Run(std::string_view request) {
        return RunJsonCommand(request, commands_, fullState_, changed_);
    }

    std::shared_ptr<MainLogCapture> capture_;
    FakeCommands commands_;
    // Both flags are handed to RunJsonCommand, which changes them: a change command clears
    // fullState_, and a successful set raises changed_.
    bool fullState_ = true;
    bool changed_ = false;
};

// The path lists the innermost name first, so {"on", "wm", "settings"} is shown as settings.wm.on.
CJsonResult Failure(const char* message, std::vector<std::string> path = {}) {
    CJsonResult r(false);
    r << message;
    r.path = std::move(path);
    return r;
}

TEST_F(Protocol, CommandsAnswerInTheRequestObject) {
    commands_.fill = [](JsonValue& target) {
        target.SetObject();
        WriteJsonMember(target, 0, "x", std::int64_t{1});
    };
    struct Case {
        std::string request;
        std::string answer;
        std::vector<std::string> calls;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The first member alone names the command, and its value is replaced by the result while
    // later members such as "id" come back untouched. That is why {"id":1,"get":null} fails on
    // "id". Names are case-sensitive. Leading byte-order-mark bytes are skipped even when the mark
    // is incomplete, and a zero byte ends the request, so "trailing" is not seen. In the recorded
    // calls get and change carry flags 1, set carries 2.
    const Case cases[] = {
        {R"({"get":null,"id":7})", R"({"get":{"x":1},"id":7})", {"get 1 null"}},
        {bom + R"( {"get":null,"id":7})", R"({"get":{"x":1},"id":7})", {"get 1 null"}},
        {"\xEF\xBF{\"get\":{\"a\":2}}", R"({"get":{"x":1}})", {"get 1 {\"a\":2}"}},
        {std::string(R"({"get":null})") + '\0' + "trailing", R"({"get":{"x":1}})", {"get 1 null"}},
        {"\n\t{\"change\":[1]} \r\n", R"({"change":{"x":1}})", {"change 1 full [1]"}},
        {R"({"_image":5,"n":"k"})", R"({"_image":"","n":"k"})", {}},
        {R"({"_ico":{"a":[1,2]}})", R"({"_ico":""})", {}},
        {R"({"_vars_xml":null})", R"({"_vars_xml":"<a b=\"c\">\n</a>"})", {}},
        {R"({"_info":[1,2],"z":null})", R"({"_info":{"product":"P"},"z":null})", {"info"}},
        {R"({"Get":null})", R"({"ERROR":{"command":"Get","message":"unknown command"}})", {}},
        {R"({"id":1,"get":null})", R"({"ERROR":{"command":"id","message":"unknown command"}})", {}},
        {R"({"q\"uote":1})", R"({"ERROR":{"command":"q\"uote","message":"unknown command"}})", {}},
        {R"({"set":{"settings":{}}})", R"({"OK":{"command":"set"}})", {"set 2 {\"settings\":{}}"}},
    };
    for (const Case& c : cases) {
        commands_.calls.clear();
        // Reset per case because the change case clears the flag, and its expected record says
        // "full".
        fullState_ = true;
        changed_ = false;
        EXPECT_EQ(Run(c.request), c.answer) << c.request;
        EXPECT_EQ(commands_.calls, c.calls) << c.request;
        // The flag may rise for the one case whose record is a single set call; reading or failing
        // commands must leave it down.
        EXPECT_EQ(changed_, c.calls.size() == 1 && c.calls[0].rfind("set", 0) == 0) << c.request;
    }
    // Unknown commands are answered but not logged.
    EXPECT_TRUE(capture_->Take().empty());
}

TEST_F(Protocol, ChangeClearsTheFullStateFlagWhateverItsOutcome) {
    Run(R"({"change":null})");
    EXPECT_FALSE(fullState_);
    // The first call has cleared the flag, so this one asks for differences.
    Run(R"({"change":null})");
    commands_.outcome = Failure("bad");
    // Raised again by hand, to show that a failing change clears it too.
    fullState_ = true;
    EXPECT_EQ(Run(R"({"change":5})"), R"({"ERROR":{"command":"change","message":"bad"}})");
    EXPECT_FALSE(fullState_);
    EXPECT_EQ(commands_.calls,
              (std::vector<std::string>{"change 1 full null", "change 1 diff null", "change 1 full 5"}));
}

TEST_F(Protocol, SetAnswers) {
    CJsonResult warned;
    warned.nested.push_back(Failure(" JSON is not a String but Number (1)", {"channelname", "wm"}));
    warned.nested.push_back(Failure("second \"one\""));
    struct Case {
        CJsonResult outcome;
        std::string answer;
        bool changed;
    };
    // Nested failures of a successful set become warnings, and a failed set puts its one text into
    // "message". Paths are turned round on the way out: {"channelname", "wm"} reads "in
    // wm.channelname". An empty message still gives a complete error answer.
    const Case cases[] = {
        {CJsonResult(), R"({"OK":{"command":"set"}})", true},
        {warned,
         R"({"OK":{"command":"set","warnings":[" JSON is not a String but Number (1) in wm.channelname","second \"one\""]}})",
         true},
        {Failure(" JSON is not a Bool but Number (3)", {"on", "wm", "settings"}),
         R"({"ERROR":{"command":"set","message":" JSON is not a Bool but Number (3) in settings.wm.on"}})",
         false},
        {Failure(""), R"({"ERROR":{"command":"set","message":""}})", false},
    };
    for (const Case& c : cases) {
        commands_.outcome = c.outcome;
        // Cleared before each run, so a value left by an earlier successful set cannot pass for
        // this one's.
        changed_ = false;
        EXPECT_EQ(Run(R"({"set":{"settings":{"wm":{"on":3}}}})"), c.answer);
        EXPECT_EQ(changed_, c.changed) << c.answer;
    }
}

TEST_F(Protocol, RequestsThatAreNoNonEmptyObjectGetTheFixedAnswer) {
    struct Case {
        std::string request;
        std::string why;
    };
    // 200 nested arrays inside an object go beyond the accepted depth, although the brackets
    // match.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Each request here ends before a command is chosen. The text that starts with a zero byte
    // counts as empty, because the zero ends it; its length is given explicitly so that the byte
    // and the rest get into the string. The last request has kMaxRequestBytes letters plus the
    // JSON around them and so exceeds the limit.
    const Case cases[] = {
        {"", "The document is empty."},
        {"   \t\n", "The document is empty."},
        {"\xEF\xBB\xBF", "The document is empty."},
        {std::string("\0{\"get\":null}", 13), "The document is empty."},
        {"[]", "not a non-empty JSON object"},
        {"5", "not a non-empty JSON object"},
        {"{}", "not a non-empty JSON object"},
        {"\"get\"", "not a non-empty JSON object"},
        {R"({"get":null} {"get":null})", "The document root must not be followed by other values."},
        {R"({"get":nul})", "Invalid value."},
        {"{\"get\":", "Invalid value."},
        {"{\"get\":\"\x01\"}", "Invalid escape character in string."},
        {"{\"a\":" + deep + "}", "nesting deeper than the limit"},
        // Texts that are no UTF-8, raw or as a lone low surrogate, never reach an answer.
        {"{\"set\":{\"settings\":{\"wm\":{\"channelname\":\"\xFF\xFE\"}}}}", "Invalid encoding in string."},
        {R"({"\udc00":null})", "Invalid encoding in string."},
        {"{\"get\":\"" + std::string(kMaxRequestBytes, 'a') + "\"}", "request larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        capture_->Take();
        // The caller gets the same answer whatever the cause; the cause goes to the log, followed
        // by the request as RequestForLog cuts and escapes it.
        EXPECT_EQ(Run(c.request), kBadJsonAnswer) << RequestForLog(c.request);
        EXPECT_EQ(capture_->TakeTexts(),
                  (std::vector<std::string>{"3  ProcessJson parse error: " + c.why,
                                            "7   message was: " + RequestForLog(c.request)}))
            << RequestForLog(c.request);
    }
    EXPECT_TRUE(commands_.calls.empty());
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(fullState_);
}

TEST_F(Protocol, AnswerThatCannotBeWrittenIsAnErrorAndChangeSendsEverythingNextTime) {
    // JSON has no form for NaN, so the command succeeds but its result cannot be written out.
    commands_.fill = [](JsonValue& target) { target.SetDouble(std::nan("")); };
    struct Case {
        const char* request;
        const char* answer;
        bool fullStateAfter;
    };
    // A failed get leaves the flag as it was. A failed change raises it, because the differences
    // in the lost answer would otherwise not be sent again.
    const Case cases[] = {
        {R"({"get":null})", R"({"ERROR":{"command":"get","message":""}})", false},
        {R"({"change":null})", R"({"ERROR":{"command":"change","message":""}})", true},
    };
    for (const Case& c : cases) {
        fullState_ = false;
        capture_->Take();
        EXPECT_EQ(Run(c.request), c.answer);
        EXPECT_EQ(fullState_, c.fullStateAfter) << c.request;
        const std::vector<std::string> lines = capture_->TakeTexts();
        ASSERT_EQ(lines.size(), 1u);
        // The fixed part has 26 characters, so 27 take in the first letter of the command, which
        // is at index 2 of the request: g for get, c for change.
        EXPECT_EQ(lines[0].substr(0, 27), "2 Failed create answer to " + std::string(1, c.request[2]));
    }
}

TEST(ProtocolText, LoggedRequestIsCutAndEscaped) {
    struct Case {
        std::string request;
        std::string logged;
    };
    // The limit counts bytes of the request, not of the escaped text: kLoggedRequestBytes line
    // feeds become twice as many characters and are still kept in full. The dots appear from one
    // byte over the limit. Bytes of a UTF-8 sequence pass unescaped.
    const Case cases[] = {
        {"{\"a\":1}", "{\"a\":1}"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("x\0y\x1F\x7F", 5), "x\\x00y\\x1F\\x7F"},
        {"\xC3\xA9", "\xC3\xA9"},
        {std::string(kLoggedRequestBytes, 'a'), std::string(kLoggedRequestBytes, 'a')},
        {std::string(kLoggedRequestBytes, 'a') + "b", std::string(kLoggedRequestBytes, 'a') + "..."},
        {std::string(kLoggedRequestBytes + 5000, '\n'),
         [] {
             std::string s;
             for (std::size_t i = 0; i < kLoggedRequestBytes; ++i)
                 s += "\\n";
             return s + "...";
         }()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestForLog(c.request), c.logged);
}

TEST(ProtocolText, AnswersAreJoinedLiterals) {
    EXPECT_EQ(JsonOkAnswer("set", {}), R"({"OK":{"command":"set"}})");
    EXPECT_EQ(JsonOkAnswer("set", {"a", "b\n"}), R"({"OK":{"command":"set","warnings":["a","b\n"]}})");
    // The backslash in the message is doubled, so it reads back as a backslash and an n, not as a
    // line feed.
    EXPECT_EQ(JsonErrorAnswer("x\"y", "m\\n"), R"({"ERROR":{"command":"x\"y","message":"m\\n"}})");
    // Every answer is one valid JSON text.
    for (const std::string& answer : {JsonOkAnswer("s", {"w"}), JsonErrorAnswer("\x01", "\x7F"),
                                      JsonErrorAnswer("\xFF", "path \xC3"), std::string(kBadJsonAnswer)}) {
        // Parsing refuses text that is no UTF-8, so the answers built from 0xFF and a cut-off 0xC3
        // pass only if those bytes were replaced.
        JsonDocument doc;
        EXPECT_TRUE(ParseJsonText(answer, doc)) << answer;
    }
}

}  // namespace
}  // namespace framework
