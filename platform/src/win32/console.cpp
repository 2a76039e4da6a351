/*
 * Writes UTF-8 text to a stream, as UTF-16 straight to a real console and as narrow bytes to a
 * file or pipe, and handles console control events. The constructor decides the kind once, and a
 * null handle_ then steers the other methods. For events, one process-wide routine is installed on
 * first use and looks up the current handler under a mutex at each event, so handlers can be
 * swapped without installing anew. Raised events take the same routine on a new thread.
 */
#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text.h"

namespace platform {

namespace {

// On Windows wchar_t is 16 bits wide, so the UTF-16 units are copied one for one, surrogate pairs
// included.
std::wstring wide(std::string_view utf8) {
    const std::u16string u16 = utf8ToUtf16(utf8);
    return std::wstring(u16.begin(), u16.end());
}

std::string ansiFromUtf8(std::string_view utf8) {
    const std::wstring text = wide(utf8);
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here. The
    // first call below measures, the second converts.
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                              nullptr, nullptr);
    return out;
}

class WindowsConsole final : public IConsole {
  public:
    // Leaves handle_ null and saved_ zero when the stream is no console, which makes isConsole()
    // false and setAttributes() fail.
    WindowsConsole(std::FILE* stream, NarrowEncoding encoding) : stream_(stream), encoding_(encoding) {
        const intptr_t osHandle = ::_get_osfhandle(::_fileno(stream));
        HANDLE handle = reinterpret_cast<HANDLE>(osHandle);
        DWORD mode = 0;
        // A character device alone may be NUL: only a handle with a console mode is a console.
        if (osHandle == -1 || ::GetFileType(handle) != FILE_TYPE_CHAR || !::GetConsoleMode(handle, &mode))
            return;
        handle_ = handle;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        // The colours in force now are kept so that a caller can restore them; if they cannot be
        // read, plain white on black stands in.
        saved_ = ::GetConsoleScreenBufferInfo(handle, &info)
                     ? info.wAttributes
                     : static_cast<WORD>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
    }

    bool isConsole() const noexcept override { return handle_ != nullptr; }
    ConsoleAttributes savedAttributes() const noexcept override { return saved_; }

    bool setAttributes(ConsoleAttributes attributes) noexcept override {
        return handle_ != nullptr && ::SetConsoleTextAttribute(handle_, attributes) != FALSE;
    }

    bool write(std::string_view utf8) noexcept override {
        // Conversion allocates and may throw, and an exception leaving a noexcept method would end
        // the process; it becomes a false result instead.
        try {
            if (handle_ != nullptr) {
                // What the stream still buffers comes first.
                std::fflush(stream_);
                const std::wstring text = wide(utf8);
                DWORD written = 0;
                // A partial write counts as failure. The count is in UTF-16 units, so it is
                // compared with the converted text and not with the UTF-8 length.
                return ::WriteConsoleW(handle_, text.data(), static_cast<DWORD>(text.size()), &written,
                                       nullptr) != FALSE &&
                       written == text.size();
            }
            const std::string narrow =
                encoding_ == NarrowEncoding::kAnsiCodePage ? ansiFromUtf8(utf8) : std::string(utf8);
            const bool whole = std::fwrite(narrow.data(), 1, narrow.size(), stream_) == narrow.size();
            // The flush runs even after a short write, and both must succeed for a true result.
            return std::fflush(stream_) == 0 && whole;
        } catch (...) {
            return false;
        }
    }

  private:
    std::FILE* stream_;
    NarrowEncoding encoding_;
    HANDLE handle_ = nullptr;
    WORD saved_ = 0;
};

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Shared ownership lets an event keep its handler alive while another thread replaces it. Access
// needs handlerMutex().
std::shared_ptr<const ConsoleControlHandler>& currentHandler() {
    static std::shared_ptr<const ConsoleControlHandler> handler;
    return handler;
}

// The handler is copied under the lock but called outside it, so it may itself call
// setConsoleControlHandler() without a deadlock. FALSE, also given when no handler is set, passes
// the event on to the next routine.
BOOL WINAPI controlRoutine(DWORD type) {
    std::shared_ptr<const ConsoleControlHandler> handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = currentHandler();
    }
    return handler && (*handler)(static_cast<ConsoleControl>(type)) ? TRUE : FALSE;
}

// A raised event runs as the system runs one: on a thread of its own, and unhandled it ends the
// process as the system's default routine does.
DWORD WINAPI raisedControl(void* parameter) {
    // The event number travels inside the pointer value itself, so there is no memory to allocate
    // or free.
    const auto type = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
    if (!controlRoutine(type)) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return 0;
}

}  // namespace

std::unique_ptr<IConsole> openConsole(std::FILE* stream, NarrowEncoding encoding) {
    return std::make_unique<WindowsConsole>(stream, encoding);
}

void startConsoleControl() {
    // A function-local static is initialized once even with several threads calling, so the
    // routine is not registered twice.
    static const bool installed = ::SetConsoleCtrlHandler(controlRoutine, TRUE) != FALSE;
    (void)installed;
}

// An empty handler is stored as null, after which events count as unhandled. The new object is
// built before the lock is taken, which keeps the locked part short.
void setConsoleControlHandler(ConsoleControlHandler handler) {
    startConsoleControl();
    auto next = handler ? std::make_shared<const ConsoleControlHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerMutex());
    currentHandler() = std::move(next);
}

void raiseConsoleControl(ConsoleControl control) {
    startConsoleControl();
    HANDLE thread = ::CreateThread(nullptr, 0, raisedControl,
                                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(control)), 0, nullptr);
    // Closing the handle does not stop the thread; it only gives up the reference, as nobody waits
    // for the event to finish.
    if (thread != nullptr) ::CloseHandle(thread);
}

}  // namespace platform
