// The Linux form of "others can read this file": either the group or the others read bit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

TEST(FileModes, GroupOrOthersReadBitLetsOthersRead) {
    // The process id in the folder name keeps two runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("platform_file_modes_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "key.json";
    std::ofstream(file) << "{}";
    struct Case {
        fs::perms perms;
        bool others;
    };
    // The last row is mode 0721: the group may write and others may execute, yet the answer is
    // false, because neither read bit is set.
    const Case cases[] = {{fs::perms::owner_read | fs::perms::owner_write, false},
                          {fs::perms::owner_read, false},
                          {fs::perms::owner_read | fs::perms::group_read, true},
                          {fs::perms::owner_read | fs::perms::others_read, true},
                          {fs::perms::owner_all | fs::perms::group_write | fs::perms::others_exec, false}};
    for (const Case& c : cases) {
        fs::permissions(file, c.perms);
        // Comparing with an optional makes a query that gives no answer fail even where false is
        // expected. The mode is printed in decimal, so 0440 shows as 288.
        EXPECT_EQ(platform::othersCanRead(file.c_str()), std::optional<bool>(c.others)) << int(c.perms);
    }
    // The table left the file at 0721, so this call must drop bits as well as add them to end at
    // exactly 0644.
    ASSERT_TRUE(platform::setReadableByOthers(file.c_str(), true));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
