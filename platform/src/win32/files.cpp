#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <wtsapi32.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform {

namespace {

// The UTF-16 form of a UTF-8 path; false for a null path or when memory runs out.
bool widePath(const char* utf8Path, std::wstring& wide) noexcept {
    if (utf8Path == nullptr) return false;
    try {
        const std::u16string utf16 = utf8ToUtf16(utf8Path);
        wide.assign(utf16.begin(), utf16.end());
        return true;
    } catch (...) {
        return false;
    }
}

struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { ::LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// The accounts that may read every file whatever its access list says, besides the owner.
bool readsEverything(PSID sid, PSID owner) noexcept {
    return ::EqualSid(sid, owner) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

struct WtsFreeDeleter {
    void operator()(wchar_t* p) const noexcept { ::WTSFreeMemory(p); }
};
using WtsText = std::unique_ptr<wchar_t, WtsFreeDeleter>;

std::error_code lastError() noexcept {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// A text of the current logon session, as the terminal services give it.
std::error_code sessionText(WTS_INFO_CLASS what, WtsText& text) noexcept {
    wchar_t* value = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &value, &bytes))
        return lastError();
    text.reset(value);
    return {};
}

// The security identifier of the account `user` of `domain`, asked of the system the domain names.
std::error_code accountSid(const wchar_t* domain, const wchar_t* user, std::vector<BYTE>& sid) noexcept {
    try {
        DWORD sidSize = 0;
        DWORD domainSize = 0;
        SID_NAME_USE use{};
        if (!::LookupAccountNameW(domain, user, nullptr, &sidSize, nullptr, &domainSize, &use) &&
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return lastError();
        sid.resize(sidSize);
        std::vector<wchar_t> foundDomain(domainSize + 1);
        if (!::LookupAccountNameW(domain, user, sid.data(), &sidSize, foundDomain.data(), &domainSize, &use))
            return lastError();
        return {};
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

std::FILE* createFileNoFollow(const char* utf8Path) noexcept {
    std::wstring wide;
    if (!widePath(utf8Path, wide)) return nullptr;
    // Opened without truncation and with the reparse point itself, so that a link is seen and
    // refused before anything is written; only a plain file is emptied.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !::SetEndOfFile(handle)) {
        ::CloseHandle(handle);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) ::_close(fd);  // closes the handle as well
    return file;
}

namespace {

// The C library's number for a failed file call, which the callers of these functions read.
int errnoOf(DWORD error) noexcept {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        default:
            return EIO;
    }
}

}  // namespace

std::FILE* createFileExclusive(const char* utf8Path, bool text) noexcept {
    std::wstring wide;
    if (!widePath(utf8Path, wide)) {
        errno = EINVAL;
        return nullptr;
    }
    // CREATE_NEW fails on any name that exists, a reparse point included (it is not followed).
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOf(::GetLastError());
        return nullptr;
    }
    const int fd =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | (text ? _O_TEXT : _O_BINARY));
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EIO;
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, text ? "w" : "wb");
    if (file == nullptr) {
        ::_close(fd);  // closes the handle as well
        errno = EIO;
    }
    return file;
}

bool flushFileToDisk(std::FILE* file) noexcept {
    if (file == nullptr) {
        errno = EINVAL;
        return false;
    }
    // _commit is FlushFileBuffers on the file's handle.
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
}

std::error_code replaceFileDurably(const char* utf8From, const char* utf8To) noexcept {
    std::wstring from;
    std::wstring to;
    if (!widePath(utf8From, from) || !widePath(utf8To, to))
        return std::make_error_code(std::errc::invalid_argument);
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return {};
}

std::optional<bool> othersCanRead(const char* utf8Path) noexcept {
    std::wstring wide;
    if (!widePath(utf8Path, wide)) return std::nullopt;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    const LocalMemory keep(descriptor);
    if (dacl == nullptr) return true;  // no access list: everyone has every right
    if (owner == nullptr) return std::nullopt;
    try {
        // Entries are checked in order: a denial of reading stands against later allowances.
        std::vector<PSID> denied;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!::GetAce(dacl, i, &entry)) return std::nullopt;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue;  // applies to what the folder holds, not to itself
            if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
                auto* ace = static_cast<ACCESS_DENIED_ACE*>(entry);
                if ((ace->Mask & kReadRights) != 0) denied.push_back(&ace->SidStart);
                continue;
            }
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = &ace->SidStart;
            if ((ace->Mask & kReadRights) == 0 || readsEverything(sid, owner)) continue;
            bool isDenied = false;
            for (PSID d : denied)
                isDenied = isDenied || ::EqualSid(d, sid);
            if (!isDenied) return true;
        }
        return false;
    } catch (...) {
        return std::nullopt;
    }
}

bool setReadableByOthers(const char* utf8Path, bool othersMayRead) noexcept {
    std::wstring wide;
    if (!widePath(utf8Path, wide)) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const LocalMemory keep(descriptor);
    if (owner == nullptr) return false;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD everyoneSize = sizeof everyone;
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyoneSize)) return false;
    const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);  // without SidStart
    const DWORD size = sizeof(ACL) + aceBase + ::GetLengthSid(owner) + aceBase + everyoneSize;
    std::unique_ptr<BYTE[]> memory(new (std::nothrow) BYTE[size]);
    auto* acl = reinterpret_cast<PACL>(memory.get());
    if (acl == nullptr || !::InitializeAcl(acl, size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, owner) ||
        (othersMayRead && !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone)))
        return false;
    // Protected: the folder's inheritable entries no longer apply to the file.
    return ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, acl, nullptr) == ERROR_SUCCESS;
}

std::error_code grantCurrentUserAccess(const char* utf8Folder, std::uint32_t accessMask) noexcept {
    std::wstring wide;
    if (!widePath(utf8Folder, wide)) return std::make_error_code(std::errc::invalid_argument);
    WtsText user;
    WtsText domain;
    if (auto error = sessionText(WTSUserName, user)) return error;
    if (auto error = sessionText(WTSDomainName, domain)) return error;
    std::vector<BYTE> sid;
    if (auto error = accountSid(domain.get(), user.get(), sid)) return error;

    // Read first, so that a folder whose rights cannot be read fails before anything changes.
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &current, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return std::error_code(static_cast<int>(status), std::system_category());
    const LocalMemory keepDescriptor(descriptor);

    EXPLICIT_ACCESS_W grant{};
    grant.grfAccessPermissions = accessMask;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_USER;
    grant.Trustee.ptstrName = reinterpret_cast<wchar_t*>(sid.data());
    PACL list = nullptr;
    status = ::SetEntriesInAclW(1, &grant, nullptr, &list);
    if (status != ERROR_SUCCESS) return std::error_code(static_cast<int>(status), std::system_category());
    const LocalMemory keepList(list);
    // Not protected: the entries the folder inherits from its parent keep applying.
    status = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, list, nullptr);
    if (status != ERROR_SUCCESS) return std::error_code(static_cast<int>(status), std::system_category());
    return {};
}

bool createSymbolicLink(const char* utf8Target, const char* utf8Link) noexcept {
    std::wstring target;
    std::wstring link;
    if (!widePath(utf8Target, target) || !widePath(utf8Link, link)) return false;
    // Without the privilege, developer mode allows it with this flag; older systems refuse the flag.
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged) &&
        !::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0))
        return false;
    // A call that reports success without making a reparse point (Wine's) made no link.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace platform
