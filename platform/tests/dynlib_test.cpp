/*
 * Exercises loading shared libraries by absolute path and by bare name, looking up their symbols,
 * and finding the module that holds an address. A small probe library, whose path is set at build
 * time, supplies known exported and hidden names. Failures must come back as an empty result with
 * a text that names the culprit or the broken rule. One check needs a different loader
 * environment, so the test program starts itself again as a child and judges it by its exit
 * status.
 */
#include "platform/dynlib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kProbe = QUIRAL_PROBE_LIBRARY;

// Gives the module path test an address that lies inside the test program itself.
int localFunction() {
    return 1;
}

TEST(DynamicLibrary, LoadsByAbsolutePathAndFindsExactExports) {
    const auto loaded = platform::loadLibraryAt(kProbe);
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_TRUE(loaded.error.empty());
    EXPECT_EQ(fs::canonical(loaded.library.path()), fs::canonical(kProbe));

    // Starts out filled to show that a successful lookup clears the text left by an earlier
    // failure.
    std::string error = "stale";
    auto* answer = loaded.library.function<int()>("quiral_probe_answer", &error);
    ASSERT_NE(answer, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(answer(), 42);

    // The same file again gives the same library.
    const auto again = platform::loadLibraryAt(kProbe);
    ASSERT_TRUE(again);
    // The loader keeps one handle for each loaded file, so equal handles show that no second copy
    // was mapped.
    EXPECT_EQ(again.library.nativeHandle(), loaded.library.nativeHandle());
}

TEST(DynamicLibrary, SymbolErrorsAreText) {
    const auto loaded = platform::loadLibraryAt(kProbe);
    ASSERT_TRUE(loaded) << loaded.error;
    struct Case {
        const char* name;
        const char* why;
    };
    // dlsym on a handle also searches the libraries that the module depends on, so it alone would
    // find malloc. The lookup has to check which module the address belongs to.
    const Case cases[] = {
        {"quiral_probe_missing", "not defined anywhere"},
        {"quiral_probe_hidden", "defined but not exported"},
        {"QUIRAL_PROBE_ANSWER", "names are exact"},
        {"quiral_probe_answe", "no prefix match"},
        {"malloc", "exported by a library the module depends on, not by the module"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(loaded.library.symbol(c.name, &error), nullptr) << c.why;
        EXPECT_NE(error.find(c.name), std::string::npos) << c.why << ": " << error;
    }
    std::string error;
    // An object without a library must refuse the lookup itself: glibc takes a null handle as a
    // request to search the whole program.
    EXPECT_EQ(platform::DynamicLibrary().symbol("quiral_probe_answer", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(DynamicLibrary, LoadErrorsAreText) {
    const fs::path missing = fs::temp_directory_path() / "quiral-no-such-library.so";
    // The process number keeps parallel runs from writing and removing each other's file.
    const fs::path notALibrary =
        fs::temp_directory_path() / ("quiral-not-a-library-" + std::to_string(::getpid()));
    {
        FILE* f = std::fopen(notALibrary.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("plain text", f);
        std::fclose(f);
    }
    struct Case {
        std::string path;
        std::string mention;
    };
    const Case cases[] = {
        {missing.string(), missing.string()},
        {notALibrary.string(), notALibrary.string()},
        {"relative/lib.so", "absolute"},
        {"", "absolute"},
    };
    // The checks in this loop are not fatal, so the temporary file is still removed when a case
    // fails.
    for (const auto& c : cases) {
        const auto result = platform::loadLibraryAt(c.path);
        EXPECT_FALSE(result) << c.path;
        EXPECT_FALSE(result.library.valid());
        EXPECT_NE(result.error.find(c.mention), std::string::npos) << c.path << ": " << result.error;
    }
    fs::remove(notALibrary);
}

TEST(DynamicLibrary, LoadsByBareNameAndRefusesPaths) {
    const auto libc = platform::loadLibraryNamed("libc.so.6");
    ASSERT_TRUE(libc) << libc.error;
    EXPECT_NE(libc.library.symbol("malloc"), nullptr);
    // Only a bare name was given, so the path has to be the place where the loader found the file.
    EXPECT_EQ(libc.library.path().front(), '/');

    // A backslash counts as a separator here as well, and an absolute path is refused although the
    // file may exist. Each text must mention "bare", which tells these refusals from a failed
    // search.
    for (const char* name :
         {"", "./libquiralprobe.so", "sub/libc.so.6", "..\\libc.so.6", "/usr/lib/libc.so.6"}) {
        const auto result = platform::loadLibraryNamed(name);
        EXPECT_FALSE(result) << name;
        EXPECT_NE(result.error.find("bare"), std::string::npos) << name << ": " << result.error;
    }
    const auto missing = platform::loadLibraryNamed("libquiral-nowhere.so.9");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error.find("libquiral-nowhere.so.9"), std::string::npos) << missing.error;
}

// Child half of the next test: only active when the parent starts it with the variable set.
TEST(DynamicLibrary, ChildNeverLoadsFromTheCurrentFolder) {
    // A skipped test also ends with exit status 0, so the parent has to pass this variable for its
    // result to mean anything.
    if (std::getenv("QUIRAL_DYNLIB_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of BareNameSearchSkipsTheCurrentFolder";
    }
    const auto result = platform::loadLibraryNamed("libquiralprobe.so");
    EXPECT_FALSE(result) << "loaded " << result.library.path();
}

TEST(DynamicLibrary, BareNameSearchSkipsTheCurrentFolder) {
    // An empty LD_LIBRARY_PATH entry makes the loader search the current folder; the loader reads
    // the variable at start-up, so the check runs in a child process started in a folder that
    // holds a copy of the probe.
    const fs::path folder = fs::temp_directory_path() / ("quiral-dynlib-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The copy bears the exact name the child asks for, so a search of the current folder would
    // find it.
    fs::copy_file(kProbe, folder / "libquiralprobe.so", fs::copy_options::overwrite_existing);

    const std::string self = platform::executablePath();
    ASSERT_FALSE(self.empty());
    std::vector<std::string> env = {"QUIRAL_DYNLIB_CHILD=1", "LD_LIBRARY_PATH=:/nonexistent"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The inherited search path is dropped so that the entry above is the only one. The GTEST_
        // settings go too, because sharding or a report file meant for the parent would also act
        // on the child.
        if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0 && entry.rfind("GTEST_", 0) != 0) {
            env.push_back(entry);
        }
    }
    // These pointers refer into the strings of env, so they are collected only after the last
    // push_back, which could have moved the strings.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=DynamicLibrary.ChildNeverLoadsFromTheCurrentFolder";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change happens in the child alone, so the parent's other tests keep their current
    // folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report through errno.
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The folder can go only after waitpid, since the child runs inside it.
    fs::remove_all(folder);
    // A child killed by a signal has no exit status, so this must hold before the status is read
    // below.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child loaded the library from its current folder";
}

TEST(DynamicLibrary, ModulePathOfAnAddress) {
    const auto loaded = platform::loadLibraryAt(kProbe);
    ASSERT_TRUE(loaded) << loaded.error;
    const void* inProbe = loaded.library.symbol("quiral_probe_answer");
    ASSERT_NE(inProbe, nullptr);

    const auto probePath = platform::modulePathOf(inProbe);
    ASSERT_TRUE(probePath.has_value());
    // Only the expected side is made canonical, so the function itself has to answer with links
    // already resolved.
    EXPECT_EQ(fs::path(*probePath), fs::canonical(kProbe));

    const auto selfPath = platform::modulePathOf(reinterpret_cast<const void*>(&localFunction));
    ASSERT_TRUE(selfPath.has_value());
    EXPECT_EQ(*selfPath, platform::executablePath());
    EXPECT_EQ(fs::path(*selfPath), fs::canonical("/proc/self/exe"));

    int onTheStack = 0;
    // A stack address is valid memory but belongs to no loaded module, so it gets no path, just
    // like null.
    EXPECT_FALSE(platform::modulePathOf(&onTheStack).has_value());
    EXPECT_FALSE(platform::modulePathOf(nullptr).has_value());
}

}  // namespace
