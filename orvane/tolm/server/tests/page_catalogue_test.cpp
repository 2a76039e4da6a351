// The page data's lists from the catalogue, with the processing library's stand-in and the
// watermark plug-in beside the test program under the file names the build gives them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tolmserver/http_server.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Listed(const std::vector<tolm::web::NamedVersion>& list) {
    Entries entries;
    for (const auto& entry : list)
        entries.emplace_back(entry.Name, entry.Version);
    return entries;
}

TEST(PageCatalogue, ListsTheLibrariesAndPlugInsThatLoad) {
    const tolm::DataProvider page = tolm::MakeDataProvider(tolm::builtInProductInfo(), {}, false);
    EXPECT_EQ(Listed(page.Processes), (Entries{{"VELDOR.NX", "1.0.0-standin"}}));
    EXPECT_EQ(Listed(page.Plugins), (Entries{{"Tresil.NX", "1.2.0"}}));
}

}  // namespace
