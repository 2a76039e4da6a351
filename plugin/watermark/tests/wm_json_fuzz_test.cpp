// Bounded random requests through the JSON command protocol of a watermark state: whatever
// arrives, the answer is one JSON object, a refused "set" leaves the settings as they were,
// and an up-to-date client sees no difference.
#include "watermark/wm_forms.h"

#include "framework/json_parse.h"
#include "framework/json_text.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace watermark {
namespace {

struct FakeProcessor {
    void ApplySettings() {}
};

struct Owner {
    std::mutex& SettingsLock() { return lock; }
    // Locks the mutex itself, so it must be called without it. For example, tick 3 gives cur_id 0,
    // no names and Off, while tick 5 gives cur_id 2, two names and Running.
    void RefreshStatus(bool) {
        std::lock_guard<std::mutex> guard(lock);
        // A status that moves, so that differences keep appearing.
        ++ticks;
        state.vu.cur_id = ticks % 3;
        state.vu.status = ticks % 5 == 0 ? tresil_status::Running : tresil_status::Off;
        state.vu.channels_name.assign(static_cast<std::size_t>(ticks % 3), "ch");
    }
    FakeProcessor* Processor() { return &processor; }

    std::mutex lock;
    WmState state;
    FakeProcessor processor;
    int ticks = 0;
};

// The order matters: Request draws its command from the first nine entries, "get" to "wm", so that
// most are real commands and two are unknown ones. All entries also serve as member names and as
// string values.
const std::vector<std::string> kNames = {"get",
                                         "change",
                                         "set",
                                         "_info",
                                         "_vars_xml",
                                         "_image",
                                         "_ico",
                                         "settings",
                                         "wm",
                                         "on",
                                         "channelname",
                                         "vu",
                                         "status",
                                         "error",
                                         "cur_id",
                                         "channels_name",
                                         "channels_name[0]",
                                         "channels_name[ 9",
                                         "show",
                                         "version",
                                         "",
                                         "x"};

// Builds requests as text rather than as JSON values, so that malformed ones can be produced too.
// Every choice comes from one seeded engine, so adding or reordering a draw changes all the
// requests after it.
class Generator {
  public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, since the distribution does not allow an upper bound
    // below the lower one.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // Arrays and objects are cases 6 and 7, drawn only while `depth` is above 0, which ends the
    // recursion: Value(5) nests at most five containers, and Value(0) is a scalar.
    std::string Value(int depth) {
        switch (depth <= 0 ? Below(6) : Below(8)) {
            case 0:
                return "null";
            case 1:
                return Below(2) ? "true" : "false";
            case 2:
                return std::to_string(Below(2000) - 1000);
            case 3:
                return Below(2) ? "1.5e3" : "-0.25";
            case 4:
                return framework::QuoteJsonText(
                    kNames[static_cast<std::size_t>(Below(static_cast<int>(kNames.size())))]);
            case 5:
                // The backslashes are escaped for C++, so the text carries JSON escapes that the
                // parser has to decode.
                return "\"\\u00e9\\n\"";
            case 6: {
                std::string a = "[";
                // Counts down so that i == 1 marks the last element, which takes no comma. A draw
                // of 0 gives an empty array.
                for (int i = Below(4); i > 0; --i)
                    a += Value(depth - 1) + (i > 1 ? "," : "");
                return a + "]";
            }
            default: {
                std::string o = "{";
                for (int i = Below(4); i > 0; --i) {
                    // Names are drawn independently, so an object may carry the same member twice.
                    o += framework::QuoteJsonText(
                        kNames[static_cast<std::size_t>(Below(static_cast<int>(kNames.size())))]);
                    o += ":" + Value(depth - 1) + (i > 1 ? "," : "");
                }
                return o + "}";
            }
        }
    }

    std::string Request() {
        const std::string command = kNames[static_cast<std::size_t>(Below(9))];
        // Half of the bodies are arbitrary values and half are settings forms. The form goes with
        // whichever command was drawn, not only with "set".
        std::string text = "{" + framework::QuoteJsonText(command) + ":" + (Below(2) ? Value(5) : Form());
        if (Below(3) == 0) text += ",\"id\":" + Value(2);
        text += "}";
        return Below(4) == 0 ? Mutate(text) : text;
    }

