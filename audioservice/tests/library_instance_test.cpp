// ctest-labels: concurrency
// The library instance wrapper against the stand-in library: its calls in the library's order, the
// update loop on a thread of its own, and every way a creation can end.

#include "audioservice/library_instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logcore/appender.h"
#include "logcore/logger.h"
#include "platform/loopback_socket.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "plog/thread_log_name.h"
#include "temp_folder.h"
#include "veldor/veldor_standin_control.h"
#include "free_port.h"

namespace {

using quiral::CInstance;
using quiral::CProcessingInstance;
using quiral::helper::CDynLoader;

// One loaded copy of the stand-in with its test controls.
struct Library {
    // The three control functions are looked up in this loader's module, so they act on the copy
    // of the library that the tests call through the same loader.
    CDynLoader loader;
    PFN_VeldorStandin_Set Set = nullptr;
    PFN_VeldorStandin_Journal Journal = nullptr;
    PFN_VeldorStandin_ClearJournal ClearJournal = nullptr;

    explicit Library(const std::string& path) {
        // A constructor returns no value, so the fatal ASSERT macros cannot be used in it; EXPECT
        // records the failure and goes on.
        EXPECT_TRUE(loader.LoadProcessLibrary(platform::utf8ToUtf16(path))) << path;
        const platform::DynamicLibrary& module = loader.Module();
        Set = reinterpret_cast<PFN_VeldorStandin_Set>(module.symbol("VeldorStandin_Set"));
        Journal = reinterpret_cast<PFN_VeldorStandin_Journal>(module.symbol("VeldorStandin_Journal"));
        ClearJournal =
            reinterpret_cast<PFN_VeldorStandin_ClearJournal>(module.symbol("VeldorStandin_ClearJournal"));
    }

