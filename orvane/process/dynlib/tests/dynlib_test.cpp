/*
 * Checks the error texts on their own, then real loads and lookups against a probe library whose
 * path the build supplies. The library tests go through Load, GetSymbol, MustSymbol and Close in
 * that order and watch the handle and the stored path separately, since a failed load or a Close
 * changes one without the other. Where the system's wording varies, the expected text is built
 * with wrapSysError and SystemErrorText or only searched for the parts that must be there.
 */
#include "dynlib/dynlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dynlib.h"
#include "platform/utf8_path.h"
#include "platform/wine.h"

namespace {

using dynlib::Error;
using dynlib::ErrorKind;

TEST(DynlibErrors, SystemErrorsWrapInThreeForms) {
    struct Case {
        const char* name;
        const char* systemText;
        const char* text;
    };
    // The rows follow the branches of wrapSysError: no system text, a text without the name, and a
    // text with it. The last row has the name in the middle of the text, which shows that the
    // search covers the whole text and not just its start.
    const Case cases[] = {
        {"lib.so", "", "can not load dynamic library: lib.so"},
        {"lib.so", "Access is denied.", "can not load dynamic library: lib.so: Access is denied."},
        {"lib.so", "lib.so: cannot open shared object file",
         "can not load dynamic library: lib.so: cannot open shared object file"},
        {"/x/lib.so", "cannot load /x/lib.so: gone",
         "can not load dynamic library: cannot load /x/lib.so: gone"},
    };
    for (const auto& c : cases) {
        const Error e = dynlib::wrapSysError(Error::of(ErrorKind::kLoad), c.name, c.systemText);
        EXPECT_EQ(e.text(), c.text);
        EXPECT_TRUE(e.is(ErrorKind::kLoad));
    }
    // The same joining with the other kind: "symbol not found" and "Fn" with an empty system text
    // give "symbol not found: Fn". The outer context then goes in front and the kind stays
    // kSymbol, so callers can test the kind however often an error was wrapped.
    const Error symbol = dynlib::wrapSysError(Error::of(ErrorKind::kSymbol), "Fn", "");
    EXPECT_EQ(symbol.text(), "symbol not found: Fn");
    const Error outer = symbol.wrappedIn("binding plug-in");
    EXPECT_EQ(outer.text(), "binding plug-in: symbol not found: Fn");
    EXPECT_TRUE(outer.is(ErrorKind::kSymbol));
    EXPECT_FALSE(Error());
    EXPECT_TRUE(outer);
}

TEST(DynlibErrors, SystemErrorTextWithoutLineBreaksOrAsANumber) {
    const std::string denied = dynlib::SystemErrorText(5);
    if (platform::runsUnderWine()) {
        std::printf("Wine words its messages its own way: only the line break is checked for error 5\n");
        EXPECT_FALSE(denied.empty());
        EXPECT_TRUE(denied.find_first_of("\r\n") == std::string::npos) << denied;
    } else {
        // An exact match, so it also proves that the line break at the end is gone; it holds only
        // where the system's messages are in English.
        EXPECT_EQ(denied, "Access is denied.");
    }
    // Both numbers are expected to have no system message. The first has all 32 bits set and must
    // print as 4294967295, where a signed conversion would give -1.
    EXPECT_EQ(dynlib::SystemErrorText(0xFFFFFFFFu), "error 4294967295");
    EXPECT_EQ(dynlib::SystemErrorText(0x2000FFFFu), "error 536936447");
}

std::string probePath() {
    // QUIRAL_PROBE_LIBRARY must be defined for the compiler as a string holding an absolute path,
    // because Load refuses a relative one.
    return QUIRAL_PROBE_LIBRARY;
}

TEST(DynlibLibrary, LoadLookUpAndCloseWithoutUnloading) {
    EXPECT_TRUE(probePath().ends_with(platform::kSharedLibrarySuffix)) << probePath();
    dynlib::Library library;
    EXPECT_FALSE(library.IsOk());
    // A true Error means failure, hence ASSERT_FALSE. The second Load runs only when the assertion
    // fails, to fetch the text for the message.
    ASSERT_FALSE(library.Load(probePath())) << library.Load(probePath()).text();
    EXPECT_TRUE(library.IsOk());
    EXPECT_EQ(library.GetPath(), probePath());

    const auto answer = library.GetSymbol("quiral_probe_answer");
    ASSERT_TRUE(answer) << answer.error().text();
    auto* function = reinterpret_cast<int (*)()>(library.MustSymbol("quiral_probe_answer"));
    EXPECT_EQ(function, answer.value());

    library.Close();
    // Closing twice must be harmless: each call just replaces the handle with an empty one.
    library.Close();
    EXPECT_FALSE(library.IsOk());
    EXPECT_EQ(library.GetPath(), probePath());
    // Calls through an address taken before Close, which would be invalid if Close unloaded the
    // library.
    EXPECT_EQ(function(), 42);  // still mapped
}

TEST(DynlibLibrary, LoadFailuresCarryTheFixedTextThePathAndTheSystemsText) {
    const std::filesystem::path folder = platform::pathFromUtf8(probePath()).parent_path();
    // A file name that should not exist, in the probe's own folder, so the folder is real and the
    // path absolute and the missing file is what makes the load fail.
    const std::string missing =
        platform::utf8FromPath(folder / ("quiral-missing" + std::string(platform::kSharedLibrarySuffix)));
    dynlib::Library library;
    const Error error = library.Load(missing);
    EXPECT_TRUE(error.is(ErrorKind::kLoad));
    EXPECT_TRUE(error.text().starts_with("can not load dynamic library: ")) << error.text();
    EXPECT_NE(error.text().find(missing), std::string::npos) << error.text();
#ifdef _WIN32
    // Pins the system error number while leaving its wording to the running system, so the check
    // holds in any display language.
    EXPECT_EQ(
        error.text(),
        dynlib::wrapSysError(Error::of(ErrorKind::kLoad), missing, dynlib::SystemErrorText(126)).text());
#else
    EXPECT_NE(error.text().find("No such file or directory"), std::string::npos) << error.text();
#endif
    EXPECT_FALSE(library.IsOk());
    EXPECT_EQ(library.GetPath(), missing);

    // A relative path is refused; a failed load keeps the library loaded before.
    EXPECT_TRUE(library.Load("relative" + std::string(platform::kSharedLibrarySuffix)).is(ErrorKind::kLoad));
    ASSERT_FALSE(library.Load(probePath()));
    EXPECT_TRUE(library.Load(missing).is(ErrorKind::kLoad));
    EXPECT_TRUE(library.IsOk());
    // The path is the one that failed although the handle is still the probe library, so GetPath
    // does not tell which library is loaded.
    EXPECT_EQ(library.GetPath(), missing);
    EXPECT_TRUE(library.GetSymbol("quiral_probe_answer"));
}

TEST(DynlibLibrary, LookupFailuresCarryTheFixedTextTheNameAndTheSystemsText) {
    dynlib::Library library;
    ASSERT_FALSE(library.Load(probePath()));
    for (const char* name : {"quiral_probe_missing", "quiral_probe_hidden"}) {
        SCOPED_TRACE(name);
        const auto found = library.GetSymbol(name);
        ASSERT_FALSE(found);
        // A Result made from an error value-initializes its value, which is a null pointer for
        // void*.
        EXPECT_EQ(found.value(), nullptr);
        EXPECT_TRUE(found.error().is(ErrorKind::kSymbol));
        EXPECT_TRUE(found.error().text().starts_with("symbol not found: ")) << found.error().text();
        EXPECT_NE(found.error().text().find(name), std::string::npos) << found.error().text();
#ifdef _WIN32
        EXPECT_EQ(
            found.error().text(),
            dynlib::wrapSysError(Error::of(ErrorKind::kSymbol), name, dynlib::SystemErrorText(127)).text());
#endif
        // MustSymbol goes through GetSymbol, so its Failure must carry the same kind and text as
        // the lookup above; reaching ADD_FAILURE means that nothing was thrown.
        try {
            library.MustSymbol(name);
            ADD_FAILURE() << "MustSymbol returned";
        } catch (const dynlib::Failure& failure) {
            EXPECT_TRUE(failure.error().is(ErrorKind::kSymbol));
            EXPECT_EQ(failure.what(), found.error().text());
        }
    }
    // Without a library every lookup fails the same way.
    library.Close();
    EXPECT_TRUE(library.GetSymbol("quiral_probe_answer").error().is(ErrorKind::kSymbol));
}

TEST(DynlibLibrary, ThisLibraryIsTheTestProgram) {
    namespace fs = std::filesystem;
    // Compares the files themselves, not the spelling of their paths, which may differ between the
    // two calls.
    EXPECT_TRUE(fs::equivalent(platform::pathFromUtf8(dynlib::getThisLibraryPath()),
                               platform::pathFromUtf8(platform::executablePath())))
        << dynlib::getThisLibraryPath();
}

}  // namespace
