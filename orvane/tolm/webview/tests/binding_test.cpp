/*
 * Tests binding from end to end: a fake kit plays the page, a real WebView routes the call, and
 * the bound function's answer is compared as a status and JSON text. Fixture binds one function
 * for each signature or result shape of interest, and a table of requests then drives them. Probe
 * and its codec show how a user-defined record takes part.
 */
#include "webview/binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "webview/fake_kit.h"
#include "webview/webview.h"

namespace {

// A record as the page sends it: keys in any letter case, unknown ones ignored.
struct Probe {
    std::string Name;
    std::int64_t Port = 0;
    bool On = false;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses webview, so the unnamed namespace is
// closed around it. It must also come before the Bind call that uses Probe.
template <>
struct webview::JsonCodec<Probe> {
    static Error Read(const rapidjson::Value& v, Probe& out) {
        // Null leaves the record as it was, so a fresh Probe keeps its defaults.
        if (v.IsNull()) return {};
        if (!v.IsObject()) return MismatchError(v, "Probe");
        for (const auto& member : v.GetObject()) {
            const std::string_view key(member.name.GetString(), member.name.GetStringLength());
            Error e;
            // Unknown keys match no branch and leave e empty. If a key is repeated, the later
            // value overwrites the earlier one.
            if (EqualFold(key, "Name"))
                e = JsonCodec<std::string>::Read(member.value, out.Name);
            else if (EqualFold(key, "Port"))
                e = JsonCodec<std::int64_t>::Read(member.value, out.Port);
            else if (EqualFold(key, "On"))
                e = JsonCodec<bool>::Read(member.value, out.On);
            // Stops at the first bad member; fields read before it keep their new values.
            if (e) return e;
        }
        return {};
    }
    static bool Write(JsonWriter& w, const Probe& p) {
        // The order of this chain fixes the member order in the output, which the table compares
        // as text. A failed write skips the rest.
        return w.StartObject() && w.Key("Name") && JsonCodec<std::string>::Write(w, p.Name) &&
               w.Key("Port") && w.Int64(p.Port) && w.Key("On") && w.Bool(p.On) && w.EndObject();
    }
};

namespace {

using webview::Error;
using webview::Json;
using webview::Variadic;

struct Fixture {
    webview::FakeKit* kit = nullptr;
    std::unique_ptr<webview::WebView> view;
    std::vector<std::string> logged;

    Fixture() {
        auto fake = std::make_unique<webview::FakeKit>();
        // Taken before the move: view owns the kit from then on, and this pointer is valid only as
        // long as view is.
        kit = fake.get();
        view = std::make_unique<webview::WebView>(std::move(fake));
        view->Bind("sum", [](int a, int b) { return a + b; });
        // A returned Error decides the status: one with text answers -1 and that text, an empty
        // one answers 0 and null.
        view->Bind("fails", [] { return Error("broken"); });
        view->Bind("succeeds", [] { return Error(); });
        // For a pair the Error half decides. "x" answers "x!", while an empty string answers
        // "empty" with status -1 and its value is dropped.
        view->Bind("pair", [](const std::string& s) {
            return s.empty() ? std::pair<std::string, Error>{"", Error("empty")}
                             : std::pair<std::string, Error>{s + "!", Error()};
        });
        // Captures this, so a Fixture must not be copied or moved after construction.
        view->Bind("log", [this](Variadic<Json> values) {
            for (const auto& v : values.values)
                logged.push_back(v.text);
        });
        view->Bind("counted", [](std::string, Variadic<int> rest) { return rest.values.size(); });
        view->Bind("record", [](Probe p) {
            ++p.Port;
            return p;
        });
        // With n = 0 the empty vector answers null rather than [].
        view->Bind("list", [](int n) {
            std::vector<int> values;
            for (int i = 0; i < n; ++i)
                values.push_back(i);
            return values;
        });
        // JSON has no NaN, so the call succeeds but writing its result fails.
        view->Bind("nan", [] { return std::nan(""); });
        view->Bind(
            "plain", +[](bool b) { return !b; });
    }
};

TEST(Binding, PageCallsAnswerByTheTable) {
    Fixture f;
    // Balanced and well formed, so the nesting limit is what rejects it: 100 levels plus the
    // argument array make 101, above 64.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string json;
    };
    const std::string mismatch = "\"function arguments mismatch\"";
    // An empty json field marks a case where the wording belongs to the parser. A null argument
    // leaves an int at zero, so [null,2] sums to 2.
    const std::vector<Case> cases = {
        {"sum", "[1,2]", 0, "3"},
        {"sum", "[1]", -1, mismatch},
        {"sum", "[1,2,3]", -1, mismatch},
        {"sum", "{}", -1, mismatch},
        {"sum", "[\"a\",2]", -1, "\"json: cannot unmarshal string into value of type int\""},
        {"sum", "[1.5,2]", -1, "\"json: cannot unmarshal number into value of type int\""},
        {"sum", "[null,2]", 0, "2"},
        {"sum", "[1,2", -1, ""},
        {"sum", "[" + deep + ",1]", -1, "\"json: nesting too deep\""},
        {"fails", "[]", -1, "\"broken\""},
        {"succeeds", "[]", 0, "null"},
        {"pair", "[\"x\"]", 0, "\"x!\""},
        {"pair", "[\"\"]", -1, "\"empty\""},
        {"log", "[]", 0, "null"},
        {"log", "[1,\"a\",[2,{\"k\":null}]]", 0, "null"},
        {"counted", "[]", -1, mismatch},
        {"counted", "[\"a\"]", 0, "0"},
        {"counted", "[\"a\",1,2]", 0, "2"},
        {"counted", "[\"a\",1,\"x\"]", -1, "\"json: cannot unmarshal string into value of type int\""},
        {"record", "[{\"name\":\"n\",\"PORT\":5,\"extra\":[1]}]", 0,
         "{\"Name\":\"n\",\"Port\":6,\"On\":false}"},
        {"record", "[{\"Port\":\"x\"}]", -1, "\"json: cannot unmarshal string into value of type int\""},
        {"list", "[0]", 0, "null"},
        {"list", "[2]", 0, "[0,1]"},
        {"nan", "[]", -1, "\"json: unsupported value\""},
        {"plain", "[true]", 0, "false"},
    };
    for (const auto& c : cases) {
        const auto answer = f.kit->Call(c.name, c.arguments);
        // Stops the test here, as the checks below dereference answer.
        ASSERT_TRUE(answer) << c.name << " " << c.arguments;
        EXPECT_EQ(answer->status, c.status) << c.name << " " << c.arguments;
        if (!c.json.empty())
            EXPECT_EQ(answer->json, c.json) << c.name << " " << c.arguments;
        else
            EXPECT_EQ(answer->json.front(), '"') << "an error text: " << answer->json;
    }
    // The first log call passed no values and added nothing; these three come from the second, in
    // argument order.
    EXPECT_EQ(f.logged, (std::vector<std::string>{"1", "\"a\"", "[2,{\"k\":null}]"}));
    // The kit finds no such name and returns before reaching the host.
    EXPECT_FALSE(f.kit->Call("unbound", "[]"));
}

TEST(Binding, EachFunctionIsInstalledUnderItsName) {
    Fixture f;
    // Listed alphabetically, not in the order in which Fixture binds them.
    EXPECT_EQ(f.kit->boundNames(), (std::vector<std::string>{"counted", "fails", "list", "log", "nan", "pair",
                                                             "plain", "record", "succeeds", "sum"}));
}

}  // namespace
