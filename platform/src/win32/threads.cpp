/*
 * Names threads and reads or sets their priority and processor affinity through Win32. Calls that
 * take a thread id open a ThreadHandle first, calls for the current thread use its pudo-handle,
 * and both then go through the same static helpers. System errors are turned into a ThreadStatus,
 * and output arguments are written only on success. The control object keeps no state of its own,
 * so one instance serves the whole process.
 */
#include "platform/threads.h"

#include <windows.h>
#include <avrt.h>

#include <atomic>
#include <string>

#include "platform/text.h"

namespace platform {

namespace {

// Not named in MinGW's headers.
constexpr DWORD kErrorThreadModeAlreadyBackground = 400;
constexpr DWORD kErrorThreadModeNotBackground = 401;

// Codes without a case of their own all become kNotSupported, so that result does not prove that
// the feature is missing.
ThreadError fromLastError(DWORD e) {
    switch (e) {
        case ERROR_ACCESS_DENIED:
            return ThreadError::kAccessDenied;
        case ERROR_INVALID_HANDLE:
            return ThreadError::kInvalidHandle;
        case ERROR_INVALID_PARAMETER:
            return ThreadError::kInvalidParameter;
        case kErrorThreadModeAlreadyBackground:
            return ThreadError::kAlreadyBackground;
        case kErrorThreadModeNotBackground:
            return ThreadError::kNotBackground;
        default:
            return ThreadError::kNotSupported;
    }
}

ThreadStatus lastError() {
    // Call this directly after the failing function: another system call in between may replace
    // the thread's last error.
    return ThreadStatus::failed(fromLastError(::GetLastError()));
}

bool isNamedLevel(int p) {
    using namespace thread_priority;
    return p == kIdle || p == kLowest || p == kBelowNormal || p == kNormal || p == kAboveNormal ||
           p == kHighest || p == kTimeCritical;
}

bool isRealtimeOnlyLevel(int p) {
    // These numbers lie between and beyond the named levels: 5 and -4 qualify, while 0 and 15 do
    // not and are left to isNamedLevel.
    return (p >= -7 && p <= -3) || (p >= 3 && p <= 7);
}

bool inRealtimeClass() {
    return ::GetPriorityClass(::GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
}

// A handle to a thread of this process with the given rights (the full ones, not the limited set
// that some systems do not accept for these calls), closed with the object. Any id that names no
// thread of this process gives no handle.
class ThreadHandle {
  public:
    ThreadHandle(std::uint32_t id, DWORD access) {
        if (id == 0) {
            return;
        }
        // The query right is added whatever the caller asks for, because GetProcessIdOfThread
        // needs it; the getters pass 0 and rely on it too.
        handle_ = ::OpenThread(access | THREAD_QUERY_INFORMATION, FALSE, id);
        // Thread ids are unique across the system, so OpenThread can succeed for another process's
        // thread. The owner check turns that into no handle.
        if (handle_ != nullptr && ::GetProcessIdOfThread(handle_) != ::GetCurrentProcessId()) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }
    ~ThreadHandle() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
    }
    // A copy would close the same handle a second time.
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    HANDLE get() const noexcept { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Thread descriptions exist from Windows 10 1607 on; looked up so that older systems still load.
SetThreadDescriptionFn setThreadDescription() {
    // The lookup runs once, on first use, and a null result is kept as well, so an older system is
    // not searched again on each call.
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC p = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(p));
    }();
    return fn;
}

class SystemThreadControl final : public IThreadControl {
  public:
    ThreadStatus setName(std::string_view name) override {
        const SetThreadDescriptionFn describe = setThreadDescription();
        if (describe == nullptr) {
            return ThreadStatus::failed(ThreadError::kNotSupported);
        }
        const std::u16string u16 = utf8ToUtf16(name);
        // wchar_t has 16 bits on Windows, so the UTF-16 units carry over one to one and surrogate
        // pairs stay whole.
        const std::wstring text(u16.begin(), u16.end());
        const HRESULT hr = describe(::GetCurrentThread(), text.c_str());
        // HRESULT_CODE keeps the low 16 bits, which hold the Win32 code: 0x80070005 gives 5,
        // ERROR_ACCESS_DENIED, and so kAccessDenied.
        return SUCCEEDED(hr) ? ThreadStatus::ok()
                             : ThreadStatus::failed(fromLastError(static_cast<DWORD>(HRESULT_CODE(hr))));
    }

    ThreadStatus setPriority(int priority) override {
        return setPriorityFor(::GetCurrentThread(), priority, true);
    }

    ThreadStatus setPriorityOf(std::uint32_t tid, int priority) override {
        ThreadHandle thread(tid, THREAD_SET_INFORMATION);
        if (thread.get() == nullptr) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        // A caller that passes its own id counts as self, so the background modes work here as
        // they do in setPriority.
        return setPriorityFor(thread.get(), priority, tid == ::GetCurrentThreadId());
    }

    ThreadStatus getPriority(int& priority) override {
        return getPriorityFor(::GetCurrentThread(), priority);
    }

    ThreadStatus getPriorityOf(std::uint32_t tid, int& priority) override {
        ThreadHandle thread(tid, 0);
        if (thread.get() == nullptr) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return getPriorityFor(thread.get(), priority);
    }