    // The journal's lines since the last call, each without its line break.
    std::vector<std::string> TakeJournal() const {
        // The first call, without a buffer, gives the length. The second fetches the text with one
        // more byte for the terminator, which the resize then takes off.
        const std::uint32_t n = Journal(nullptr, 0);
        std::string text(n + 1, '\0');
        Journal(text.data(), n + 1);
        text.resize(n);
        // Emptying the journal here is what makes the next call return only newer lines.
        ClearJournal();
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

// Loaded at the first use and then shared by the tests that call it. A value changed with Set
// therefore stays for later tests, and the test that changes it has to put it back.
Library& Standard() {
    static Library library(VELDOR_LIBRARY_PATH);
    return library;
}

// Writes a handle the way the journal does, as 0x and lower case hexadecimal digits, so that
// expected lines can be built from it.
std::string Hex(const void* handle) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// The lines of the journal that name one of `functions`, each cut to its function and instance.
std::vector<std::string> Calls(const std::vector<std::string>& journal,
                               const std::vector<std::string>& functions) {
    std::vector<std::string> calls;
    for (const std::string& line : journal) {
        // Only the first word, up to the first space, is compared, so "InitProcess2" does not pick
        // up "InitProcess3". A matching line is kept whole and in its place, which lets the tests
        // check arguments and order.
        const std::string function = line.substr(0, line.find(' '));
        if (std::find(functions.begin(), functions.end(), function) != functions.end()) calls.push_back(line);
    }
    return calls;
}

// Parameters for an instance without plug-ins.
VeldorParams* BareParameters(const CDynLoader& loader) {
    // The wrapper that receives these through SetParameters also frees them: the tests below find
    // FreeParameters as its last call.
    VeldorParams* params = loader.NewParameters();
    loader.SetParameter(params, "VELDOR_PLUGINS", "");
    return params;
}

// The main logger's records with the log name of the thread that wrote them.
class NamedLogCapture final : public logcore::IAppender {
  public:
    struct Line {
        std::string threadName;
        int severity;
        std::string text;
    };
    void write(const logcore::Record& record) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // The log name belongs to a thread, so it is read here, on the thread that makes the call,
        // and stored with the line. Asked for later in Take, it would be the test thread's.
        lines_.push_back({plog::ThreadLogName(), record.severity, std::string(record.message)});
    }
    std::vector<Line> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        // The exchange hands out the lines and leaves an empty list in one step under the lock, so
        // no line is lost or returned twice.
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

TEST(CInstance, LibraryCallsInTheLibrarysOrder) {
    const Library& library = Standard();
    const CDynLoader& loader = library.loader;
    library.ClearJournal();
    VeldorInstance* handle = nullptr;
    VeldorServerId server = CInstance::kNoWebServer;
    {
        CInstance wrapper(loader);
        wrapper.SetParameters(BareParameters(loader));
        // Queued while there is no library instance yet. The journal below shows both entries
        // passed on after the creation and before the update thread starts, in the order they were
        // queued.
        wrapper.QueueMetadata("title", "Song");
        wrapper.QueueMetadata("artist", "Band \"B\"");
        ASSERT_TRUE(wrapper.CreateLibraryInstance("", "", "", "", u"")) << "ready within the wait";
        // Kept because the journal names the instance by this address. After the block it is only
        // printed, not used as an instance.
        handle = wrapper.Instance();
        ASSERT_NE(handle, nullptr);

        // The web server; its id is the owner's to remember.
        server = loader.Webserver(testing_support::FreePort(), 0, handle);
        ASSERT_NE(server, CInstance::kNoWebServer);
        // Without this the wrapper would not know of the server, and closing would not stop it.
        wrapper.SetWebServerId(server);
        EXPECT_NE(loader.Webserver_Status(server), -1);

        // Declared after the wrapper and so destroyed before it. That is why DeleteClient stands
        // ahead of the calls that close the instance.
        const auto client = std::make_shared<CInstance::CClient>(wrapper);
        ASSERT_NE(client->Handle(), nullptr);
        EXPECT_EQ(client->ProcessJson(R"({"set":{"processorname":"x"}})"), R"({"OK":{"command":"set"}})");
    }
    EXPECT_EQ(loader.Webserver_Status(server), -1) << "the server was stopped";
    const std::string inst = Hex(handle);
    // InitProcess2 is on the list to prove its absence: had the older form been called as well,
    // there would be more than eleven lines.
    const std::vector<std::string> calls =
        Calls(library.TakeJournal(), {"InitProcess2", "InitProcess3", "SetMetadata", "StartUpdateThread",
                                      "WaitUpdateThreadReady", "Webserver_Stop", "StopUpdateThread",
                                      "ExitProcess", "FreeParameters", "NewClient", "DeleteClient"});
    ASSERT_EQ(calls.size(), 11u) << testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "InitProcess3 - \"\" " + std::to_string(loader.GetChunkSizeInFrames()));
    EXPECT_EQ(calls[1], "SetMetadata " + inst + " \"title\" \"Song\"");
    // The journal puts a backslash before a quote inside a text, so the expected line has it too.
    EXPECT_EQ(calls[2], "SetMetadata " + inst + " \"artist\" \"Band \\\"B\\\"\"");
    // The update thread's first call and the ready wait come in either order.
    const std::vector<std::string> startAndWait{calls[3], calls[4]};
    EXPECT_NE(std::find(startAndWait.begin(), startAndWait.end(), "StartUpdateThread " + inst + " 0"),
              startAndWait.end());
    EXPECT_NE(std::find(startAndWait.begin(), startAndWait.end(), "WaitUpdateThreadReady " + inst + " 5000"),
              startAndWait.end());
    EXPECT_EQ(calls[5].rfind("NewClient " + inst, 0), 0u);
    EXPECT_EQ(calls[6].rfind("DeleteClient ", 0), 0u);
    // From here on the order is that of closing: the server stops first, then the update thread,
    // then the instance itself, and the parameters are freed at the end.
    EXPECT_EQ(calls[7], "Webserver_Stop - " + std::to_string(server) + " 1000");
    EXPECT_EQ(calls[8], "StopUpdateThread " + inst);
    EXPECT_EQ(calls[9], "ExitProcess " + inst);
    EXPECT_EQ(calls[10].rfind("FreeParameters ", 0), 0u);
}

std::size_t Count(const std::vector<std::string>& journal, const std::string& function) {
    return Calls(journal, {function}).size();
}

TEST(CInstance, WithoutInitProcess3TheOlderFormCreates) {
    // A separate copy of the library that lacks the newer export, so the shared one stays as it is
    // for the other tests.
    static Library library(
        platform::utf8FromPath(platform::pathFromUtf8(VELDOR_VARIANTS_DIR) / "without_InitProcess3" /
                               ("quiral.veldor.nx" + std::string(platform::kSharedLibrarySuffix))));
    // Loading succeeds although the function is missing; its pointer is simply null, and the
    // wrapper has to choose by it.
    ASSERT_EQ(library.loader.InitProcess3, nullptr);
    testing_support::TempFolder folder("quiral-svc-instance");
    // The accented letter shows whether the folder survives the way from UTF-16 to the UTF-8 text
    // in the journal.
    const std::filesystem::path instanceFolder = folder.path() / u8"Stúdio";
    std::filesystem::create_directory(instanceFolder);
    library.ClearJournal();
    {
        CInstance wrapper(library.loader);
        wrapper.SetParameters(BareParameters(library.loader));
        EXPECT_TRUE(wrapper.CreateLibraryInstance(
            "", "", "", "", platform::utf8ToUtf16(platform::utf8FromPath(instanceFolder))));
    }
    const std::vector<std::string> journal = library.TakeJournal();
    const std::vector<std::string> creations = Calls(journal, {"InitProcess2", "InitProcess3"});
    ASSERT_EQ(creations.size(), 1u);
    std::string quoted;  // the folder as the journal quotes a text
    // A backslash in the path appears doubled in the journal, so the expected text is built the
    // same way.
    for (const char c : platform::utf8FromPath(instanceFolder))
        quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // A search that starts at position 0 and must match there is a test for the beginning, so the
    // remaining arguments are left open.
    EXPECT_EQ(creations[0].rfind("InitProcess2 - \"" + quoted + "\"", 0), 0u) << creations[0];
    EXPECT_EQ(Count(journal, "ExitProcess"), 1u);
}

TEST(CInstance, CloseAndDestroyAfterEveryOutcome) {
    Library& library = Standard();
    const CDynLoader& loader = library.loader;
    struct Case {
        const char* name;
        const char* chunkFrames;  // what GetChunkSizeInFrames answers
        const char* readyDelayMs;
        bool created;
        bool ready;
    };
    // 100 frames is no chunk size the library accepts; a ready delay of -1 never ends, so the
    // wait runs out after its full 5000 ms.
    const Case cases[] = {
        {"ready", "64", "0", true, true},
        {"creation refused", "100", "0", false, false},
        {"never ready", "64", "-1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are made for each case, so no case depends on what the one before it left
        // behind.
        ASSERT_EQ(library.Set("chunk_frames", c.chunkFrames), 0);
        ASSERT_EQ(library.Set("ready_delay_ms", c.readyDelayMs), 0);
        library.ClearJournal();
        std::string inst;
        {
            CInstance wrapper(loader);
            wrapper.SetParameters(BareParameters(loader));
            EXPECT_EQ(wrapper.CreateLibraryInstance("", "", "", "", u""), c.ready);
            // Not being ready is different from not being created: after the wait runs out there
            // is still an instance, which the wrapper has to close.
            EXPECT_EQ(wrapper.Instance() != nullptr, c.created);
            // Taken before closing, because Instance() is null afterwards.
            inst = Hex(wrapper.Instance());
            // Closing twice calls the library once; without a known web server none is stopped.
            wrapper.CloseLibraryInstance();
            EXPECT_EQ(wrapper.Instance(), nullptr);
            wrapper.CloseLibraryInstance();
        }
        const std::vector<std::string> calls = Calls(
            library.TakeJournal(),
            {"StartUpdateThread", "Webserver_Stop", "StopUpdateThread", "ExitProcess", "FreeParameters"});
        std::vector<std::string> expected;
        // An instance that was created gets the full sequence, ready or not. After a refused
        // creation no update thread was started and there is nothing to exit, so only the
        // parameters are freed.
        if (c.created) {
            expected = {"StartUpdateThread " + inst + " 0", "StopUpdateThread " + inst,
                        "ExitProcess " + inst};
        }
        // The one call more is FreeParameters, whose argument is not known here and which is
        // therefore checked by its beginning.
        ASSERT_EQ(calls.size(), expected.size() + 1) << testing::PrintToString(calls);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(calls[i], expected[i]);
        EXPECT_EQ(calls.back().rfind("FreeParameters ", 0), 0u) << "the parameters go last";
    }
    // The library is shared with the other tests, so the values of the first case are put back.
    ASSERT_EQ(library.Set("chunk_frames", "64"), 0);
    ASSERT_EQ(library.Set("ready_delay_ms", "0"), 0);
}

TEST(CInstance, ClientAnswers) {
    Library& library = Standard();
    const CDynLoader& loader = library.loader;
    CInstance wrapper(loader);
    wrapper.SetParameters(BareParameters(loader));
    // The client is made before the creation, and its handle stays null instead of the call
    // failing.
    EXPECT_EQ(CInstance::CClient(wrapper).Handle(), nullptr) << "no instance, no client";
    ASSERT_TRUE(wrapper.CreateLibraryInstance("", "", "", "", u""));
    const auto client = std::make_shared<CInstance::CClient>(wrapper);
    ASSERT_NE(client->Handle(), nullptr);
    EXPECT_EQ(client->ProcessJson(R"({"get":{"processorname":null}})"), R"({"get":{"processorname":""}})");
    // With this setting the same request as before yields an empty string. It is set back right
    // after, since other tests use the same library.
    ASSERT_EQ(library.Set("json_null", "1"), 0);
    EXPECT_EQ(client->ProcessJson(R"({"get":{"processorname":null}})"), "");
    ASSERT_EQ(library.Set("json_null", "0"), 0);
}

TEST(CProcessingInstance, UpdateThreadRunsUnderTheInstanceName) {
    const CDynLoader& loader = Standard().loader;
    auto capture = std::make_shared<NamedLogCapture>();
    logcore::Logger& logger = logcore::createLogger(audioservice::kMainLogger, logcore::kDebug);
    logger.setMaxSeverity(logcore::kDebug);
    logger.setAppenders({capture});
    {
        CProcessingInstance wrapper(loader);
        wrapper.SetParameters(BareParameters(loader));
        // The name has to be set before the creation, because that is when the update thread
        // starts and takes its log name.
        wrapper.SetName(u"Studio \u00e9");
        ASSERT_TRUE(wrapper.CreateLibraryInstance("", "", "", "", u""));
    }
    // The appender is taken off only after the wrapper is gone, so that the line written when the
    // update thread stops is still captured.
    logger.setAppenders({});
    std::vector<NamedLogCapture::Line> lines;
    for (NamedLogCapture::Line& line : capture->Take()) {
        // Other records of the main logger are left out; only the two messages of the update
        // thread count here.
        if (line.text.rfind("OnUpdateThread", 0) == 0) lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "OnUpdateThreadStart");
    EXPECT_EQ(lines[1].text, "OnUpdateThreadStop");
    for (const NamedLogCapture::Line& line : lines) {
        EXPECT_EQ(line.severity, logcore::kVerb);
        // The name was given as UTF-16 and comes back as UTF-8, where the last letter takes two
        // bytes.
        EXPECT_EQ(line.threadName, "Studio \xC3\xA9");
    }
    EXPECT_EQ(plog::ThreadLogName(), "") << "the owner's thread keeps its name";
}

}  // namespace
