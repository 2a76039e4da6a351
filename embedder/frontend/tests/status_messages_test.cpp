// Status values and listener messages: report helpers, engine-code and exception mapping, UTF-8 test.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "frontend/al_exception.h"
#include "frontend/status_reports.h"

namespace {

using namespace TresilMedia;

// Copies each message into its own strings and numbers, so the tests can inspect them after the
// reporting call has returned.
struct RecordingListener : IEmbedderListener {
    struct Message {
        int32_t type;
        int32_t code;
        std::string text;
    };
    void OnMessage(const EmbedderMessage* m) override { messages.push_back({m->type, m->code, m->text}); }
    void OnAudioData(const void*, int64_t, int64_t) override {}
    std::vector<Message> messages;
};

TEST(Report, HelpersSendTheirKindAndAnswerTheCode) {
    RecordingListener listener;
    // A helper returns the code it was given, so a caller can report and return in one statement.
    // The kind travels separately as the message type: 2 for errors, 1 for warnings and 0 for
    // information.
    EXPECT_EQ(ReportError(&listener, REZUVEVA_InvalidChannelName, "no such channel"), 80);
    EXPECT_EQ(ReportWarning(&listener, REZUVEVA_InternalError, "careful"), 6);
    EXPECT_EQ(ReportInfo(&listener, "started"), 0);
    // Fatal on a wrong count, because the lines below index the messages.
    ASSERT_EQ(listener.messages.size(), 3u);
    EXPECT_EQ(listener.messages[0].type, 2);
    EXPECT_EQ(listener.messages[0].code, 80);
    EXPECT_EQ(listener.messages[0].text, "no such channel");
    EXPECT_EQ(listener.messages[1].type, 1);
    EXPECT_EQ(listener.messages[1].code, 6);
    EXPECT_EQ(listener.messages[2].type, 0);
    EXPECT_EQ(listener.messages[2].code, 0);
    EXPECT_EQ(listener.messages[2].text, "started");
}

TEST(Report, WithoutListenerEveryReportAnswers20) {
    // Without a listener, 20 replaces the caller's code, even when that code was REZUVEVA_OK.
    EXPECT_EQ(ReportError(nullptr, REZUVEVA_InvalidChannelName, "x"), 20);
    EXPECT_EQ(ReportWarning(nullptr, REZUVEVA_OK, "x"), 20);
    EXPECT_EQ(ReportInfo(nullptr, "x"), 20);
}

TEST(MapEngineError, Table) {
    struct Case {
        int32_t engine;
        int32_t status;
    };
    // The groups are not ranges: -85 and -83 give 6 while -84 between them gives 1, so the codes
    // have to be matched one by one. Values outside the engine's negative codes, such as 1, also
    // give 1. INT32_MIN has no positive counterpart in 32 bits, so negating the code before the
    // lookup would overflow.
    const Case cases[] = {
        {0, 0},    {-96, 2},  {-94, 27}, {-92, 25}, {-91, 26},  {-89, 60}, {-88, 61},
        {-87, 62}, {-80, 40}, {-79, 40}, {-73, 8},  {-69, 100}, {-99, 6},  {-98, 6},
        {-97, 6},  {-95, 6},  {-93, 6},  {-85, 6},  {-83, 6},   {-82, 6},  {-81, 6},
        {-78, 6},  {-77, 6},  {-76, 6},  {-75, 6},  {-71, 6},   {-84, 1},  {-100, 1},
        {-90, 1},  {-86, 1},  {-74, 1},  {-68, 1},  {-1, 1},    {1, 1},    {INT32_MIN, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapEngineError(c.engine), c.status) << c.engine;
}

// Derives from nothing, so only a catch-all handler can take it.
struct UnknownThrowable {};

TEST(MapException, ClassifiesEveryException) {
    struct Case {
        const char* name;
        void (*raise)();
        int32_t code;
        // Null means that the wording comes from the platform, as with std::system_error, and only
        // a non-empty text is required.
        const char* text;
    };
    // Order matters when classifying: std::bad_cast and std::bad_alloc derive from std::exception,
    // so they must be recognised before the general case or they would end with 6 instead of 4 and
    // 5. The array form derives from std::bad_alloc and shares its result.
    const Case cases[] = {
        {"own", [] { throw REZUVEVA_Exception(REZUVEVA_InvalidUtf8, "bad text"); }, 31, "bad text"},
        {"support", [] { AL::Exception::Throw("set-up broke"); }, 22, "set-up broke"},
        {"bad cast", [] { throw std::bad_cast(); }, 4, "Invalid Object used (Internal error)"},
        {"allocation", [] { throw std::bad_alloc(); }, 5, "Unable to allocate memory"},
        {"array allocation", [] { throw std::bad_array_new_length(); }, 5, "Unable to allocate memory"},
        {"standard", [] { throw std::runtime_error("fft failed"); }, 6, "fft failed"},
        {"system",
         [] {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                     "thread");
         },
         6, nullptr},
        {"not standard", [] { throw UnknownThrowable(); }, 6, kUnknownExceptionText},
        {"integer", [] { throw 42; }, 6, kUnknownExceptionText},
    };
    for (const auto& c : cases) {
        RecordingListener listener;
        REZUVEVA_Error result = REZUVEVA_OK;
        try {
            c.raise();
        } catch (...) {
            // The exception is not passed in; MapException picks up the one being handled, so it
            // has to be called inside a handler. The second argument is used only where the
            // exception brings no code of its own, as in the support case, which gives 22.
            result = MapException(&listener, REZUVEVA_InitializationFailed);
        }
        EXPECT_EQ(result, c.code) << c.name;
        ASSERT_EQ(listener.messages.size(), 1u) << c.name;
        EXPECT_EQ(listener.messages[0].type, 2) << c.name;
        EXPECT_EQ(listener.messages[0].code, c.code) << c.name;
        if (c.text != nullptr) {
            EXPECT_EQ(listener.messages[0].text, c.text) << c.name;
        } else {
            EXPECT_FALSE(listener.messages[0].text.empty()) << c.name;
        }
    }
}

TEST(MapException, DefaultCodeAndMissingListener) {
    try {
        AL::Exception::Throw("creation broke");
    } catch (...) {
        RecordingListener listener;
        // The same kind of exception gave 22 in the table above; here it gives 11 because the
        // default passed in differs.
        EXPECT_EQ(MapException(&listener, REZUVEVA_CreationFailed), 11);
        // The exception stays current until the handler ends, so it can be classified a second
        // time; the missing listener then turns the answer into 20.
        EXPECT_EQ(MapException(nullptr, REZUVEVA_CreationFailed), 20);
    }
    // Outside a handler there is nothing to classify: an internal error, never a crash.
    RecordingListener listener;
    // A bare throw with no current exception would end the program through std::terminate, so this
    // state has to be recognised before any rethrow.
    EXPECT_EQ(MapException(&listener, REZUVEVA_CreationFailed), 6);
}

TEST(IsValidUtf8, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The test looks at structure: a lead byte, the right number of continuation bytes, and no
    // surrogates. ED followed by A0 to BF would encode U+D800 to U+DFFF, so ED 9F BF is the last
    // accepted form with that lead. The literal "a\xBF" is split before "b" because a hex escape
    // would swallow the b as another digit.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},      // euro sign
        {"\xF0\x9F\x8E\xB5", true},  // four bytes
        {"\xC0\x80", true},          // over-long forms are not refused
        {"\xF4\x90\x80\x80", true},  // above U+10FFFF is not refused
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xED\xA0\x80", false},     // encoded surrogate
        {"\xED\xBF\xBF", false},
        {"\x80", false},  // lone continuation byte
        {"a\xBF"
         "b",
         false},
        {"\xC3", false},  // text ends inside a sequence
        {"\xE2\x82", false},
        {"\xF0\x9F\x8E", false},
        {"\xED", false},
        {"\xC3(", false},                 // bad continuation byte
        {"\xF8\x88\x80\x80\x80", false},  // five-byte lead
        {"\xFF", false},
    };
    // PrintToString escapes unprintable bytes, so a failing case can be read in the log.
    for (const auto& c : cases)
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    // Null is refused, unlike the empty string, which is valid.
    EXPECT_FALSE(IsValidUtf8(nullptr));
}

}  // namespace
