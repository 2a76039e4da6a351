// Loading the library that ships beside the plug-in, with real files in a temporary folder.
#include "api/beside_module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_fixture.h"

namespace {

using host::testing::PluginTest;

// The neighbour is a copy of the plug-in itself, which makes it a loadable library on its own
// path. Comparing the loaded path shows that this file was taken and not the copy already loaded.
TEST_F(PluginTest, LibraryBesideThePluginIsLoadedByAbsolutePath) {
    const auto neighbour = copy_.parent_path() / "libneighbour.so";
    std::filesystem::copy_file(copy_, neighbour);
    // Any address inside the plug-in identifies its module; the init entry serves as one.
    const void* inPlugin = reinterpret_cast<const void*>(plugin_.exports().init);
    const platform::LoadResult loaded = api::LoadLibraryBesideModule(inPlugin, "libneighbour.so");
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(std::filesystem::path(loaded.library.path()), neighbour);
}

TEST_F(PluginTest, LibraryNotBesideThePluginComesFromTheSystemSearchOnly) {
    const void* inPlugin = reinterpret_cast<const void*>(plugin_.exports().init);
    const platform::LoadResult system = api::LoadLibraryBesideModule(inPlugin, QUIRAL_SYSTEM_LIBRARY_NAME);
    EXPECT_TRUE(system) << system.error;

    // A file in the current folder is never taken.
    const auto previous = std::filesystem::current_path();
    const auto elsewhere = copy_.parent_path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // A valid library is used here, so the refusal comes from the search rule and not from a
    // broken file.
    std::filesystem::copy_file(copy_, elsewhere / "libonly-here.so");
    std::filesystem::current_path(elsewhere);
    // EXPECT rather than ASSERT, so that a failure still reaches the line restoring the
    // process-wide current folder.
    EXPECT_FALSE(api::LoadLibraryBesideModule(inPlugin, "libonly-here.so"));
    std::filesystem::current_path(previous);

    // Only plain file names are acceptable: the empty name and names with either kind of slash are
    // to be refused.
    for (const char* name : {"", "./libneighbour.so", "sub/libneighbour.so", "..\\libneighbour.so"})
        EXPECT_FALSE(api::LoadLibraryBesideModule(inPlugin, name)) << name;
}

}  // namespace
