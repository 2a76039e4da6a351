// ctest-labels: concurrency
#include "frontend/build_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(BuildInfo, RegistryEntries) {
    EXPECT_EQ(GetBuildInfo("PRODUCT_VERSION"), "9.0.0");
    EXPECT_EQ(GetBuildInfo("WM_BUILD_REVISION"), "45695058");
    EXPECT_EQ(GetProductVersionInfo() + "." + GetBuildRevisionInfo(), "9.0.0.45695058");
}

TEST(BuildInfo, UnknownKeyGivesEmptyTextEveryTime) {
    const std::string& first = GetBuildInfo("NO_SUCH_KEY");
    EXPECT_EQ(first, "");
    // Compares addresses, so both lookups of an unknown key must yield the same string object, not
    // merely equal text.
    EXPECT_EQ(&GetBuildInfo("NO_SUCH_KEY"), &first);
    EXPECT_EQ(GetBuildInfo("NO_SUCH_KEY"), "");
    EXPECT_EQ(GetBuildInfo("PRODUCT_VERSION"), "9.0.0");
}

TEST(BuildInfo, VersionTextIsFormedOnce) {
    EXPECT_STREQ(GetVersionText(), "9.0.0.45695058");
    // On const char* this macro compares pointers, while the check before it compares characters:
    // a second call must hand back the same buffer.
    EXPECT_EQ(GetVersionText(), GetVersionText());
}

TEST(BuildInfo, ConcurrentLookupsAndInserts) {
    std::vector<std::thread> threads;
    std::vector<std::string> versions(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &versions] {
            for (int i = 0; i < 200; ++i)
                GetBuildInfo("KEY_" + std::to_string(t) + "_" + std::to_string(i));
            // Each thread writes its own element of a vector sized beforehand, so these writes
            // need no lock.
            versions[static_cast<std::size_t>(t)] = GetVersionText();
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (const std::string& v : versions)
        EXPECT_EQ(v, "9.0.0.45695058");
    // Thread 3 already asked for this key, one of 1600 distinct ones.
    EXPECT_EQ(GetBuildInfo("KEY_3_150"), "");
}
