/*
 * Starts child processes, optionally with their standard output captured through a pipe, and then
 * reads, waits for or terminates them. start() checks its input, builds the command line, prepares
 * the handles and creates the process; what outlives the call moves into an Impl, which
 * readOutput(), wait() and terminate() share. Handles sit in owning wrappers, so an early return
 * closes what was opened up to then. Channels are refused at the start, which is why the channel
 * methods have nothing to work on.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include "../environment_lock.h"
#include "child_process_access.h"
#include "command_line.h"
#include "wide_text.h"

namespace platform {

namespace {

// Windows calls report a missing handle either as null or as INVALID_HANDLE_VALUE; unique_ptr
// itself skips only null, so the second value is tested here.
struct HandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The list must be torn down before its memory is freed. Only an initialized list may get this
// deleter, so handleList() frees the raw block by hand when initialization fails.
struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
        ::DeleteProcThreadAttributeList(list);
        ::HeapFree(::GetProcessHeap(), 0, list);
    }
};
using UniqueAttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An inheritable copy of one of the caller's standard handles, or none when it has none.
UniqueHandle inheritableCopy(DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    // A process without a console or redirection may have no such handle. The caller then leaves
    // it out of the inherited list.
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return UniqueHandle();
    return UniqueHandle(copy);
}

// Only the listed handles reach the child, so a pipe that another thread is setting up at the same
// moment is never inherited by this child (which would keep that pipe open past its own child).
UniqueAttributeList handleList(std::vector<HANDLE>& handles) {
    // The first call is there only to learn the size of a list with one attribute; it fails by
    // design and its result is not looked at.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (raw == nullptr) return UniqueAttributeList();
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        ::HeapFree(::GetProcessHeap(), 0, raw);
        return UniqueAttributeList();
    }
    UniqueAttributeList list(raw);
    // The list refers to the vector's storage instead of copying the handles, so the vector must
    // not change or go away before the process has been created.
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return UniqueAttributeList();
    return list;
}

// A colon counts too, since "C:tool.exe" names a drive and is no bare program name to search for.
bool hasFolder(const std::string& program) {
    return program.find_first_of("/\\:") != std::string::npos;
}

}  // namespace

struct ChildProcess::Impl {
    UniqueHandle process;
    // Empty when output was not captured, when the process was adopted, or once readOutput() has
    // met the end.
    UniqueHandle output;
    DWORD id = 0;
    // Set by wait() once exitCode holds the final code, so later calls do not ask the system
    // again.
    bool ended = false;
    std::uint32_t exitCode = 0;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// Returns nullopt on failure, with a Windows error code in *error when the caller gave one; on
// success that code is 0. The order matters for cleanup: the checks that need no resources come
// first, and the process is created last.
std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                std::span<const std::string> arguments,
                                                const ChildOptions& options, std::uint32_t* error) {
    std::uint32_t ignored = 0;
    std::uint32_t& failure = error != nullptr ? *error : ignored;
    failure = 0;
    // A path holds no quote, so the program's word needs none escaped: the runtime reads the first
    // word up to its closing quote, backslashes and all.
    if (program.empty() || program.find_first_of(std::string("\"\0", 2)) != std::string::npos) {
        failure = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    // The command line ends at its first null character, so an argument holding one would silently
    // cut off itself and the words after it.
    for (const auto& argument : arguments)
        if (argument.find('\0') != std::string::npos) {
            failure = ERROR_INVALID_PARAMETER;
            return std::nullopt;
        }
    if (options.channel) {
        failure = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }

    const std::wstring wideProgram = detail::toWide(program);
    std::wstring applicationName;
    // A program with a folder is made absolute against the caller's current folder, not
    // options.workingFolder. A bare name leaves applicationName empty, and CreateProcessW then
    // searches for the first word of the command line.
    if (hasFolder(program)) {
        // With no buffer the call returns the size including the terminator, with a buffer the
        // length without it: for "C:\a.exe" 9 and then 8, so the string is cut to 8 below. A
        // result not below size means that the path did not fit.
        const DWORD size = ::GetFullPathNameW(wideProgram.c_str(), 0, nullptr, nullptr);
        applicationName.resize(size);
        const DWORD length = ::GetFullPathNameW(wideProgram.c_str(), size, applicationName.data(), nullptr);
        if (length == 0 || length >= size) {
            failure = ::GetLastError();
            return std::nullopt;
        }
        applicationName.resize(length);
    }
    std::wstring commandLine = L"\"" + wideProgram + L"\"";
    for (const auto& argument : arguments) {
        commandLine += L' ';
        detail::appendArgument(commandLine, detail::toWide(argument));
    }

    std::wstring folder;
    if (!options.workingFolder.empty()) {
        folder = detail::toWide(options.workingFolder);
        // Checked beforehand so that a missing folder, or a file in its place, is reported as
        // ERROR_DIRECTORY.
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            failure = ERROR_DIRECTORY;
            return std::nullopt;
        }
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.hideWindow) {
        flags |= CREATE_NO_WINDOW;
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }

    // These live until start() returns. The caller's copy of the write end is closed then, without
    // which readOutput() would never see the end of the pipe.
    UniqueHandle readEnd, writeEnd, input, errors;
    UniqueAttributeList attributes;
    std::vector<HANDLE> inherited;
    if (options.captureOutput) {
        HANDLE reading = nullptr, writing = nullptr;
        // Without security attributes both ends are not inheritable. Only the duplicate of the
        // write end made below is, so the child never holds the read end.
        if (!::CreatePipe(&reading, &writing, nullptr, 0)) {
            failure = ::GetLastError();
            return std::nullopt;
        }
        readEnd.reset(reading);
        HANDLE child = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), writing, ::GetCurrentProcess(), &child, 0, TRUE,
                               DUPLICATE_SAME_ACCESS)) {
            failure = ::GetLastError();
            ::CloseHandle(writing);
            return std::nullopt;
        }
        ::CloseHandle(writing);
        writeEnd.reset(child);
        // STARTF_USESTDHANDLES replaces all three standard handles at once, so input and errors
        // must be passed on explicitly although only output is captured.
        input = inheritableCopy(STD_INPUT_HANDLE);
        errors = inheritableCopy(STD_ERROR_HANDLE);
        for (HANDLE handle : {writeEnd.get(), input.get(), errors.get()})
            if (handle != nullptr) inherited.push_back(handle);
        attributes = handleList(inherited);
        if (!attributes) {
            failure = ::GetLastError();
            return std::nullopt;
        }
        startup.lpAttributeList = attributes.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.get();
        startup.StartupInfo.hStdOutput = writeEnd.get();
        startup.StartupInfo.hStdError = errors.get();
    }

    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        // The child takes the environment as it is at this moment; no writer may change it meanwhile.
        std::lock_guard lock(detail::environmentLock());
        // CreateProcessW may write into the command line, hence the mutable data(). Handle
        // inheritance is switched on only for captured output, where the attribute list limits it
        // to the chosen handles.
        created =
            ::CreateProcessW(applicationName.empty() ? nullptr : applicationName.c_str(), commandLine.data(),
                             nullptr, nullptr, options.captureOutput ? TRUE : FALSE, flags, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started);
    }
    if (!created) {
        failure = ::GetLastError();
        return std::nullopt;
    }
    ::CloseHandle(started.hThread);
    // The thread handle is not needed any more, but the process handle is kept: it serves wait()
    // and terminate(), and while it is open the system does not reuse the process id.
    auto impl = std::make_unique<Impl>();
    impl->process.reset(started.hProcess);
    impl->output = std::move(readEnd);
    impl->id = started.dwProcessId;
    return ChildProcess(std::move(impl));
}

// Ownership of the handle passes to the result, which closes it. No output pipe is set, so
// readOutput() returns nullopt at once.
ChildProcess ChildProcessAccess::adopt(void* process, std::uint32_t id) {
    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->process.reset(process);
    impl->id = id;
    return ChildProcess(std::move(impl));
}

std::uint32_t ChildProcess::id() const noexcept {
    return impl_->id;
}

// Blocks until some bytes arrive and returns at most 4096 of them, so a caller loops until
// nullopt. A failed read, as when the last write end has closed, drops the pipe, and later calls
// return nullopt without reading.
std::optional<std::string> ChildProcess::readOutput() {
    if (!impl_->output) return std::nullopt;
    char buffer[4096];
    DWORD got = 0;
    if (::ReadFile(impl_->output.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        return std::string(buffer, got);
    impl_->output.reset();
    return std::nullopt;
}

// Does not read the output: a child that fills the pipe stops until someone reads, so captured
// output should be drained before waiting.
std::uint32_t ChildProcess::wait() {
    if (impl_->ended) return impl_->exitCode;
    ::WaitForSingleObject(impl_->process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(impl_->process.get(), &code);
    impl_->exitCode = code;
    impl_->ended = true;
    return impl_->exitCode;
}

// TerminateProcess only starts the ending, so wait() follows to make it complete and to store the
// code. A child that had already exited by itself keeps its own exit code.
void ChildProcess::terminate(std::uint32_t exitCode) {
    if (!impl_->ended) ::TerminateProcess(impl_->process.get(), exitCode);
    wait();
}

bool ChildProcess::writeChannel(std::string_view) {
    return false;
}

ChannelRead ChildProcess::readChannel(ChannelWaker&, std::chrono::milliseconds) {
    return {};
}

// No channel is ever made here, so the waker has nothing to end.
struct ChannelWaker::Impl {};

ChannelWaker::ChannelWaker() : impl_(std::make_unique<Impl>()) {}
ChannelWaker::~ChannelWaker() = default;
void ChannelWaker::wake() noexcept {}

bool runsAsSuperuser() noexcept {
    return false;
}

}  // namespace platform
