// ctest-labels: concurrency
// Several clients of one watermark processing object send commands at the same time, as the
// host's control threads may: every command runs under the object's settings lock, and each
// client's last state stays its own.
#include "watermark/watermark_processing.h"
#include "watermark/wm_forms.h"

#include "api/parameters.h"
#include "framework/json_clients.h"
#include "platform/testing/start_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace watermark {
namespace {

// Only the shape of the answers is checked while the threads run, because their values depend on
// how the commands interleave. Exact values are compared once all threads have joined.
TEST(JsonClientsConcurrency, ClientsOnSeveralThreadsKeepTheirOwnLastState) {
    api::CParameters parameters;
    CWatermarkProcessing processing(false, parameters, 64);
    constexpr int kClients = 4;
    constexpr int kRounds = 300;
    // Sized before the threads start, so no element moves while a thread holds a reference into
    // the vector.
    std::vector<framework::CJsonClientState<WmState>> clients(kClients);
    // Each thread counts into its own element and the main thread reads after the joins, so plain
    // ints are enough.
    std::vector<int> failures(kClients, 0);
    platform::testing::StartGate start(kClients);

    auto run = [&](int index) {
        auto& client = clients[static_cast<std::size_t>(index)];
        const std::string name = "ch" + std::to_string(index);
        // Odd clients set "on" to true and even ones to false, each under its own channel name, so
        // the live settings keep changing between the requests of any one client.
        const std::string requests[] = {
            R"({"set":{"settings":{"wm":{"on":)" + std::string(index % 2 ? "true" : "false") +
                R"(,"channelname":")" + name + R"("}}}})",
            R"({"change":null})",
            R"({"get":{"settings":null}})",
            R"({"change":{"vu":null}})",
        };
        // The request texts are built before the gate, so the threads' rounds overlap as much as
        // possible.
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            for (const std::string& request : requests) {
                std::int32_t changed = 0;
                char* answer = framework::RunClientJson<WmForms>(processing, processing.State(), client,
                                                                 request.c_str(), &changed);
                if (answer == nullptr || answer[0] != '{' ||
                    std::string(answer).find("ERROR") != std::string::npos) {
                    ++failures[static_cast<std::size_t>(index)];
                }
                // The caller owns the answer, a malloc-style buffer, and has to free it.
                std::free(answer);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back(run, i);
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(failures[static_cast<std::size_t>(i)], 0) << "client " << i;
    // Once up to date, a client's settings are the live ones.
    for (auto& client : clients) {
        char* answer = framework::RunClientJson<WmForms>(processing, processing.State(), client,
                                                         R"({"change":{"settings":null}})", nullptr);
        std::free(answer);
        // Taken only after the command has returned: the command locks the same mutex itself, and
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> guard(processing.SettingsLock());
        EXPECT_EQ(client.last.settings, processing.State().settings);
    }
}

}  // namespace
}  // namespace watermark
