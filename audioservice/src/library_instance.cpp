/*
 * Owns one instance of the dynamically loaded processing library and the thread that runs its
 * update loop. Parameters and metadata are gathered first, CreateLibraryInstance hands them over
 * and starts the thread, and CloseLibraryInstance takes everything down in reverse. CClient wraps
 * a library client for JSON commands.
 */
#include "audioservice/library_instance.h"

#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "plog/thread_log_name.h"

namespace quiral {

namespace {

// How long CreateLibraryInstance waits for the update loop to be ready.
constexpr std::int32_t kReadyWaitMs = 5000;
// How long the web server has to end its connections at the close.
constexpr std::int32_t kWebServerStopMs = 1000;

}  // namespace

CInstance::CClient::CClient(const CInstance& instance) : loader_(instance.Loader()) {
    if (instance.Instance() != nullptr) client_ = loader_.NewClient(instance.Instance());
}

CInstance::CClient::~CClient() {
    if (client_ != nullptr) loader_.DeleteClient(client_);
}

// The answer is freed through the loader on both paths, since copying it into a string can throw.
// A null answer gives an empty string, and the changed value is not passed on.
std::string CInstance::CClient::ProcessJson(const std::string& command) const {
    std::int32_t changed = 0;
    char* answer = loader_.ProcessJson(client_, command.c_str(), &changed);
    if (answer == nullptr) return {};
    std::string copy;
    try {
        copy = answer;
    } catch (...) {
        loader_.FreeJsonAnswer(answer);
        throw;
    }
    loader_.FreeJsonAnswer(answer);
    return copy;
}

// Parameters are freed only after the close, because the library instance was created with that
// pointer.
CInstance::~CInstance() {
    CloseLibraryInstance();
    if (parameters_ != nullptr) loader_.FreeParameters(parameters_);
}

// Takes over the parameters and frees the previous ones; passing the pointer already held frees
// nothing.
void CInstance::SetParameters(VeldorParams* parameters) noexcept {
    if (parameters_ != nullptr && parameters_ != parameters) loader_.FreeParameters(parameters_);
    parameters_ = parameters;
}

void CInstance::QueueMetadata(std::string key, std::string value) {
    pendingMetadata_.emplace_back(std::move(key), std::move(value));
}

// False means either that no instance was made or that the loop was not ready within 5000 ms. In
// the second case the instance and its thread still exist and wait for CloseLibraryInstance.
// Metadata queued before a failed creation stays queued, as the list is cleared only after
// success.
bool CInstance::CreateLibraryInstance(const std::string& t1, const std::string& t2, const std::string& t3,
                                      const std::string& t4, std::u16string_view folder) {
    const std::string folder8 = audioservice::ToUtf8(folder);
    const std::uint32_t frames = loader_.GetChunkSizeInFrames();
    // InitProcess3 is optional in the library; the fallback call differs only in not passing the
    // chunk size.
    if (loader_.InitProcess3 != nullptr) {
        instance_ = loader_.InitProcess3(t1.c_str(), t2.c_str(), t3.c_str(), t4.c_str(), folder8.c_str(),
                                         parameters_, frames);
    } else {
        instance_ = loader_.InitProcess2(t1.c_str(), t2.c_str(), t3.c_str(), t4.c_str(), folder8.c_str(),
                                         parameters_);
    }
    if (instance_ == nullptr) return false;

    if (loader_.SetMetadata != nullptr) {
        for (const auto& [key, value] : pendingMetadata_)
            loader_.SetMetadata(instance_, key.c_str(), value.c_str());
    }
    pendingMetadata_.clear();

    updateThread_ = std::thread([this] { RunUpdateThread(); });
    return loader_.WaitUpdateThreadReady(instance_, kReadyWaitMs) >= 0;
}

void CInstance::RunUpdateThread() {
    // A hook that fails costs its log line, never the loop or the process.
    try {
        OnUpdateThreadStart();
    } catch (...) {
    }
    // Returns only after StopUpdateThread (at once when the stop came first).
    loader_.StartUpdateThread(instance_, 0);
    try {
        OnUpdateThreadStop();
    } catch (...) {
    }
}

// Does nothing without an instance, so the destructors of both classes may call it. The thread is
// joined before ExitProcess because its loop works on the instance being ended.
void CInstance::CloseLibraryInstance() {
    if (instance_ == nullptr) return;
    // The web server first: its connections may still reach the instance's update loop.
    if (loader_.Webserver_Stop != nullptr && webServerId_ != kNoWebServer) {
        loader_.Webserver_Stop(webServerId_, kWebServerStopMs);
        webServerId_ = kNoWebServer;
    }
    if (updateThread_.joinable()) {
        loader_.StopUpdateThread(instance_);
        updateThread_.join();
    }
    loader_.ExitProcess(instance_);
    instance_ = nullptr;
}

// The update thread calls the virtual hooks, so it is joined here, while this class's overrides
// and name_ still exist. The base destructor then finds no instance left to close.
CProcessingInstance::~CProcessingInstance() {
    CloseLibraryInstance();
}

// Runs on the update thread itself, so the log name is given to that thread.
void CProcessingInstance::OnUpdateThreadStart() {
    plog::SetThreadLogName(audioservice::ToUtf8(name_));
    audioservice::Log(audioservice::kMainLogger, logcore::kVerb, "OnUpdateThreadStart");
}

void CProcessingInstance::OnUpdateThreadStop() {
    audioservice::Log(audioservice::kMainLogger, logcore::kVerb, "OnUpdateThreadStop");
}

}  // namespace quiral
