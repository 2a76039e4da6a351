// ctest-labels: concurrency
// Thread wrapper: start, join, naming through the platform, and the errors of a wrong join.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "frontend/al_thread.h"
#include "platform/testing/fake_thread_control.h"

namespace {

using AL::Threading::Thread;
using platform::testing::FakeThreadControl;

class ThreadWrapperTest : public testing::Test {
  protected:
    void SetUp() override { previous_ = platform::installThreadControl(&fake_); }
    void TearDown() override { platform::installThreadControl(previous_); }

    FakeThreadControl fake_;
    platform::IThreadControl* previous_ = nullptr;
};

struct Worker {
    void* Run() {
        ranOn = std::this_thread::get_id();
        ++runs;
        return nullptr;
    }
    std::thread::id ranOn;
    int runs = 0;
};

TEST_F(ThreadWrapperTest, StartsAtOnceAndJoinWaitsForTheEnd) {
    Worker worker;
    Thread thread(&Worker::Run, &worker, nullptr);
    EXPECT_TRUE(thread.IsRunning());
    thread.Join();
    EXPECT_FALSE(thread.IsRunning());
    // Join makes the thread's writes visible: no further synchronisation needed.
    EXPECT_EQ(worker.runs, 1);
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    thread.Join();  // nothing left to join
    EXPECT_TRUE(fake_.callsOf(FakeThreadControl::Op::kSetName).empty());
}

// Waits for its release on the thread, after noting the thread's system id.
struct Parked {
    void* Run() {
        std::unique_lock lock(mutex);
        id = platform::currentThreadId();
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return nullptr;
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t id = 0;
    bool released = false;
};

TEST_F(ThreadWrapperTest, SystemIdNamesTheRunningThreadUntilItIsJoined) {
    Parked parked;
    Thread thread(&Parked::Run, &parked);
    {
        std::unique_lock lock(parked.mutex);
        parked.changed.wait(lock, [&] { return parked.id != 0; });
        EXPECT_EQ(thread.SystemId(), parked.id);
        EXPECT_NE(thread.SystemId(), platform::currentThreadId());
        parked.released = true;
        parked.changed.notify_all();
    }
    thread.Join();
    EXPECT_EQ(thread.SystemId(), 0u);
}

TEST_F(ThreadWrapperTest, DestructionJoins) {
    Worker worker;
    { Thread thread(&Worker::Run, &worker); }
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(ThreadWrapperTest, NamedThreadNamesItself) {
    Worker worker;
    Thread thread(&Worker::Run, &worker, "embedding");
    thread.Join();
    const auto calls = fake_.callsOf(FakeThreadControl::Op::kSetName);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "embedding");
    EXPECT_EQ(calls[0].thread, worker.ranOn);
}

TEST_F(ThreadWrapperTest, EmptyNameIsNotSet) {
    Worker worker;
    Thread thread(&Worker::Run, &worker, "");
    thread.Join();
    EXPECT_TRUE(fake_.callsOf(FakeThreadControl::Op::kSetName).empty());
}

// A thread that tries to join itself gets the deadlock error instead of hanging.
struct SelfJoiner {
    void* Run() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return self != nullptr; });
        try {
            self->Join();
        } catch (const std::system_error& e) {
            error = e.code();
        }
        return nullptr;
    }
    std::mutex mutex;
    std::condition_variable ready;
    Thread* self = nullptr;
    std::error_code error;
};

TEST_F(ThreadWrapperTest, JoinFromTheThreadItselfIsADeadlockError) {
    SelfJoiner joiner;
    Thread thread(&SelfJoiner::Run, &joiner);
    {
        std::lock_guard lock(joiner.mutex);
        joiner.self = &thread;
    }
    joiner.ready.notify_one();
    thread.Join();
    EXPECT_EQ(joiner.error, std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace
