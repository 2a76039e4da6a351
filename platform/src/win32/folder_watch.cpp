#include "platform/folder_watch.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/text.h"
#include "win32/waker.h"

namespace platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Bytes of change records one read can hold; ReadDirectoryChangesW wants DWORD alignment.
constexpr DWORD kBufferBytes = 64 * 1024;

}  // namespace

struct FolderWatch::Impl {
    ~Impl() {
        if (pending) {
            // The system writes into the buffer until the cancelled read has completed.
            ::CancelIoEx(folder, &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
        }
        if (folder != INVALID_HANDLE_VALUE) ::CloseHandle(folder);
        if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
    }

    // Asks for the next changes; false when the system refuses (the folder is gone).
    bool issue() {
        ::ResetEvent(overlapped.hEvent);
        pending = ::ReadDirectoryChangesW(folder, buffer.get(), kBufferBytes, recursive ? TRUE : FALSE,
                                          kFilter, nullptr, &overlapped, nullptr) != 0;
        return pending;
    }

    void parse(DWORD bytes, std::vector<FolderChange>& out) const {
        const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.get());
        for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
            const std::u16string_view wide(reinterpret_cast<const char16_t*>(record->FileName),
                                           record->FileNameLength / sizeof(WCHAR));
            std::string name = utf16ToUtf8(wide);
            std::replace(name.begin(), name.end(), '\\', '/');
            if (record->Action >= FILE_ACTION_ADDED && record->Action <= FILE_ACTION_RENAMED_NEW_NAME &&
                !name.empty())
                out.push_back({static_cast<FolderChangeKind>(record->Action), std::move(name)});
            if (record->NextEntryOffset == 0) break;
            at += record->NextEntryOffset;
        }
    }

    void take(std::vector<FolderChange>& out) {
        if (!pending) return;
        DWORD bytes = 0;
        if (!::GetOverlappedResult(folder, &overlapped, &bytes, FALSE)) {
            if (::GetLastError() != ERROR_IO_INCOMPLETE) {
                pending = false;  // the folder went away: the watch falls silent
                ::ResetEvent(overlapped.hEvent);
            }
            return;
        }
        pending = false;
        parse(bytes, out);  // 0 bytes: more changes than the buffer held, lost
        if (!issue()) ::ResetEvent(overlapped.hEvent);
    }

    HANDLE folder = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferBytes / sizeof(DWORD)]};
    bool recursive = false;
    bool pending = false;
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() = default;

std::unique_ptr<FolderWatch> FolderWatch::open(const std::filesystem::path& folder, bool recursive) {
    auto impl = std::make_unique<Impl>();
    impl->recursive = recursive;
    // Shared for every access, so that the folder and its entries can still be renamed and deleted.
    impl->folder = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (impl->folder == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(impl->folder, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return nullptr;
    impl->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl->overlapped.hEvent == nullptr || !impl->issue()) return nullptr;
    return std::make_unique<FolderWatch>(std::move(impl));
}

void FolderWatch::takeChanges(std::vector<FolderChange>& out) {
    impl_->take(out);
}

void waitForFolderChanges(std::span<FolderWatch* const> watches, Waker& waker, std::vector<char>& ready) {
    const std::size_t count = std::min(watches.size(), kMaxFolderWatchesPerWait);
    std::vector<HANDLE> handles{waker.impl().event};
    for (std::size_t i = 0; i < count; ++i)
        handles.push_back(watches[i]->impl().overlapped.hEvent);
    ready.assign(watches.size(), 0);
    const DWORD woke =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0)
        ::WaitForSingleObject(handles[0], 0);  // a wake that came as well is used up too
    waker.impl().drainSocket();
    // The wait names only the first signalled object; the others are asked one by one.
    for (std::size_t i = 0; i < count; ++i)
        ready[i] = ::WaitForSingleObject(handles[i + 1], 0) == WAIT_OBJECT_0 ? 1 : 0;
}

}  // namespace platform
