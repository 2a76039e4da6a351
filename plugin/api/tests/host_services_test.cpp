/*
 * Runs CHostServices and the timers and manual events it creates against the fake host, in both
 * directions. Going out, a method call must arrive at the matching HostInfo entry with its handle,
 * values and user pointer. Coming in, a test plays the host by passing the stored context to
 * timer_cb or manual_cb, which run the function under the instance name, catch what it throws and
 * restore the thread's name. Since that context is the timer or event itself, it has to be alive
 * when the callback runs.
 */
#include "api/host_services.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api/instance_name.h"
#include "host_services_fake_host.h"

namespace {

using fakehost::Host;

class HostServicesTest : public fakehost::HostTest {};

TEST_F(HostServicesTest, TimerIsCreatedWithUserFlagCallbackAndItself) {
    struct Case {
        bool flag;
        std::intptr_t expected;
    };
    for (const Case& c : std::vector<Case>{{true, 1}, {false, 0}}) {
        // Declared first so that it goes last: the timer's destructor still calls into it.
        Host h;
        api::CHostServices services(&h.info, &h, "[a] ");
        auto timer = services.CreateTimer([] {}, c.flag);
        const fakehost::Call* create = h.Last("timer_create");
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create->handle, &h);
        EXPECT_EQ(create->values.at(0), c.expected);
        const fakehost::Object& object = Host::Obj(timer->Handle());
        EXPECT_EQ(object.timer, &api::timer_cb);
        EXPECT_EQ(object.ctx, timer.get());
    }
}

TEST_F(HostServicesTest, TimerOperationsForwardToTheHost) {
    api::CHostServices services(&host.info, &host, "[a] ");
    auto timer = services.CreateTimer([] {}, true);
    void* handle = timer->Handle();

    timer->Start(10);
    const fakehost::Call* start = host.Last("timer_start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->handle, handle);
    EXPECT_EQ(start->values.at(0), 10);

    struct Case {
        std::int32_t hostAnswer;
        bool expected;
    };
    // Aux1 turns the host's number into a bool by testing for nonzero, so -3 counts as true as
    // well.
    for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {-3, true}}) {
        host.auxAnswer = c.hostAnswer;
        EXPECT_EQ(timer->Aux1(77), c.expected) << c.hostAnswer;
        EXPECT_EQ(host.Last("timer_aux1")->values.at(0), 77);
    }
    timer->Aux2(5);
    EXPECT_EQ(host.Last("timer_aux2")->values.at(0), 5);

    timer.reset();
    ASSERT_EQ(host.Count("timer_destroy"), 1);
    EXPECT_EQ(host.Last("timer_destroy")->handle, handle);
}

// A null handle from the host still yields a timer or event object. Its destructor has to skip the
// destroy entry, which would otherwise be handed the null handle.
TEST_F(HostServicesTest, NullHandlesAreKeptAndNotDestroyed) {
    host.answerNullHandles = true;
    api::CHostServices services(&host.info, &host, "[a] ");
    auto timer = services.CreateTimer([] {}, true);
    auto event = services.CreateManualEvent([] {});
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(timer->Handle(), nullptr);
    timer.reset();
    event.reset();
    EXPECT_EQ(host.Count("timer_destroy"), 0);
    EXPECT_EQ(host.Count("manual_destroy"), 0);
}

TEST_F(HostServicesTest, CallbacksRunUnderTheInstanceNameAndRestoreTheThreadsName) {
    api::CHostServices first(&host.info, &host, "[one] ");
    api::CHostServices second(&host.info, &host, "[two] ");
    std::vector<std::string> seen;
    auto record = [&] { seen.emplace_back(api::ThreadInstanceName()); };
    auto timer1 = first.CreateTimer(record, true);
    auto timer2 = second.CreateTimer(record, true);
    auto event2 = second.CreateManualEvent(record);

    // All callbacks run on this one thread, so the names of two instances have to alternate
    // without leaking: each call sets its own and puts "[host] " back.
    api::SetThreadInstanceName("[host] ");
    api::timer_cb(Host::Obj(timer1->Handle()).ctx);
    EXPECT_EQ(api::ThreadInstanceName(), "[host] ");
    api::timer_cb(Host::Obj(timer2->Handle()).ctx);
    api::manual_cb(Host::Obj(event2->Handle()).ctx);
    api::timer_cb(Host::Obj(timer1->Handle()).ctx);

    EXPECT_EQ(seen, (std::vector<std::string>{"[one] ", "[two] ", "[two] ", "[one] "}));
    EXPECT_EQ(api::ThreadInstanceName(), "[host] ");
}