    ThreadStatus getProcessPriorityClass(PriorityClass& priorityClass) override {
        const DWORD cls = ::GetPriorityClass(::GetCurrentProcess());
        // Only the listed classes are cast, which relies on PriorityClass having the same values
        // as the Win32 constants. GetPriorityClass returns 0 on failure, hence the separate case.
        switch (cls) {
            case IDLE_PRIORITY_CLASS:
            case BELOW_NORMAL_PRIORITY_CLASS:
            case NORMAL_PRIORITY_CLASS:
            case ABOVE_NORMAL_PRIORITY_CLASS:
            case HIGH_PRIORITY_CLASS:
            case REALTIME_PRIORITY_CLASS:
                priorityClass = static_cast<PriorityClass>(cls);
                return ThreadStatus::ok();
            case 0:
                return lastError();
            default:
                return ThreadStatus::failed(ThreadError::kNotSupported);
        }
    }

    ThreadStatus getAffinity(std::uint64_t& mask) override {
        return getAffinityFor(::GetCurrentThread(), mask);
    }

    ThreadStatus getAffinityOf(std::uint32_t tid, std::uint64_t& mask) override {
        ThreadHandle thread(tid, 0);
        if (thread.get() == nullptr) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return getAffinityFor(thread.get(), mask);
    }

    ThreadStatus setAffinity(std::uint64_t mask) override {
        return setAffinityFor(::GetCurrentThread(), mask);
    }

    ThreadStatus setAffinityOf(std::uint32_t tid, std::uint64_t mask) override {
        ThreadHandle thread(tid, THREAD_SET_INFORMATION);
        if (thread.get() == nullptr) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return setAffinityFor(thread.get(), mask);
    }

    ThreadStatus getProcessAffinity(std::uint64_t& mask) override {
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
            return lastError();
        }
        mask = process;
        return ThreadStatus::ok();
    }

    // MMCSS registers the calling thread, so the audio thread has to make this call itself.
    bool joinProAudio() override {
        // The registration is never reverted, so its handle is not kept.
        DWORD taskIndex = 0;
        return ::AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex) != nullptr;
    }

  private:
    // self tells whether the handle stands for the calling thread. Background requests are sorted
    // out first because they are not levels. A level such as 5 passes only while the process is in
    // the real-time class; otherwise it is refused here without asking the system.
    static ThreadStatus setPriorityFor(HANDLE thread, int priority, bool self) {
        using namespace thread_priority;
        if (priority == kBeginBackground || priority == kEndBackground) {
            // Background mode exists for the calling thread only.
            if (!self) {
                return ThreadStatus::failed(ThreadError::kInvalidParameter);
            }
        } else if (!isNamedLevel(priority) && !(inRealtimeClass() && isRealtimeOnlyLevel(priority))) {
            return ThreadStatus::failed(ThreadError::kInvalidParameter);
        }
        return ::SetThreadPriority(thread, priority) ? ThreadStatus::ok() : lastError();
    }

    static ThreadStatus getPriorityFor(HANDLE thread, int& priority) {
        const int p = ::GetThreadPriority(thread);
        // The error value lies outside the range of real priorities, so it cannot be mistaken for
        // one.
        if (p == THREAD_PRIORITY_ERROR_RETURN) {
            return lastError();
        }
        priority = p;
        return ThreadStatus::ok();
    }

    // Group 0 only: a thread placed in another group has no processors there.
    static ThreadStatus getAffinityFor(HANDLE thread, std::uint64_t& mask) {
        GROUP_AFFINITY affinity{};
        if (!::GetThreadGroupAffinity(thread, &affinity)) {
            return lastError();
        }
        mask = affinity.Group == 0 ? static_cast<std::uint64_t>(affinity.Mask) : 0;
        return ThreadStatus::ok();
    }

    static ThreadStatus setAffinityFor(HANDLE thread, std::uint64_t mask) {
        // If the query below fails this stays 0, and every mask is then refused.
        std::uint64_t allowed = 0;
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
            allowed = process;
        }
        // An empty mask or a bit outside the process mask is refused. With allowed 0b1111, mask
        // 0b0110 passes, while 0b10010 leaves 0b10000 after the masking and fails.
        if (mask == 0 || (mask & ~allowed) != 0) {
            return ThreadStatus::failed(ThreadError::kInvalidParameter);
        }
        GROUP_AFFINITY affinity{};
        affinity.Group = 0;
        // On a 32-bit build this narrows, but nothing is lost: the check above has already refused
        // bits beyond the process mask.
        affinity.Mask = static_cast<KAFFINITY>(mask);
        return ::SetThreadGroupAffinity(thread, &affinity, nullptr) ? ThreadStatus::ok() : lastError();
    }
};

}  // namespace

IThreadControl& systemThreadControl() noexcept {
    // Never deleted, so threads and static destructors that run late in shutdown can still use it.
    static SystemThreadControl* const control = new SystemThreadControl();
    return *control;
}

std::uint32_t currentThreadId() noexcept {
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

bool realTimePriorityAllowed() noexcept {
    // Nothing is asked of the system here; a priority that it refuses shows up in the status of
    // the set call.
    return true;
}

}  // namespace platform
