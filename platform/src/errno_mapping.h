#pragma once
// The Windows error numbers that the Linux side of the layer reports in place of errno values, so
// that log lines read the same on both systems.

#include <cerrno>
#include <cstdint>

namespace platform::detail {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorDirectory = 267;
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;  // a loop of symbolic links
inline constexpr std::uint32_t kErrorNoAssociation = 1155;

// The nearest Windows error for an errno value; ERROR_GEN_FAILURE when there is none.
inline std::uint32_t windowsErrorOf(int error) noexcept {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EEXIST:
            return kErrorFileExists;
        case EINVAL:
            return kErrorInvalidParameter;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ENOEXEC:
            return kErrorBadExeFormat;
        case ENOTDIR:
            return kErrorPathNotFound;
        case ELOOP:
            return kErrorCantResolveFilename;
        default:
            return kErrorGenFailure;
    }
}

}  // namespace platform::detail