TEST_F(HostServicesTest, ThrowingTimerFunctionIsLoggedUnderThePreviousContextAndKeepsFiring) {
    api::CHostServices services(&host.info, &host, "[inst] ");
    int calls = 0;
    auto timer = services.CreateTimer(
        [&] {
            ++calls;
            throw std::runtime_error("disk on fire");
        },
        true);
    api::SetThreadInstanceName("[host] ");
    void* ctx = Host::Obj(timer->Handle()).ctx;

    // The exception must not leave timer_cb, as its caller is the host. It is logged after the
    // instance name has been taken off the thread again, which is why the record carries "[host] "
    // and not "[inst] ".
    api::timer_cb(ctx);
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].severity, logcore::kError);
    EXPECT_EQ(log->records[0].message, "timer_cb: unexpected exception: disk on fire");
    EXPECT_EQ(log->records[0].context, "[host] ");
    EXPECT_EQ(api::ThreadInstanceName(), "[host] ");

    // One failure does not disable the timer: the function runs again and is logged again.
    api::timer_cb(ctx);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log->records.size(), 2u);
}

TEST_F(HostServicesTest, UnknownExceptionOfAManualEventIsLogged) {
    api::CHostServices services(&host.info, &host, "[inst] ");
    // An int has no what(), so the logged text names no cause.
    auto event = services.CreateManualEvent([] { throw 42; });
    api::manual_cb(Host::Obj(event->Handle()).ctx);
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].message, "manual_cb: unexpected unknown exception");
}

TEST_F(HostServicesTest, GuardLogsOnlyWhenTheMainLoggerAdmitsErrors) {
    // Takes the place of the fixture's capture, and its limit kFatal admits no kError record. The
    // exception is still swallowed; it just leaves no trace.
    auto quiet = fakehost::CaptureMainLog(logcore::kFatal);
    api::CHostServices services(&host.info, &host, "[inst] ");
    auto timer = services.CreateTimer([] { throw std::runtime_error("x"); }, true);
    api::timer_cb(Host::Obj(timer->Handle()).ctx);
    EXPECT_TRUE(quiet->records.empty());
}

// Calling an empty std::function would throw, and the guard would log that, so the empty log shows
// that the call is skipped.
TEST_F(HostServicesTest, EmptyFunctionsDoNothing) {
    api::CHostServices services(&host.info, &host, "[inst] ");
    auto timer = services.CreateTimer(nullptr, true);
    auto event = services.CreateManualEvent(nullptr);
    api::timer_cb(Host::Obj(timer->Handle()).ctx);
    api::manual_cb(Host::Obj(event->Handle()).ctx);
    EXPECT_TRUE(log->records.empty());
}

TEST_F(HostServicesTest, ManualEventForwardsToTheHost) {
    api::CHostServices services(&host.info, &host, "[inst] ");
    auto event = services.CreateManualEvent([] {});
    void* handle = event->Handle();
    EXPECT_EQ(host.Last("manual_create")->handle, &host);
    EXPECT_EQ(Host::Obj(handle).manual, &api::manual_cb);
    EXPECT_EQ(Host::Obj(handle).ctx, event.get());

    event->Trigger();
    EXPECT_EQ(host.Last("manual_trigger")->handle, handle);
    host.auxAnswer = 1;
    EXPECT_TRUE(event->Aux1(9));
    EXPECT_EQ(host.Last("manual_aux1")->values.at(0), 9);
    event.reset();
    EXPECT_EQ(host.Last("manual_destroy")->handle, handle);
}

TEST_F(HostServicesTest, ServiceCallsPassTheUserContextAndTheAnswer) {
    api::CHostServices services(&host.info, &host, "[inst] ");
    host.serviceAnswer = 1234;
    // Distinct arguments reveal a swap, and the -1 further down has to come back unchanged like
    // any other answer.
    EXPECT_EQ(services.ServiceCall1(1, 2, 3), 1234);
    EXPECT_EQ(host.Last("service_call1")->handle, &host);
    EXPECT_EQ(host.Last("service_call1")->values, (std::vector<std::intptr_t>{1, 2, 3}));
    host.serviceAnswer = -1;
    EXPECT_EQ(services.ServiceCall2(4, 5, 6), -1);
    EXPECT_EQ(host.Last("service_call2")->values, (std::vector<std::intptr_t>{4, 5, 6}));
}

TEST_F(HostServicesTest, NamesLongerThanTheContextAreCut) {
    const std::string longName(200, 'n');
    api::CHostServices services(&host.info, &host, longName);
    std::string seen;
    // Copied inside the callback, since the name is in force only while it runs. Of the 200
    // characters, 127 remain.
    auto timer = services.CreateTimer([&] { seen = std::string(api::ThreadInstanceName()); }, true);
    api::timer_cb(Host::Obj(timer->Handle()).ctx);
    EXPECT_EQ(seen, longName.substr(0, 127));
}

}  // namespace
