/*
 * Loads a small probe library, the system's kernel32 and a number of names that must fail, and
 * checks what the library layer returns for each. Loading by absolute path and by bare name are
 * separate entries, and each refuses the other's form. Failures are judged by their text, since
 * that is what the caller gets to see. The last test goes the other way, from an address to the
 * module that holds it.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dynlib.h"

namespace {

namespace fs = std::filesystem;

// Serves as an address inside the test program itself; it is never called.
int localFunction() {
    return 1;
}

// The probe lies beside the test program.
std::string probePath() {
    return (fs::path(platform::executablePath()).parent_path() / QUIRAL_PROBE_NAME).string();
}

bool samePath(const std::string& a, const std::string& b) {
    // Asks whether both names lead to the same file on disk, so differences in slashes or letter
    // case do not matter.
    return fs::equivalent(fs::path(a), fs::path(b));
}

TEST(Win32DynamicLibrary, LoadsByAbsolutePathAndFindsExactExports) {
    const std::string probe = probePath();
    const auto loaded = platform::loadLibraryAt(probe);
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_TRUE(loaded.error.empty());
    EXPECT_TRUE(samePath(loaded.library.path(), probe)) << loaded.library.path();

    // Filled beforehand to show that a successful lookup clears the text left by an earlier
    // failure.
    std::string error = "stale";
    auto* answer = loaded.library.function<int()>("quiral_probe_answer", &error);
    ASSERT_NE(answer, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(answer(), 42);

    // The same file again, also written with forward slashes, gives the same library.
    std::string forward = probe;
    for (auto& c : forward) {
        c = c == '\\' ? '/' : c;
    }
    const auto again = platform::loadLibraryAt(forward);
    ASSERT_TRUE(again) << again.error;
    // Equal handles mean that the module was found again under the other spelling and not mapped a
    // second time.
    EXPECT_EQ(again.library.nativeHandle(), loaded.library.nativeHandle());
}

TEST(Win32DynamicLibrary, SymbolErrorsAreText) {
    const auto loaded = platform::loadLibraryAt(probePath());
    ASSERT_TRUE(loaded) << loaded.error;
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"quiral_probe_missing", "not defined anywhere"},
        {"quiral_probe_hidden", "defined but not exported"},
        {"QUIRAL_PROBE_ANSWER", "names are exact"},
        {"quiral_probe_answe", "no prefix match"},
        {"malloc", "exported by a library the module depends on, not by the module"},
        {"", "no name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(loaded.library.symbol(c.name, &error), nullptr) << c.why;
        EXPECT_NE(error.find(std::string("undefined symbol: ") + c.name), std::string::npos)
            << c.why << ": " << error;
    }
    std::string error;
    // An object that holds no library must answer a lookup with null and a reason.
    EXPECT_EQ(platform::DynamicLibrary().symbol("quiral_probe_answer", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(Win32DynamicLibrary, LoadErrorsAreText) {
    const fs::path missing = fs::temp_directory_path() / "quiral-no-such-library.dll";
    const fs::path notALibrary = fs::temp_directory_path() /
                                 ("quiral-not-a-library-" + std::to_string(::GetCurrentProcessId()) + ".dll");
    {
        FILE* f = _wfopen(notALibrary.c_str(), L"w");
        ASSERT_NE(f, nullptr);
        std::fputs("plain text", f);
        // Closed before the load, so that the attempt fails on the file's content and not because
        // the file is still open for writing.
        std::fclose(f);
    }
    struct Case {
        std::string path;
        // Text that the error must contain: the path when a load was tried, or "absolute" when the
        // form of the path was refused.
        std::string mention;
    };
    // "C:lib.dll" depends on the current folder of drive C, and "\\lib.dll" on the current drive,
    // so neither counts as absolute on Windows.
    const Case cases[] = {
        {missing.string(), missing.string()},
        {notALibrary.string(), notALibrary.string()},
        {"relative\\lib.dll", "absolute"},
        {"C:lib.dll", "absolute"},
        {"\\lib.dll", "absolute"},
        {"/lib.dll", "absolute"},
        {"", "absolute"},
    };
    for (const auto& c : cases) {
        const auto result = platform::loadLibraryAt(c.path);
        EXPECT_FALSE(result) << c.path;
        EXPECT_FALSE(result.library.valid());
        EXPECT_NE(result.error.find(c.mention), std::string::npos) << c.path << ": " << result.error;
    }
    fs::remove(notALibrary);
}

TEST(Win32DynamicLibrary, LoadsByBareNameAndRefusesPaths) {
    // This module is present in any Windows process, so the success case needs no file of its own.
    const auto kernel = platform::loadLibraryNamed("kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error;
    EXPECT_NE(kernel.library.symbol("GetCurrentThreadId"), nullptr);
    EXPECT_TRUE(fs::path(kernel.library.path()).is_absolute()) << kernel.library.path();

    // Anything with a separator or a drive letter is refused, even the full path of a library that
    // exists; the message must speak of a bare name.
    for (const char* name : {"", ".\\libquiralprobe.dll", "sub/kernel32.dll", "..\\kernel32.dll",
                             "C:\\windows\\system32\\kernel32.dll", "C:kernel32.dll"}) {
        const auto result = platform::loadLibraryNamed(name);
        EXPECT_FALSE(result) << name;
        EXPECT_NE(result.error.find("bare"), std::string::npos) << name << ": " << result.error;
    }
    const auto missing = platform::loadLibraryNamed("quiral-nowhere.dll");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error.find("quiral-nowhere.dll"), std::string::npos) << missing.error;
}

TEST(Win32DynamicLibrary, BareNameSearchSkipsTheCurrentFolder) {
    // A copy of the probe under another name in the current folder only: the classic search
    // order would find it there first.
    const fs::path folder =
        fs::temp_directory_path() / ("quiral-dynlib-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(folder);
    fs::copy_file(probePath(), folder / "quiralprobe-cwd.dll", fs::copy_options::overwrite_existing);
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process, so it is changed just for the one load.
    fs::current_path(folder);
    const auto result = platform::loadLibraryNamed("quiralprobe-cwd.dll");
    // Restored before the folder is removed, because Windows does not delete a folder that is a
    // process's current one.
    fs::current_path(previous);
    EXPECT_FALSE(result) << "loaded " << result.library.path();
    fs::remove_all(folder);
}

TEST(Win32DynamicLibrary, ModulePathOfAnAddress) {
    const std::string probe = probePath();
    const auto loaded = platform::loadLibraryAt(probe);
    ASSERT_TRUE(loaded) << loaded.error;
    const void* inProbe = loaded.library.symbol("quiral_probe_answer");
    ASSERT_NE(inProbe, nullptr);

    const auto probeModule = platform::modulePathOf(inProbe);
    ASSERT_TRUE(probeModule.has_value());
    EXPECT_TRUE(samePath(*probeModule, probe)) << *probeModule;

    const auto selfPath = platform::modulePathOf(reinterpret_cast<const void*>(&localFunction));
    ASSERT_TRUE(selfPath.has_value());
    // The test program's own path must match to the letter, unlike the probe's, which is compared
    // as a file.
    EXPECT_EQ(*selfPath, platform::executablePath());
    EXPECT_TRUE(fs::path(*selfPath).is_absolute());

    // A stack address is valid memory but lies in no module, so the answer is empty, as it is for
    // null.
    int onTheStack = 0;
    EXPECT_FALSE(platform::modulePathOf(&onTheStack).has_value());
    EXPECT_FALSE(platform::modulePathOf(nullptr).has_value());
}

}  // namespace
