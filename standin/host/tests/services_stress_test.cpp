// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/host_services.h"
#include "api/instance_name.h"
#include "host/host_record.h"
#include "host/services.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;

// One created object as its callbacks see it. Probes outlive the context, so that a callback
// after destroy would still find its probe and count itself.
struct Probe {
    host::CServiceContext* context = nullptr;
    void* handle = nullptr;
    bool destroyInCallback = false;
    // Set once the destroy call has returned. It is atomic because OnCall reads it without taking
    // the mutex.
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    // A counter shared by the probes of a test. It has to be set before the callback can fire, as
    // OnCall uses it without a null check.
    std::atomic<int>* late = nullptr;

    std::mutex mutex;
    std::condition_variable called;

    void OnCall() {
        if (destroyed.load()) {
            late->fetch_add(1);
        }
        {
            // The count changes under the mutex so that WaitForCall cannot miss the notification
            // between testing its condition and going to sleep.
            std::lock_guard lock(mutex);
            calls.fetch_add(1);
        }
        called.notify_all();
        // Limited to the first call, so a timer that fired again would be counted and not
        // destroyed twice.
        if (destroyInCallback && calls.load() == 1) {
            context->TimerDestroy(handle);  // its own timer, from its own callback
            {
                std::lock_guard lock(mutex);
                destroyed.store(true);
            }
            called.notify_all();
        }
    }

    bool WaitForCall() {
        std::unique_lock lock(mutex);
        // Gives up after 20 seconds and returns false, so a lost callback fails the test and does
        // not hang it.
        return called.wait_for(lock, 20s, [&] { return calls.load() > 0; });
    }
};

void ProbeCallback(void* ctx) {
    static_cast<Probe*>(ctx)->OnCall();
}

void ProbeFsCallback(void* ctx, std::int32_t, const char16_t*) {
    static_cast<Probe*>(ctx)->OnCall();
}

void ProbeHttpCallback(void* ctx, std::int32_t, std::int32_t, const char* const*, const char*, std::size_t,
                       const char*) {
    static_cast<Probe*>(ctx)->OnCall();
}

TEST(ServicesStressTest, NoTimerOrEventCallbackAfterDestroy) {
    std::atomic<int> late{0};
    // A deque keeps its elements in place when it grows, which the callbacks need because they
    // hold plain pointers to the probes; a Probe with its mutex could not be moved anyway. Each
    // worker has a deque of its own, so adding needs no lock.
    std::deque<Probe> probes[4];
    {
        host::CServiceContext context;
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < 60; ++i) {
                    Probe& p = probes[w].emplace_back();
                    p.context = &context;
                    p.late = &late;
                    const bool timer = (i % 2) == 0;
                    p.handle = timer ? context.TimerCreate(1, &ProbeCallback, &p)
                                     : context.ManualCreate(&ProbeCallback, &p);
                    ASSERT_NE(p.handle, nullptr);
                    if (timer) {
                        context.TimerStart(p.handle, 1ms);
                    } else {
                        context.ManualTrigger(p.handle);
                    }
                    // Every third round waits, 20 of 60: i = 0, 6, 12 and so on are timers, i = 3,
                    // 9, 15 and so on are events. The other rounds destroy at once, perhaps before
                    // the first call.
                    if ((i % 3) == 0) {
                        ASSERT_TRUE(p.WaitForCall());  // destroy while it fires again
                        if (!timer) {
                            context.ManualTrigger(p.handle);
                        }
                    }
                    if (timer) {
                        context.TimerDestroy(p.handle);
                    } else {
                        context.ManualDestroy(p.handle);
                    }
                    // Marked after the destroy call has returned, so a callback that starts while
                    // destroy is still at work does not count as late.
                    p.destroyed.store(true);
                }
            });
        }
        for (auto& t : workers) {
            t.join();
        }
        EXPECT_EQ(context.LiveObjects(), 0u);
    }
    // Read after the context is gone, so calls made during its destruction are covered too.
    EXPECT_EQ(late.load(), 0);
}

TEST(ServicesStressTest, TimerDestroyedFromItsOwnCallbackStops) {
    std::atomic<int> late{0};
    std::deque<Probe> probes;
    {
        host::CServiceContext context;
        for (int i = 0; i < 50; ++i) {
            Probe& p = probes.emplace_back();
            p.context = &context;
            p.late = &late;
            p.destroyInCallback = true;
            // The handle is stored before the timer starts, because the callback destroys the
            // timer through it.
            p.handle = context.TimerCreate(1, &ProbeCallback, &p);
            context.TimerStart(p.handle, 1ms);
        }
        for (Probe& p : probes) {
            ASSERT_TRUE(p.WaitForCall());
        }
        // Every timer is gone once its first callback has returned; later firings would count.
        for (Probe& p : probes) {
            std::unique_lock lock(p.mutex);
            p.called.wait_for(lock, 20s, [&] { return p.destroyed.load(); });
        }
    }
    EXPECT_EQ(late.load(), 0);
    for (Probe& p : probes) {
        // The interval is 1 ms, so a timer that went on after destroying itself would soon show
        // more than one call.
        EXPECT_EQ(p.calls.load(), 1);
    }
}