    // A settings form, mostly of the right types, sometimes with a stray level.
    std::string Form() {
        // Right in at least three draws of four. Otherwise Value(1) may give a number, a string or
        // a container where a boolean belongs.
        const std::string on = Below(4) ? (Below(2) ? "true" : "false") : Value(1);
        const std::string name = Below(4) ? framework::QuoteJsonText(Below(2) ? "ch" : "other") : Value(1);
        std::string wm = "{\"on\":" + on;
        if (Below(2)) wm += ",\"channelname\":" + name;
        std::string form = "{\"settings\":{\"wm\":" + wm + "}}";
        // One form in eight gets a second member after "settings", so a set can fail when its
        // settings part has already been applied and must be undone.
        if (Below(8) == 0) form += Below(2) ? ",\"vu\":null" : ",\"status\":{}";
        return form + "}";
    }

    // Makes one to four edits, each on the result of the one before, so the text can shrink to
    // nothing or grow by several hundred characters.
    std::string Mutate(std::string text) {
        for (int n = 1 + Below(4); n > 0; --n) {
            // Below(0) is not allowed, so an empty text uses position 0. Erasing and overwriting
            // are then skipped, while both kinds of insertion still work.
            const std::size_t at =
                text.empty() ? 0 : static_cast<std::size_t>(Below(static_cast<int>(text.size())));
            switch (Below(4)) {
                case 0:
                    if (!text.empty()) text.erase(at, 1);
                    break;
                case 1:
                    // Any byte value, including NUL and bytes that are not valid UTF-8.
                    text.insert(at, 1, static_cast<char>(Below(256)));
                    break;
                case 2:
                    if (!text.empty()) text[at] = static_cast<char>(Below(256));
                    break;
                default:
                    // Up to 149 opening brackets in a row nest far deeper than Value ever does.
                    text.insert(at, std::string(static_cast<std::size_t>(Below(150)), Below(2) ? '[' : '{'));
                    break;
            }
        }
        return text;
    }

  private:
    std::mt19937 random_;
};

TEST(WmJsonFuzz, EveryRequestGetsAnObjectAnswerAndRefusedSetsChangeNothing) {
    Owner owner;
    CWmSettingsOperations<Owner> operations(owner, owner.state);
    // Two clients share one owner, so each meets changes that the other one made.
    WmState clients[2];
    bool fullState[2] = {true, true};
    Generator generator(20261221);

    for (int i = 0; i < 20000; ++i) {
        const int c = generator.Below(2);
        const std::string request = generator.Request();
        // Only the settings are kept for comparison, because the status moves with each refresh
        // even when a request is refused.
        const WmSettings before = owner.state.settings;
        bool changed = false;
        const std::string answer = operations.ProcessJson(request, clients[c], fullState[c], changed);

        framework::JsonDocument parsed;
        ASSERT_TRUE(framework::ParseJsonText(answer, parsed)) << request << " -> " << answer;
        ASSERT_TRUE(parsed.IsObject() && parsed.MemberCount() > 0) << request << " -> " << answer;
        // The first member tells the outcome. An echoed "id" comes after it and does not disturb
        // the check.
        const std::string first = parsed.MemberBegin()->name.GetString();
        if (first == "ERROR") {
            EXPECT_EQ(owner.state.settings, before) << request;
            EXPECT_FALSE(changed);
        }
        // Holds in both directions: an accepted set reports a change even if it repeats the
        // current values, and no other answer does.
        EXPECT_EQ(changed, first == "OK") << request << " -> " << answer;

        // True for 207 of the 20000 rounds, which keeps the two extra commands cheap.
        if (i % 97 == 0) {
            // Up to date after a whole "change": the state does not move between the two calls
            // only when the refresh leaves it, so compare the settings part alone.
            bool ignored = false;
            operations.ProcessJson(R"({"change":null})", clients[c], fullState[c], ignored);
            EXPECT_EQ(clients[c].settings, owner.state.settings);
            EXPECT_EQ(
                operations.ProcessJson(R"({"change":{"settings":null}})", clients[c], fullState[c], ignored),
                R"({"change":null})");
        }
    }
}

}  // namespace
}  // namespace watermark
