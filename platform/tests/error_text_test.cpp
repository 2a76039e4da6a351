/*
 * Compares the texts given for Windows error numbers with the wording of Windows itself, including
 * the closing line break. Two functions are covered: one answers with an optional system message,
 * the other with a plain string that has its own text for zero and is empty for unknown numbers.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/wine.h"

namespace {

TEST(ErrorText, SystemMessagesKeepTheWindowsWordingAndLineBreak) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // The text for 193 keeps its %1: the message is fetched without arguments, so the placeholder
    // must be left as it stands.
    const Case cases[] = {
        {0, "The operation completed successfully.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {126, "The specified module could not be found.\r\n"},
        {127, "The specified procedure could not be found.\r\n"},
        {193, "%1 is not a valid Win32 application.\r\n"},
        {259, "No more data is available.\r\n"},
        {995,
         "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
        {997, "Overlapped I/O operation is in progress.\r\n"},
        {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
        {1056, "An instance of the service is already running.\r\n"},
        {1060, "The specified service does not exist as an installed service.\r\n"},
        {1062, "The service has not been started.\r\n"},
        {1063, "The service process could not connect to the service controller.\r\n"},
        {1630, "Data of this type is not supported.\r\n"},
        {0xE000020B, "The device instance does not exist in the hardware tree.\r\n"},
    };
    if (platform::runsUnderWine())
        std::printf(
            "Wine's message table has wording of its own and lacks SetupAPI's numbers: only the line "
            "break of its messages is compared\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto message = platform::systemErrorMessage(c.code);
        if (platform::runsUnderWine()) {
            // Under Wine a number without a message is accepted, and a message that exists is
            // checked only for its ending.
            if (message) {
                EXPECT_TRUE(message->ends_with("\r\n")) << *message;
            }
            continue;
        }
        EXPECT_EQ(message, std::optional<std::string>(c.text));
        // Zero is left out because the two functions differ there: the system message reports
        // success, while windowsErrorText answers "No error", as the next test checks.
        if (c.code != 0) {
            EXPECT_EQ(platform::windowsErrorText(c.code), c.text);
        }
    }
}

TEST(ErrorText, NoErrorAndNumbersWithoutAMessage) {
    EXPECT_EQ(platform::windowsErrorText(0), "No error");
    for (std::uint32_t code : {0xFFFFFFFFu, 0x2000FFFFu}) {
        SCOPED_TRACE(code);
        // The same unknown number gives no value from one function and an empty string from the
        // other, so callers of the second cannot tell a missing message from an empty one.
        EXPECT_EQ(platform::systemErrorMessage(code), std::nullopt);
        EXPECT_EQ(platform::windowsErrorText(code), "");
    }
}

}  // namespace
