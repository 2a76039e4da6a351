/*
 * Checks the per-thread instance name and the guard that turns an exception into a fixed result
 * plus an error record. The name tests run in fresh threads, so each starts with an empty name and
 * leaves the test runner's own thread alone. The guard tests connect LogCapture first, run
 * GuardedEntry on lambdas that mostly throw, then compare what Take returns, in order and text.
 */
#include "api/entry_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "api/instance_name.h"
#include "log_capture.h"

namespace {

using api::testing::Captured;
using api::testing::LogCapture;

TEST(InstanceName, SetSaveAndCut) {
    std::thread([] {
        EXPECT_EQ(api::ThreadInstanceName(), "") << "a new thread starts with the empty context";
        EXPECT_TRUE(api::SetThreadInstanceName("[rx] "));
        EXPECT_FALSE(api::SetThreadInstanceName("[rx] ")) << "the same text changes nothing";
        char saved[api::kInstanceNameSize];
        api::SaveThreadInstanceName(saved);
        EXPECT_STREQ(saved, "[rx] ");

        const std::string longName(200, 'n');
        EXPECT_TRUE(api::SetThreadInstanceName(longName.c_str()));
        // Of the 200 characters the first 127 are kept and the other 73 are dropped; the call
        // still reports a change.
        EXPECT_EQ(api::ThreadInstanceName(), longName.substr(0, 127));
        // The stored text is cut, so a long name never equals it: setting it again copies again.
        EXPECT_TRUE(api::SetThreadInstanceName(longName.c_str()));
        EXPECT_EQ(api::ThreadInstanceName(), longName.substr(0, 127));
        EXPECT_TRUE(api::SetThreadInstanceName(""));
        EXPECT_EQ(api::ThreadInstanceName(), "");
    }).join();
}

TEST(InstanceName, ScopeRestoresOnlyWhatItChanged) {
    std::thread([] {
        api::SetThreadInstanceName("[outer] ");
        {
            // The scope asks for the name already in place, so it has nothing to put back, and
            // "[moved] " set inside it survives the closing brace.
            api::ScopedInstanceName same("[outer] ");
            EXPECT_FALSE(same.changed());
            api::SetThreadInstanceName("[moved] ");
        }
        EXPECT_EQ(api::ThreadInstanceName(), "[moved] ") << "an unchanged scope restores nothing";
        api::SetThreadInstanceName("[outer] ");
        {
            api::ScopedInstanceName inner("[inner] ");
            EXPECT_TRUE(inner.changed());
            EXPECT_EQ(api::ThreadInstanceName(), "[inner] ");
            {
                // Scopes nest like a stack: this one puts back "[inner] " at its brace, then the
                // outer one puts back "[outer] ".
                api::ScopedInstanceName nested("[nested] ");
                EXPECT_EQ(api::ThreadInstanceName(), "[nested] ");
            }
            EXPECT_EQ(api::ThreadInstanceName(), "[inner] ");
        }
        EXPECT_EQ(api::ThreadInstanceName(), "[outer] ");
    }).join();
}

// It has no std::exception base and so no what() text, which forces the guard into its handler for
// unknown exceptions.
struct NotAStandardException {};

TEST(EntryGuard, ExceptionsBecomeTheNeutralResultWithTheirText) {
    LogCapture::Connect(4);
    EXPECT_EQ(api::GuardedEntry("GetEstimatedDelay", api::kMainLogger, 0,
                                []() -> int { throw std::runtime_error("boom"); }),
              0);
    EXPECT_EQ(api::GuardedEntry("TerminateInstance", api::kMainLogger, -1,
                                []() -> int { throw NotAStandardException{}; }),
              -1);
    EXPECT_EQ(api::GuardedEntry("NewClient", api::kMainLogger, static_cast<void*>(nullptr),
                                []() -> void* { throw std::bad_alloc(); }),
              nullptr);
    api::GuardedEntry("DeleteInstance", api::kMainLogger, [] { throw std::logic_error("broken"); });
    // A body that returns normally passes its own 7 through instead of the fallback 0 and adds no
    // record, so five calls leave four records.
    EXPECT_EQ(api::GuardedEntry("LoadState", api::kMainLogger, 0, [] { return 7; }), 7);
    EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{
                                      {2, "GetEstimatedDelay: unexpected exception: boom"},
                                      {2, "TerminateInstance: unexpected unknown exception"},
                                      {2, "NewClient: unexpected exception: std::bad_alloc"},
                                      {2, "DeleteInstance: unexpected exception: broken"},
                                  }));
}

TEST(EntryGuard, ExceptionRecordCarriesTheCallersContext) {
    LogCapture::Connect(4);
    std::thread([] {
        api::SetThreadInstanceName("[outer] ");
        // Unwinding destroys the scoped name before the guard handles the exception, so "inside"
        // carries "[inst] " while the guard's own record carries "[outer] ".
        api::GuardedEntry("SaveState", api::kMainLogger, 0, []() -> int {
            api::ScopedInstanceName context("[inst] ");
            api::Log(api::kMainLogger, logcore::kError, "inside");
            throw std::runtime_error("failed");
        });
        EXPECT_EQ(api::ThreadInstanceName(), "[outer] ");
    }).join();
    EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{
                                      {2, "[inst] inside"},
                                      {2, "[outer] SaveState: unexpected exception: failed"},
                                  }));
}

TEST(EntryGuard, NothingIsLoggedBelowError) {
    // Error records have severity 2, so a maximum of 1 drops them; the fallback result must come
    // back all the same.
    LogCapture::Connect(1);
    EXPECT_EQ(
        api::GuardedEntry("SaveState", api::kMainLogger, 0, []() -> int { throw std::runtime_error("x"); }),
        0);
    EXPECT_TRUE(LogCapture::Take().empty());
    LogCapture::Connect(4);
}

}  // namespace
