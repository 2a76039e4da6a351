// The catalogue with none of its files beside the test program.
#include <gtest/gtest.h>

#include "main_log_capture.h"
#include "parameters/catalogue.h"

namespace parameters {
namespace {

// An empty list is no error, and the next request tries every row again.
TEST(CatalogueWithoutFiles, EmptyListsAreTriedAgain) {
    auto log = testing_support::MainLogCapture::Install();
    for (int request = 0; request < 2; ++request) {
        EXPECT_TRUE(GetProcessList().empty());
        EXPECT_TRUE(GetPluginList().empty());
        const std::vector<testing_support::LogLine> lines = log->Take();
        ASSERT_EQ(lines.size(), 9u) << request;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].text.rfind(i < 5 ? "Can not load process " : "Can not load plugin ", 0), 0u)
                << lines[i];
    }
}

}  // namespace
}  // namespace parameters