TEST(ServicesStressTest, RequestsAreAnsweredExactlyOnceWhileDestroyRaces) {
    HostInfo info = host::MakeHostRecord();
    host::FillServiceEntries(info);
    std::atomic<int> late{0};
    std::deque<Probe> probes;
    {
        host::CServiceContext context;
        for (int round = 0; round < 40; ++round) {
            void* client = info.http_create(&context);
            const std::size_t first = probes.size();
            for (int r = 0; r < 8; ++r) {
                Probe& p = probes.emplace_back();
                p.late = &late;
                info.http_request2(client, "GET", "http://127.0.0.1:1/", nullptr, &ProbeHttpCallback, &p);
            }
            std::vector<std::uint64_t> ids;
            // The context still lists what it knows of other clients, so the ids are picked by
            // handle. They are collected before the thread starts and are not changed while it
            // reads them.
            for (const auto& rec : context.HttpRequests()) {
                if (rec.handle == client) {
                    ids.push_back(rec.id);
                }
            }
            std::thread answerer([&] {
                for (std::uint64_t id : ids) {
                    // Runs against http_destroy below. Each of the 8 requests may be reached by
                    // either side first, and the final check wants one call for each of the 320
                    // probes, so the loser of the race must not call back again.
                    context.AnswerHttp(id, host::HttpAnswer{});
                }
            });
            info.http_destroy(client);
            for (std::size_t i = first; i < probes.size(); ++i) {
                // The answering thread may still be running here, so an answer delivered after
                // destroy has returned would be counted as late.
                probes[i].destroyed.store(true);
            }
            answerer.join();
        }
    }
    EXPECT_EQ(late.load(), 0);
    for (Probe& p : probes) {
        EXPECT_EQ(p.calls.load(), 1);
    }
}

TEST(ServicesStressTest, NoWatchNotificationAfterDestroyWhileFilesChange) {
    const testing_support::TempFolder temp("quiral-stress");
    const std::filesystem::path& folder = temp.path();
    std::atomic<int> late{0};
    std::deque<Probe> probes;
    {
        host::CServiceContext context;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 0; !stop.load(); ++i) {
                // Writes the files f0 to f7 over and over. The unnamed stream closes its file at
                // the end of the statement, so each pass is a complete change.
                std::ofstream(folder / ("f" + std::to_string(i % 8))) << i;
            }
        });
        for (int round = 0; round < 30; ++round) {
            Probe& p = probes.emplace_back();
            p.late = &late;
            p.handle = context.FsWatchCreate(folder, false, &ProbeFsCallback, &p);
            if (p.handle == nullptr) {
                ADD_FAILURE() << "watch refused";
                break;  // the writer still has to be stopped
            }
            // Even rounds prove that notifications do arrive; odd rounds destroy the watch right
            // after creation, while files keep changing.
            if ((round % 2) == 0) {
                EXPECT_TRUE(p.WaitForCall());
            }
            context.FsWatchDestroy(p.handle);
            p.destroyed.store(true);
        }
        // A std::thread destroyed while still joinable ends the program, so the writer is stopped
        // and joined on every path out of the loop.
        stop.store(true);
        writer.join();
    }
    EXPECT_EQ(late.load(), 0);
}

TEST(ServicesStressTest, AdapterTimersAndEventsCreateStartAndDestroy) {
    HostInfo info = host::MakeHostRecord();
    host::FillServiceEntries(info);
    host::CServiceContext context;
    api::CHostServices services(&info, &context, "[stress] ");
    std::atomic<int> wrongName{0};
    std::atomic<int> calls{0};
    auto body = [&] {
        // Compares the instance name seen on the calling thread with the one given to the services
        // above. It runs on several threads at once, hence the atomic counters.
        if (api::ThreadInstanceName() != "[stress] ") {
            wrongName.fetch_add(1);
        }
        calls.fetch_add(1);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 80; ++i) {
                auto timer = services.CreateTimer(body, true);
                auto event = services.CreateManualEvent(body);
                timer->Start(1);
                event->Trigger();
                // Both are destroyed here, whether or not they have fired.
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_EQ(wrongName.load(), 0);
    // The workers created 3 * 80 * 2 = 480 objects, and each was released when its round ended.
    EXPECT_EQ(context.LiveObjects(), 0u);
}

}  // namespace
