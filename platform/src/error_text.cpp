// Linux has no message table for Win32 numbers: this one holds Windows' English wording of the
// numbers the layer and the system's callers report, so that log lines read as they do there.
#include "platform/error_text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace platform {

namespace {

// One row of the table that systemErrorMessage searches. A row owns nothing, since its text views
// a string literal, and this lets the whole table be built and checked at compile time.
struct Message {
    // The search key. It is unsigned so that a code with the top bit set, such as 0xE000020B,
    // sorts after the small numbers instead of turning negative and landing before them.
    std::uint32_t code;
    // Handed out exactly as stored: the closing line break stays on, and an insert mark such as
    // the %1 in the text of 193 is not filled in. A caller that wants a bare line has to trim it.
    std::string_view text;
};

// Sorted by number; each text is written as the system's table holds it, line break included.
constexpr std::array kMessages{
    Message{0, "The operation completed successfully.\r\n"},
    Message{1, "Incorrect function.\r\n"},
    Message{2, "The system cannot find the file specified.\r\n"},
    Message{3, "The system cannot find the path specified.\r\n"},
    Message{4, "The system cannot open the file.\r\n"},
    Message{5, "Access is denied.\r\n"},
    Message{6, "The handle is invalid.\r\n"},
    Message{8, "Not enough memory resources are available to process this command.\r\n"},
    Message{13, "The data is invalid.\r\n"},
    Message{14, "Not enough memory resources are available to complete this operation.\r\n"},
    Message{32, "The process cannot access the file because it is being used by another process.\r\n"},
    Message{50, "The request is not supported.\r\n"},
    Message{80, "The file exists.\r\n"},
    Message{87, "The parameter is incorrect.\r\n"},
    Message{109, "The pipe has been ended.\r\n"},
    Message{112, "There is not enough space on the disk.\r\n"},
    Message{120, "This function is not supported on this system.\r\n"},
    Message{122, "The data area passed to a system call is too small.\r\n"},
    Message{123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    Message{126, "The specified module could not be found.\r\n"},
    Message{127, "The specified procedure could not be found.\r\n"},
    Message{145, "The directory is not empty.\r\n"},
    Message{183, "Cannot create a file when that file already exists.\r\n"},
    Message{193, "%1 is not a valid Win32 application.\r\n"},
    Message{206, "The filename or extension is too long.\r\n"},
    Message{234, "More data is available.\r\n"},
    Message{258, "The wait operation timed out.\r\n"},
    Message{259, "No more data is available.\r\n"},
    Message{267, "The directory name is invalid.\r\n"},
    Message{400, "The thread is already in background processing mode.\r\n"},
    Message{401, "The thread is not in background processing mode.\r\n"},
    Message{
        995,
        "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    Message{997, "Overlapped I/O operation is in progress.\r\n"},
    Message{1009, "The configuration registry database is corrupt.\r\n"},
    Message{1010, "The configuration registry key is invalid.\r\n"},
    Message{1011, "The configuration registry key could not be opened.\r\n"},
    Message{1012, "The configuration registry key could not be read.\r\n"},
    Message{1013, "The configuration registry key could not be written.\r\n"},
    Message{1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    Message{1051,
            "A stop control has been sent to a service that other running services are dependent on.\r\n"},
    Message{1052, "The requested control is not valid for this service.\r\n"},
    Message{1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    Message{1054, "A thread could not be created for the service.\r\n"},
    Message{1055, "The service database is locked.\r\n"},
    Message{1056, "An instance of the service is already running.\r\n"},
    Message{1057,
            "The account name is invalid or does not exist, or the password is invalid for the account name "
            "specified.\r\n"},
    Message{
        1058,
        "The service cannot be started, either because it is disabled or because it has no enabled devices "
        "associated with it.\r\n"},
    Message{1059, "Circular service dependency was specified.\r\n"},
    Message{1060, "The specified service does not exist as an installed service.\r\n"},
    Message{1061, "The service cannot accept control messages at this time.\r\n"},
    Message{1062, "The service has not been started.\r\n"},
    Message{1063, "The service process could not connect to the service controller.\r\n"},
    Message{1064, "An exception occurred in the service when handling the control request.\r\n"},
    Message{1066, "The service has returned a service-specific error code.\r\n"},
    Message{1069, "The service did not start due to a logon failure.\r\n"},
    Message{1072, "The specified service has been marked for deletion.\r\n"},
    Message{1073, "The specified service already exists.\r\n"},
    Message{1115, "A system shutdown is in progress.\r\n"},
    Message{1155, "No application is associated with the specified file for this operation.\r\n"},
    Message{1168, "Element not found.\r\n"},
    Message{1223, "The operation was canceled by the user.\r\n"},
    Message{1314, "A required privilege is not held by the client.\r\n"},
    Message{1460, "This operation returned because the timeout period expired.\r\n"},
    Message{1630, "Data of this type is not supported.\r\n"},
    Message{0xE000020B, "The device instance does not exist in the hardware tree.\r\n"},
};

// Stops the build when a row is added out of order, for example 7 placed after 8. The binary
// search below depends on this order; without it, a number that is in the table could be reported
// as unknown. Equal neighbours would pass this check, and the search would then only ever find the
// first of them, so each number should be entered once.
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

}  // namespace

// Finds the wording by binary search and gives no value for a number without a row, so callers can
// tell an unknown code from a known one.
std::optional<std::string> systemErrorMessage(std::uint32_t code) {
    // Yields the first row whose code is not below the wanted one. The comparison takes a row and
    // a plain number, so no dummy Message has to be built for the search.
    const auto* found = std::lower_bound(kMessages.begin(), kMessages.end(), code,
                                         [](const Message& m, std::uint32_t c) { return m.code < c; });
    // The end test has to come first, because a code above the last row, such as 0xFFFFFFFF,
    // leaves nothing to dereference. The second test refuses a near miss: 7 has no row, and the
    // search for it stops at 8.
    if (found == kMessages.end() || found->code != code) return std::nullopt;
    return std::string(found->text);
}

// Always gives a string, so it suits callers that put the text straight into a message; an unknown
// number becomes an empty string.
std::string windowsErrorText(std::uint32_t code) {
    // Answered before the table is asked, so success reads differently here than through
    // systemErrorMessage and carries no line break.
    if (code == win32_error::kSuccess) return "No error";
    // For example, 5 gives "Access is denied." with its line break, and 7 gives "".
    return systemErrorMessage(code).value_or(std::string());
}

}  // namespace platform
