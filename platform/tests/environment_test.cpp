// ctest-labels: concurrency
#include "platform/elevation.h"
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/testing/start_gate.h"

namespace {

TEST(Environment, SetReadAndRemove) {
    const std::string name = "QUIRAL_ENVIRONMENT_TEST";
    // The two escaped bytes are one UTF-8 character, so the value must survive whatever conversion
    // the system's own calls need.
    ASSERT_TRUE(platform::setEnvironment(name, std::string("v\xC3\xA4lue")));
    EXPECT_EQ(platform::getEnvironment(name), std::optional<std::string>("v\xC3\xA4lue"));
    // An empty optional removes the variable, after which reading gives no value, as opposed to an
    // empty string.
    ASSERT_TRUE(platform::setEnvironment(name, std::nullopt));
    EXPECT_EQ(platform::getEnvironment(name), std::nullopt);
}

TEST(Environment, RefusesNamesTheSystemCannotHold) {
    EXPECT_FALSE(platform::setEnvironment("", std::string("x")));
    // The equals sign separates name from value in the environment, so a name holding one could
    // not be found again.
    EXPECT_FALSE(platform::setEnvironment("A=B", std::string("x")));
}

TEST(Environment, ConcurrentWritersAndReadersSeeWholeValues) {
    const std::string name = "QUIRAL_ENVIRONMENT_RACE";
    // The values differ in both length and letter, so a mix of the two matches neither.
    const std::string a(200, 'a'), b(300, 'b');
    // The count covers the two writers and two readers started below and has to change with them.
    platform::testing::StartGate gate(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            gate.arrive_and_wait();
            for (int i = 0; i < 2000; ++i)
                platform::setEnvironment(name, t == 0 ? a : b);
        });
    bool torn = false;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            gate.arrive_and_wait();
            for (int i = 0; i < 2000; ++i)
                if (auto v = platform::getEnvironment(name); v && *v != a && *v != b) torn = true;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
    platform::setEnvironment(name, std::nullopt);
}

TEST(Elevation, SettingOverridesTheSystemsAnswer) {
    // This is empty when the variable was not set, and handing it back at the end then removes the
    // variable again.
    const auto saved = platform::getEnvironment("QUIRAL_ELEVATED");
    // The real answer is unknown here, but one of the two settings must contradict it, so ignoring
    // the setting fails in either case.
    platform::setEnvironment("QUIRAL_ELEVATED", std::string("0"));
    EXPECT_FALSE(platform::isElevated());
    platform::setEnvironment("QUIRAL_ELEVATED", std::string("1"));
    EXPECT_TRUE(platform::isElevated());
    platform::setEnvironment("QUIRAL_ELEVATED", saved);
}

}  // namespace
