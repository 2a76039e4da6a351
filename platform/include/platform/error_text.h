#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Win32 error numbers. The layer reports its failures with these on both systems, so that log
// lines and the callers' tests read the same everywhere. [any-thread]
namespace win32_error {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kModuleNotFound = 126;
inline constexpr std::uint32_t kProcedureNotFound = 127;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kKeyDeleted = 1018;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kNoAssociation = 1155;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kCancelled = 1223;
inline constexpr std::uint32_t kUnsupportedType = 1630;
// SetupAPI's "no such device instance" (a customer code, above the Win32 range).
inline constexpr std::uint32_t kNoSuchDevinst = 0xE000020B;
}  // namespace win32_error

// The system's message for a Win32 error number in the user's default language, as the system
// gives it: the trailing "\r\n" stays, and inserts such as "%1" are left as written. Nothing when
// the system has no message for the number, so that the caller's "error N" form runs.
// Windows: FormatMessageW from the system table. Linux: a table with Windows' English wording of
// the numbers the system reports; a number outside it has no message. [any-thread]
std::optional<std::string> systemErrorMessage(std::uint32_t code);

// The text log lines show for an error number: "No error" for 0, else systemErrorMessage (line
// break included), or "" when the system has no message. [any-thread]
std::string windowsErrorText(std::uint32_t code);

}  // namespace platform
