#include <exception>
#include <filesystem>
#include <system_error>
#include <string>

#include "audioservice/buffered_log.h"
#include "audioservice/dyn_loader.h"
#include "audioservice/errors.h"
#include "audioservice/instance_trace.h"
#include "audioservice/processing.h"
#include "audioservice/program.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "audioservice/win_service.h"
#include "crypto/secret_key.h"
#include "platform/console.h"
#include "platform/known_folders.h"

namespace audioservice {

namespace {

constexpr std::int64_t kLogFlushPeriodMs = 10;

// Stops the flush thread however the run ends.
class FlushThreadRun {
  public:
    FlushThreadRun() { StartLogFlushThread(flusher_, kLogFlushPeriodMs); }
    ~FlushThreadRun() { StopLogFlushThread(flusher_); }
    FlushThreadRun(const FlushThreadRun&) = delete;
    FlushThreadRun& operator=(const FlushThreadRun&) = delete;

  private:
    LogFlushThread flusher_;
};

void LogFatal(const std::string& message) {
    Log(kMainLogger, logcore::kFatal, message);
}

std::string Described(const std::exception& error) {
    if (const auto* coded = dynamic_cast<const CodedError*>(&error))
        return std::string(coded->what()) + " (" + std::to_string(coded->Code()) + ")";
    return error.what();
}

// The instance manager's part of the run: 0 once the stop event ended it, 1 when it could not
// be built, did not start, or its run failed.
int RunInstanceManager(const quiral::helper::CDynLoader& loader) {
    // The storage root lies below the machine's application data, which a fresh Linux system root
    // does not hold yet (Windows always has it).
    if (const auto common = platform::commonAppDataFolder()) {
        std::error_code ignored;
        std::filesystem::create_directories(*common, ignored);
    }
    // The key of the stored secrets is made by the first elevated run, before the reader loads it;
    // the manager encrypts with the same file.
    const crypto::KeyFileCreationResult key = crypto::createSecretKeyFileIfMissing();
    if (key.outcome == crypto::KeyFileCreation::Created)
        Log(kMainLogger, logcore::kInfo, "Created the stored-secret key file");
    else if (key.outcome == crypto::KeyFileCreation::Failed)
        Log(kMainLogger, logcore::kError, key.error);
    try {
        CProcessing processing(loader, StopEvent());
        if (!processing.Start()) {
            processing.Watcher().Stop();
            return program_exit::kFailure;
        }
        platform::setConsoleControlHandler(ConsoleCtrlHandler);
        int code = program_exit::kSuccess;
        try {
            processing.Run();
        } catch (const std::exception& error) {
            LogFatal(Described(error));
            code = program_exit::kFailure;
        }
        processing.Watcher().Stop();
        return code;
    } catch (const std::exception& error) {
        LogFatal(Described(error));
        return program_exit::kFailure;
    }
}

}  // namespace

int RunProcessing(const ProcessingRequest& request, std::u16string_view libraryFile) {
    SetupMainLogger(request.level, request.eventLog ? LogTarget::kEventLog : LogTarget::kConsole);
    FlushThreadRun flushing;
    // The library stays loaded until the process ends: its threads may still be winding down.
    static quiral::helper::CDynLoader loader;
    if (!loader.IsLoaded() && !loader.LoadProcessLibrary(libraryFile)) {
        LogFatal(ToUtf8(libraryFile) + " can not be loaded");
        return program_exit::kFailure;
    }
    loader.SetLoggerCallback(quiral::helper::LibraryLogEntry);
    const bool onScale = request.level >= logcore::kFatal && request.level <= logcore::kDebug;
    loader.SetLogSeverity(onScale ? request.level : logcore::kInfo);
    CServiceTrace trace;
    return RunInstanceManager(loader);
}

int ProgramMain(std::span<const std::u16string> arguments, std::u16string_view libraryFile) {
    CProcessWinService service(StopEvent(), std::u16string(libraryFile));
    return RunCommandLine(arguments, service, [libraryFile](const ProcessingRequest& request) {
        return RunProcessing(request, libraryFile);
    });
}

CProcessWinService::CProcessWinService(platform::ManualResetEvent& stopEvent, std::u16string libraryFile)
    : CWinService(std::u16string(kServiceName), std::u16string(kServiceDisplayName),
                  std::u16string(kServiceDisplayName), ServiceFailureActions()),
      stopEvent_(stopEvent),
      libraryFile_(std::move(libraryFile)) {}

void CProcessWinService::OnStop() {
    stopEvent_.set();
}

void CProcessWinService::OnShutdown() {
    stopEvent_.set();
}

int CProcessWinService::Run(std::span<const std::u16string> arguments) {
    return ProgramMain(arguments, libraryFile_);
}

}  // namespace audioservice
