// The client, state, metadata and description entries of an instance, driven through the
// plug-in's table as the host drives them, with two clients on one instance.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_record.h"
#include "plugin_fixture.h"

namespace {

using host::LogRecord;
using host::testing::PluginTest;

// The answer to four request texts below: an unclosed brace, an array, an empty text and arrays
// nested 300 deep. The command is given as "_unknown_" even for the last one, which does name
// "get".
constexpr const char* kBadJson = R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";
// Compared as one text, so the order of the members counts as well as their values.
constexpr const char* kInfo =
    R"({"_info":{"product":"QUIRAL Tresil.NX","version":"1.2.0","title":"Tresil.NX","use_presets":false,"use_undoredo":false}})";

class JsonEntries : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        ConnectLog(7);
        folder_ = copy_.parent_path() / "storage";
        std::filesystem::create_directories(folder_);
        params_ = table().NewParameters();
        inst_ = Create();
        ASSERT_NE(inst_, nullptr);
        a_ = table().NewClient(inst_);
        b_ = table().NewClient(inst_);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        // Creating the instance and the clients may log. The sink is emptied last so that Logged()
        // and the severity check on the metadata entries see the lines of the test body alone.
        host::LogSink::Instance().Clear();
    }
    void TearDown() override {
        table().DeleteClient(a_);
        table().DeleteClient(b_);
        // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so the instance can
        // still be null here. The clients go before the instance they were made from.
        if (inst_ != nullptr) table().DeleteInstance(inst_);
        table().FreeParameters(params_);
        PluginTest::TearDown();
    }

    QuiralInstance* Create() {
        // The string is named so that the pointer from c_str() stays valid for the whole call.
        // Each instance made here gets the same folder and names, which lets a second one load
        // what the first has saved.
        const std::u16string path = folder_.u16string();
        return table().CreateInstance3(&info_, "chain", "inst", "device", "id", path.c_str(), params_, 64);
    }

    // The answer as text ("<null>" for none), freed through the table.
    std::string Json(QuiralClient* client, const char* request, std::int32_t* changed = nullptr) {
        // The answer is copied before it is freed. A null answer also goes through FreeJsonAnswer,
        // so that entry has to accept null.
        char* answer = table().ProcessJson(client, request, changed);
        std::string text = answer != nullptr ? answer : "<null>";
        table().FreeJsonAnswer(answer);
        return text;
    }

    std::string StateFileText() const {
        // The search is recursive because the test does not fix where below the folder the plug-in
        // puts the file. The first match is returned, so the tests rely on a single state file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            if (entry.path().filename() == "state.json") {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
        }
        return "<no state file>";
    }

    bool Logged(const std::string& part) const {
        for (const LogRecord& r : records()) {
            if (r.text.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::filesystem::path folder_;
    // Kept in the fixture so that the record passed to CreateInstance3 stays valid as long as the
    // instance does.
    HostInfo info_ = host::MakeHostRecord();
    QuiralParams* params_ = nullptr;
    QuiralInstance* inst_ = nullptr;
    QuiralClient* a_ = nullptr;
    QuiralClient* b_ = nullptr;
};

TEST_F(JsonEntries, RequestsAndAnswersOfTwoClients) {
    // The brackets are balanced, 300 opened and 300 closed, so the text is well-formed JSON and
    // its refusal comes from the depth, not from a syntax error.
    const std::string deep = R"({"get":)" + std::string(300, '[') + std::string(300, ']') + "}";
    const std::string settingsOff = R"({"change":{"settings":{"wm":{"on":false,"channelname":""}}}})";
    struct Step {
        char client;
        std::string request;
        std::string answer;
        std::int32_t changed;
    };
    // The order matters, because each client has its own record of what it was last told. After A
    // sets "on" to true, A's next "change" is null while B's reports the new value once and then
    // null. B's refused "set" holds a valid "on":false before the bad channel name, yet A's later
    // "get" still shows true: a refused request changes nothing.
    const Step steps[] = {
        // The status moves with the processor, so these differences name the settings only.
        {'A', R"({"change":{"settings":null}})", settingsOff, 0},
        {'A', R"({"change":{"settings":null}})", R"({"change":null})", 0},
        {'B', R"({"change":{"settings":null}})", settingsOff, 0},
        {'A', R"({"set":{"settings":{"wm":{"on":true}}}})", R"({"OK":{"command":"set"}})", 1},
        {'A', R"({"change":{"settings":null}})", R"({"change":null})", 0},
        {'B', R"({"change":{"settings":null}})", R"({"change":{"settings":{"wm":{"on":true}}}})", 0},
        {'B', R"({"change":{"settings":null}})", R"({"change":null})", 0},
        {'B', R"({"set":{"settings":{"wm":{"on":false,"channelname":7}}}})",
         R"({"ERROR":{"command":"set","message":" JSON is not a String but Number (7) in settings.wm.channelname"}})",
         0},
        {'B', R"({"set":{"settings":{"wm":{"on":false}},"status":null}})",
         R"({"ERROR":{"command":"set","message":""}})", 0},
        {'A', R"({"change":{"settings":null}})", R"({"change":null})", 0},
        {'A', R"({"get":{"settings":{"wm":null},"status":null},"id":5})",
         R"({"get":{"settings":{"wm":{"on":true,"channelname":""}},"status":{"version":"1.2.0"}},"id":5})",
         0},
        {'B', R"({"_info":null})", kInfo, 0},
        {'B', R"({"_image":5})", R"({"_image":""})", 0},
        {'B', R"({"_ico":null})", R"({"_ico":""})", 0},
        {'A', R"({"Get":null})", R"({"ERROR":{"command":"Get","message":"unknown command"}})", 0},
        {'A', "{", kBadJson, 0},
        {'A', "[]", kBadJson, 0},
        {'A', "", kBadJson, 0},
        {'A', deep, kBadJson, 0},
    };
    for (const Step& s : steps) {
        // 9 is neither of the expected results, so a call that leaves the value unwritten fails
        // the comparison below.
        std::int32_t changed = 9;
        EXPECT_EQ(Json(s.client == 'A' ? a_ : b_, s.request.c_str(), &changed), s.answer)
            << s.client << " " << s.request;
        EXPECT_EQ(changed, s.changed) << s.client << " " << s.request;
    }
    EXPECT_TRUE(Logged(" ProcessJson parse error: not a non-empty JSON object"));
    // This reason is RapidJSON's own text for an empty input. The line checked before it covers
    // input that parses but is no object with members, such as "[]".
    EXPECT_TRUE(Logged(" ProcessJson parse error: The document is empty."));
    EXPECT_TRUE(Logged("  message was: []"));
}

TEST_F(JsonEntries, FullStateGetAndDescriptionAnswers) {
    rapidjson::Document get;
    // Parse copies the strings into the document, so the temporary text may go away at the end of
    // the statement.
    get.Parse(Json(a_, R"({"get":null})").c_str());
    ASSERT_TRUE(get.IsObject());
    const auto& form = get["get"];
    for (const char* level : {"settings", "vu", "status"})
        EXPECT_TRUE(form.HasMember(level)) << level;
    EXPECT_TRUE(form["vu"]["settings"]["wm"].HasMember("channels_name"));

    // A new client's first "change" answers the whole form: the same members as "get".
    rapidjson::Document change;
    change.Parse(Json(b_, R"({"change":null})").c_str());
    ASSERT_TRUE(change.IsObject());
    // The levels are compared by number and just "settings" by value, since the status can move
    // between the two calls.
    EXPECT_EQ(change["change"].MemberCount(), form.MemberCount());
    EXPECT_EQ(change["change"]["settings"], form["settings"]);

    rapidjson::Document xml;
    xml.Parse(Json(a_, R"({"_vars_xml":null})").c_str());
    ASSERT_TRUE(xml.IsObject() && xml["_vars_xml"].IsString());
    EXPECT_STREQ(xml["_vars_xml"].GetString(), table().GetVarsXML());

    const char* text = table().GetVarsXML();
    // Comparing two char pointers compares addresses: the entry has to hand out the same text each
    // time, not an equal copy. The instance entry below has to give that address too.
    EXPECT_EQ(table().GetVarsXML(), text);
    EXPECT_EQ(table().GetVarsXMLInst(inst_), text);
    // With start position 0, rfind can match at the very beginning and nowhere else, so this tests
    // for a prefix.
    EXPECT_EQ(std::string(text).rfind("<process ", 0), 0u);
}

TEST_F(JsonEntries, ChangedPointerIsOptionalAndANullRequestAnswersNull) {
    EXPECT_EQ(Json(a_, R"({"set":{"settings":{"wm":{"channelname":"c"}}}})", nullptr),
              R"({"OK":{"command":"set"}})");
    std::int32_t changed = 9;
    // Reads back the name set above, which shows that the "set" took effect although no place for
    // the changed flag was given.
    EXPECT_EQ(Json(a_, R"({"get":{"settings":{"wm":{"channelname":null}}}})", &changed),
              R"({"get":{"settings":{"wm":{"channelname":"c"}}}})");
    EXPECT_EQ(changed, 0);
    changed = 9;
    EXPECT_EQ(Json(a_, nullptr, &changed), "<null>");
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(Logged("ProcessJson: unexpected exception: "));
    table().FreeJsonAnswer(nullptr);
}

TEST_F(JsonEntries, SaveWritesTheStateFileAndANewInstanceLoadsIt) {
    EXPECT_EQ(table().LoadState(inst_), 0) << "no state file yet: the defaults are set up";
    std::int32_t changed = 0;
    EXPECT_EQ(Json(a_, R"({"set":{"settings":{"wm":{"on":true,"channelname":"Radio"}}}})", &changed),
              R"({"OK":{"command":"set"}})");
    ASSERT_EQ(changed, 1);
    EXPECT_EQ(table().SaveState(inst_), 1);
    const std::string saved = StateFileText();
    // The file has a space after the colon, unlike the compact answers, so the searched text
    // differs from the one in the requests.
    EXPECT_NE(saved.find(R"("on": true)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("channelname": "Radio")"), std::string::npos) << saved;

    QuiralInstance* second = Create();
    ASSERT_NE(second, nullptr);
    QuiralClient* client = table().NewClient(second);
    // The state file already exists, but creation does not read it: the new instance shows the
    // defaults until LoadState is called.
    EXPECT_EQ(Json(client, R"({"get":{"settings":null}})"),
              R"({"get":{"settings":{"wm":{"on":false,"channelname":""}}}})");
    EXPECT_EQ(table().LoadState(second), 1);
    EXPECT_EQ(Json(client, R"({"get":{"settings":null}})"),
              R"({"get":{"settings":{"wm":{"on":true,"channelname":"Radio"}}}})");
    table().DeleteClient(client);
    table().DeleteInstance(second);
}

TEST_F(JsonEntries, MetadataEntriesAndTheEmptyInfoList) {
    table().SetMetadata(inst_, "a", "1");
    table().SetMetadata(inst_, "a", nullptr);
    // The pair with two nulls ends the list. {"b", nullptr} still has a key and so is an entry,
    // and the repeated "a" is accepted too.
    const QuiralMetadataPair pairs[] = {{"a", "1"}, {"a", "2"}, {"b", nullptr}, {nullptr, nullptr}};
    table().SetMetadataMulti(inst_, pairs);
    EXPECT_EQ(table().GetMetadataInfos(inst_), nullptr);
    table().FreeMetadataInfos(inst_, nullptr);
    // Smaller numbers are more severe and 3 is a warning, so these calls may log nothing at
    // warning level or worse.
    for (const LogRecord& r : records())
        EXPECT_GT(r.severity, 3) << r.text;
}

}  // namespace
