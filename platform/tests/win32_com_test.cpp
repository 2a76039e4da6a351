#include <gtest/gtest.h>

#include <objbase.h>

#include <thread>

#include "platform/com.h"

namespace {

// Each case on a thread of its own, so that no apartment is left behind on the test's thread.
template <typename Body>
void OnFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(Win32Com, InitialisationsNestAndEachIsGivenBack) {
    OnFreshThread([] {
        EXPECT_TRUE(platform::comInitialize());
        EXPECT_TRUE(platform::comInitialize()) << "already in the apartment: one more reference";
        platform::comUninitialize();
        // One reference is still held: the thread is still in its single-threaded apartment.
        EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        platform::comUninitialize();
        // Every reference given back: the thread may join another apartment.
        const HRESULT again = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(again, S_OK);
        if (SUCCEEDED(again)) ::CoUninitialize();
    });
}

TEST(Win32Com, ThreadInTheMultithreadedApartmentIsRefusedAndCounted) {
    OnFreshThread([] {
        ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const platform::ComCallCounts before = platform::comCallCounts();
        EXPECT_FALSE(platform::comInitialize()) << "nothing taken, so nothing to give back";
        const platform::ComCallCounts after = platform::comCallCounts();
        EXPECT_EQ(after.initialised - before.initialised, 1u);
        EXPECT_EQ(after.uninitialised, before.uninitialised);
        ::CoUninitialize();
    });
}

}  // namespace
