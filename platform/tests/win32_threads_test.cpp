/*
 * Runs the system's thread control against real threads and reads each change back. Priority,
 * affinity and name belong to a thread and would leak into later tests, so changes to the calling
 * thread are made on a short-lived thread, and changes by id on a parked one. The failure cases
 * also check that a refused value leaves the earlier setting in place.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace {

using platform::ThreadError;
namespace prio = platform::thread_priority;

platform::IThreadControl& control() {
    return platform::systemThreadControl();
}

// Runs `body` on a fresh thread, so that what it changes ends with that thread.
void onFreshThread(const std::function<void()>& body) {
    // The join makes the call synchronous, so the body may use the caller's locals by reference. A
    // failed ASSERT inside the body ends the body and not the test.
    std::thread t(body);
    t.join();
}

// A thread that tells its id and waits until released, for the operations on another thread.
class ParkedThread {
  public:
    ParkedThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              id_ = platform::currentThreadId();
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
          }) {
        // Waits until the thread has stored its id, so a finished constructor means a usable id.
        // Zero can mark "not yet" because no thread has that id.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~ParkedThread() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so that the thread cannot miss it between testing the flag and
            // going to sleep. Without it the join below would wait forever.
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Needs no lock: the id is written once, before the constructor returns.
    std::uint32_t id() const { return id_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t id_ = 0;
    bool released_ = false;
    // Declared last, so that the mutex, the condition and both values exist before the thread
    // starts to use them.
    std::thread thread_;
};

// An id that no thread has: thread ids are multiples of four.
constexpr std::uint32_t kNoThread = 0xFFFFFFEEu;

TEST(Win32ThreadControl, NamedLevelsAreSetAndReadBack) {
    // Time-critical among them: the real-time query answers yes here.
    EXPECT_TRUE(platform::realTimePriorityAllowed());
    for (int p : {prio::kIdle, prio::kLowest, prio::kBelowNormal, prio::kNormal, prio::kAboveNormal,
                  prio::kHighest, prio::kTimeCritical}) {
        onFreshThread([&] {
            ASSERT_TRUE(control().setPriority(p)) << p;
            // 99 is none of the levels, so a read that succeeds without storing a value is
            // noticed.
            int read = 99;
            ASSERT_TRUE(control().getPriority(read));
            EXPECT_EQ(read, p);
        });
    }
}

TEST(Win32ThreadControl, RefusesValuesOutsideTheScaleOfTheProcessClass) {
    platform::PriorityClass cls{};
    ASSERT_TRUE(control().getProcessPriorityClass(cls));
    // The real-time class accepts further values, among them -7, -3 and 3, which the list below
    // expects to be refused.
    ASSERT_NE(cls, platform::PriorityClass::kRealtime)
        << "tests expect a process outside the real-time class";
    onFreshThread([&] {
        ASSERT_TRUE(control().setPriority(prio::kAboveNormal));
        for (int p : {-7, -3, 3, 7, -8, 8, 14, 16, -16, 0x30000}) {
            EXPECT_EQ(control().setPriority(p).error, ThreadError::kInvalidParameter) << p;
        }
        int read = 99;
        ASSERT_TRUE(control().getPriority(read));
        EXPECT_EQ(read, prio::kAboveNormal) << "a refused value leaves the thread unchanged";
    });
}

TEST(Win32ThreadControl, ActsOnAnotherThreadOfTheProcess) {
    ParkedThread other;
    ASSERT_TRUE(control().setPriorityOf(other.id(), prio::kBelowNormal));
    int read = 99;
    ASSERT_TRUE(control().getPriorityOf(other.id(), read));
    EXPECT_EQ(read, prio::kBelowNormal);
    ASSERT_TRUE(control().getPriority(read));
    // Relies on the test's own thread still having normal priority, one more reason why other
    // tests change fresh threads.
    EXPECT_EQ(read, prio::kNormal) << "the caller is unchanged";

    // Background mode exists for the calling thread only.
    EXPECT_EQ(control().setPriorityOf(other.id(), prio::kBeginBackground).error,
              ThreadError::kInvalidParameter);
    EXPECT_EQ(control().setPriorityOf(other.id(), prio::kEndBackground).error,
              ThreadError::kInvalidParameter);

    std::uint64_t process = 0;
    ASSERT_TRUE(control().getProcessAffinity(process));
    // Keeps the lowest set bit: for 1100 in binary, the complement plus one ends in 0100, and the
    // AND leaves 0100. The result is one processor that the process may use.
    const std::uint64_t lowest = process & (~process + 1);
    ASSERT_TRUE(control().setAffinityOf(other.id(), lowest));
    std::uint64_t mask = 0;
    ASSERT_TRUE(control().getAffinityOf(other.id(), mask));
    EXPECT_EQ(mask, lowest);
}

TEST(Win32ThreadControl, IdsOfNoThreadAreInvalidHandles) {
    // The process's own id is a valid id of the wrong kind: Windows draws both kinds from one set
    // of numbers, so no thread has it meanwhile.
    for (std::uint32_t id : {0u, kNoThread, static_cast<std::uint32_t>(::GetCurrentProcessId())}) {
        int priority = 0;
        std::uint64_t mask = 0;
        EXPECT_EQ(control().setPriorityOf(id, prio::kNormal).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control().getPriorityOf(id, priority).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control().getAffinityOf(id, mask).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control().setAffinityOf(id, 1).error, ThreadError::kInvalidHandle) << id;
    }
}

TEST(Win32ThreadControl, AffinityStaysWithinTheProcessSet) {
    std::uint64_t process = 0;
    ASSERT_TRUE(control().getProcessAffinity(process));
    ASSERT_NE(process, 0u);
    const std::uint64_t lowest = process & (~process + 1);
    onFreshThread([&] {
        ASSERT_TRUE(control().setAffinity(lowest));
        std::uint64_t mask = 0;
        ASSERT_TRUE(control().getAffinity(mask));
        EXPECT_EQ(mask, lowest);

        std::vector<std::uint64_t> refused = {0};
        // With all 64 bits set there is no processor outside the set, and the empty mask is the
        // sole case left.
        if (process != ~std::uint64_t{0}) {
            // Finds the lowest clear bit: 0111 plus one is 1000, which the complement also
            // contains.
            const std::uint64_t outside = ~process & (process + 1);  // the lowest processor outside the set
            // Mixes an allowed processor with a forbidden one, so that a mask which is merely
            // trimmed to the allowed part would be caught.
            refused.push_back(lowest | outside);
        }
        for (std::uint64_t bad : refused) {
            EXPECT_EQ(control().setAffinity(bad).error, ThreadError::kInvalidParameter) << bad;
            ASSERT_TRUE(control().getAffinity(mask));
            EXPECT_EQ(mask, lowest) << "a refused mask leaves the thread unchanged";
        }
    });
}

TEST(Win32ThreadControl, NamesReachTheSystemWhole) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, because a direct import would keep the program from starting on a
    // system without this function.
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) {
        GTEST_SKIP() << "this system keeps no thread descriptions";
    }
    struct Case {
        const char* utf8;
        const wchar_t* expected;
    };
    // The third literal is split after \x9F because a hex escape takes in all hex digits that
    // follow, and the "e" is one.
    const Case cases[] = {
        {"audio", L"audio"},
        {"embedding worker thread 12", L"embedding worker thread 12"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         L"Gr\u00FC\u00DFe \u20AC"},
    };
    for (const auto& c : cases) {
        onFreshThread([&] {
            ASSERT_TRUE(control().setName(c.utf8)) << c.utf8;
            // The system allocates this text, so it is compared through a copy and then released
            // with LocalFree.
            PWSTR text = nullptr;
            ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &text)));
            EXPECT_EQ(std::wstring(text), std::wstring(c.expected));
            ::LocalFree(text);
        });
    }
}

TEST(Win32ThreadControl, ThreadIdsAreTheSystemsOwn) {
    EXPECT_EQ(platform::currentThreadId(), ::GetCurrentThreadId());
    std::uint32_t other = 0;
    onFreshThread([&] { other = platform::currentThreadId(); });
    EXPECT_NE(other, 0u);
    // The other thread has ended and its id may be used again, but the caller still runs, so the
    // two can never be equal.
    EXPECT_NE(other, platform::currentThreadId());
}

}  // namespace
