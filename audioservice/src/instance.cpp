/*
 * Runs one audio instance on its own thread: each cycle loads the configuration, creates the
 * library instance and moves audio between it and the driver until a stop or restart.
 * ProcessingLoop repeats RunCycle, DeviceLoop reopens the channel after a loss, and AudioLoop
 * processes, writes and reads chunks. Other threads steer this through stop_ and restart_, which
 * are set before the pending transfer is cancelled. A restart ends the current cycle; a stop ends
 * the thread, which the destructor joins.
 */
#include "audioservice/instance.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <new>
#include <span>
#include <system_error>
#include <vector>

#include "audioservice/buffered_log.h"
#include "audioservice/instance_access.h"
#include "audioservice/instance_watcher.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "plog/thread_log_name.h"

namespace audioservice {

namespace {

// The library's conversion format of the driver's samples: 32-bit integers.
constexpr std::int32_t kDriverSampleFormat = 5;
constexpr std::uint32_t kSampleRate = 48000;
// From the tenth failure in a row on, each one pauses for a chunk period, which keeps a failing
// driver from making the loop spin.
constexpr std::uint32_t kFailuresBeforePause = 10;
constexpr auto kRetryWait = std::chrono::seconds(1);
// How long a queried removal may stay undecided before it counts as refused.
constexpr auto kRemovalDecisionWait = std::chrono::seconds(5);

// Windows ties a plain registry notification to the thread that asked for it; the thread-agnostic
// flag lifts that tie.
constexpr std::uint32_t kWatchFilter = platform::registry_notify::kChangeName |
                                       platform::registry_notify::kChangeLastSet |
                                       platform::registry_notify::kThreadAgnostic;

void LogMain(int severity, const std::string& message) {
    Log(kMainLogger, severity, message);
}

// Signals the registry-watch thread of one audio loop and joins it, also while unwinding.
class CWatchThread {
  public:
    // The thread starts in the initialiser list and may use stop_ at once, so stop_ has to be
    // declared before thread_. The instance, wrapper and loop are captured by reference and must
    // outlive this object; the join in the destructor makes that enough.
    CWatchThread(CInstance& instance, const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                 quiral::CProcessingInstance& wrapper, const CTraceActivity& loop)
        : thread_([&instance, registryEvent, &wrapper, &loop, this] {
              WatchInstanceRegistry(instance, registryEvent, stop_, wrapper, loop);
          }) {}
    ~CWatchThread() {
        stop_.set();
        thread_.join();
    }
    CWatchThread(const CWatchThread&) = delete;
    CWatchThread& operator=(const CWatchThread&) = delete;

  private:
    platform::ManualResetEvent stop_;
    std::thread thread_;
};

}  // namespace

// What the instance thread moves per chunk: allocated once per thread (the transfer buffer) and
// per cycle (the library's buffers), never per chunk.
struct CInstance::AudioBuffers {
    std::uint32_t frames = 0;
    std::uint32_t samples = 0;           // two channels, interleaved
    std::vector<std::int32_t> transfer;  // frames x 2 samples of 4 bytes
    float* in = nullptr;                 // the library's, of the current cycle
    float* out = nullptr;
    CInstanceNameSlots::Copy name;  // the current name, read once per audio cycle

    // One buffer serves both directions. With 480 frames it holds 960 samples, so this spans 3840
    // bytes.
    std::span<std::byte> Bytes() noexcept { return std::as_writable_bytes(std::span(transfer)); }
};

DeviceLog MainDeviceLog() {
    return [](int severity, std::string_view message) { Log(kMainLogger, severity, message); };
}

// The configuration parameter has been moved from, so the id is read through the member
// configuration_, which must be initialised before instanceId_. The id also serves as the name
// until Rename puts in the configured one.
CInstance::CInstance(const quiral::helper::CDynLoader& loader, const CSecretReader& secrets,
                     std::u16string interfacePath, std::shared_ptr<CConfigInstance> configuration)
    : loader_(loader),
      secrets_(secrets),
      interfacePath_(std::move(interfacePath)),
      configuration_(std::move(configuration)),
      instanceId_(configuration_->InstanceId()),
      name_(instanceId_),
      threadNames_(ToUtf8(instanceId_)),
      // The removal notification must not wait for console output: the buffered logger.
      channel_([](int severity, std::string_view message) { Log(kBufferedLogger, severity, message); }),
      normalPriority_(platform::getEnvironment(kNormalPrioritySetting).value_or("") == "1") {}

CInstance::~CInstance() {
    Stop();
    // Destroying a std::thread that is still joinable ends the process. Stop comes first, or the
    // join could wait for loops that have no reason to end.
    if (thread_.joinable()) thread_.join();
}

void CInstance::StartThread() {
    stop_.store(0);
    restart_.store(0);
    if (thread_.joinable()) {
        CInstanceNameSlots::Copy name;
        // The name comes from the slots and not from name_, which the instance thread may be
        // changing in Rename.
        threadNames_.Read(name);
        LogMain(logcore::kFatal, "Thread already running for " + std::string(name.View()));
        return;
    }
    thread_ = std::thread([this] { InstanceThread(); });
}

void CInstance::Stop() {
    {
        std::lock_guard lock(lock_);
        if (stop_.load() != 0) return;
        // Set before the cancel, so that AudioLoop takes the failed transfer for a stop and not
        // for a lost driver. Holding lock_ keeps the notification from falling between a waiter's
        // flag check and its wait.
        stop_.store(1);
        channel_.CancelTransfer();
        wake_.notify_all();
    }
    // A thread waiting for a removal's outcome checks the stop flag under the state lock: taking it
    // once orders this notification after its check.
    { std::lock_guard state(channel_.StateLock()); }
    channel_.StateCondition().notify_all();
}

// False means that a restart is already pending. RunCycle clears the flag just before it loads the
// configuration.
bool CInstance::RequestRestart() {
    std::lock_guard lock(lock_);
    if (restart_.load() != 0) return false;
    restart_.store(1);
    wake_.notify_all();
    channel_.CancelTransfer();
    return true;
}

// Takes no lock itself; RunCycle calls it with lock_ held. Publishing to the slots lets other code
// read the name without taking lock_.
void CInstance::Rename(const std::u16string& name) {
    name_ = name;
    const std::string utf8 = ToUtf8(name_);
    threadNames_.Publish(utf8);
    plog::SetThreadLogName(utf8);
}

bool CInstance::SetPriority(int priority) const {
    // True although nothing was changed, so OpenChannel does not warn about a priority left alone
    // by choice.
    if (normalPriority_) return true;
    return static_cast<bool>(platform::threadControl().setPriority(priority));
}

// An exception leaving a thread's function would end the whole process, so both handlers turn it
// into a stop of this instance.
void CInstance::InstanceThread() {
    try {
        ProcessingLoop();
    } catch (const std::exception& error) {
        LogMain(logcore::kFatal, "Instance thread exception for " + ToUtf8(name_) + ": " + error.what() +
                                     " - stopping this instance");
        stop_.store(1);
    } catch (...) {
        LogMain(logcore::kFatal,
                "Instance thread unknown exception for " + ToUtf8(name_) + " - stopping this instance");
        stop_.store(1);
    }
}

void CInstance::ProcessingLoop() {
    AudioBuffers audio;
    audio.frames = loader_.GetChunkSizeInFrames();
    audio.samples = audio.frames * 2;
    // Zeros are silence, and the first transfer is a write, before anything has been read.
    audio.transfer.assign(audio.samples, 0);

    std::string name = ToUtf8(name_);
    plog::SetThreadLogName(name);
    CTraceActivity thread(trace_activity::kWdmThread);
    thread.Start(nullptr, name);
    while (stop_.load() == 0)
        RunCycle(thread, audio);
    thread.Stop(ToUtf8(name_));
}

// Covers one life of a library instance, from loading the configuration to closing it. A lost
// registry key stops the whole instance. A failed library creation does not: Instance() is then
// null, and AudioLoop still exchanges chunks with the driver but skips processing.
void CInstance::RunCycle(const CTraceActivity& thread, AudioBuffers& audio) {
    std::string name = ToUtf8(name_);
    CTraceActivity loop(trace_activity::kLoop);
    loop.Start(&thread, name);
    auto registryEvent = std::make_shared<platform::ManualResetEvent>();
    auto wrapper = std::make_unique<quiral::CProcessingInstance>(loader_);
    wrapper->SetName(name_);
    VeldorParams* parameters = loader_.NewParameters();
    if (parameters == nullptr) throw std::bad_alloc();
    wrapper->SetParameters(parameters);
    if (loader_.SetInstanceTracing != nullptr)
        loader_.SetInstanceTracing(parameters, TraceHandle(), loop.Id().bytes.data());

    // Armed before Reload, so a change made while the configuration is being read sets the event
    // and leads to another cycle. Arming afterwards would miss it.
    const std::uint32_t armed = configuration_->Key().Key().notifyChange(false, kWatchFilter, registryEvent);
    if (armed != platform::registry_error::kSuccess) {
        LogMain(logcore::kWarn, "Registry lost for " + name);
        TraceInstanceEvent(loop, "Registry lost", name);
        stop_.store(1);
        return;  // the wrapper and the event go with this scope; "Loop" stops automatically
    }
    // Cleared before Reload for a similar reason: a request that arrives during loading stays set
    // and keeps DeviceLoop from starting on old values.
    restart_.store(0);
    configuration_->Reload();
    {
        std::lock_guard lock(lock_);
        Rename(configuration_->Name());
        wrapper->SetName(name_);
    }
    name = ToUtf8(name_);

    LogMain(logcore::kWarn, "Creating process for " + name);
    CTraceActivity creating(trace_activity::kCreatingInstance);
    creating.Start(&loop, name);
    LogMain(logcore::kWarn, "Creating auth process for " + name);
    const std::filesystem::path folder = configuration_->Configuration().StorageRoot() / instanceId_;
    std::error_code error;
    // A missing file is plain false without an error, so the throw below is for real failures such
    // as denied access. The test comes before the library gets the folder and so tells what
    // earlier runs left. With a password set, true adds unlogged_access to the account command.
    const bool firstSetup = !std::filesystem::exists(folder / "auth.json", error);
    if (error) throw std::filesystem::filesystem_error("exists", folder / "auth.json", error);
    if (!wrapper->CreateLibraryInstance({}, {}, {}, {}, folder.u16string()))
        TraceInstanceEvent(creating, "Creating instance failed", name);
    creating.Stop(name);

    if (VeldorInstance* instance = wrapper->Instance()) {
        audio.in = loader_.GetBufferIn(instance);
        audio.out = loader_.GetBufferOut(instance);
        // Port 0 means that server is not wanted, and two zeros skip the call. A failed start is
        // logged and the instance runs on.
        if ((configuration_->HttpPort() != 0 || configuration_->HttpsPort() != 0) &&
            !StartWebServer(loader_, *wrapper, configuration_->HttpPort(), configuration_->HttpsPort()))
            LogMain(logcore::kError, "Failed to start Webserver for " + name);
        ApplyInstanceName(interfacePath_, *wrapper, name_, MainDeviceLog());
        SetupInstanceAuth(*wrapper, configuration_->GetAdminPassword(secrets_), firstSetup);
    }

    DeviceLoop(*wrapper, registryEvent, loop, audio);

    name = ToUtf8(name_);
    TraceInstanceEvent(loop, "Closing driver", name);
    channel_.CancelTransfer();  // the handle stays open until the next opening or the destructor
    TraceInstanceEvent(loop, "Closed driver", name);
    LogMain(logcore::kWarn, "Instance stopping for " + name);
    TraceInstanceEvent(loop, "Stopping instance", name);
    // By now DeviceLoop has returned and its watch thread, which uses the wrapper, has been
    // joined.
    wrapper->CloseLibraryInstance();
    TraceInstanceEvent(loop, "Stopped instance", name);
    loop.Stop(name);
}

// Each pass opens the channel if needed and runs AudioLoop until the channel is lost or a flag is
// set. The watch thread lives for one pass: it is joined before the next pass or the return.
void CInstance::DeviceLoop(quiral::CProcessingInstance& wrapper,
                           const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                           const CTraceActivity& loop, AudioBuffers& audio) {
    while (stop_.load() == 0 && restart_.load() == 0) {
        // A change made while no watch thread ran: the cycle starts again with it.
        if (registryEvent->isSet()) {
            registryEvent->reset();
            restart_.store(1);
            break;
        }
        // A failed opening has already waited, so continue goes straight back to the flags and the
        // registry event.
        if ((!channel_.IsOpen() || channel_.Cancelled()) && !OpenChannel(loop)) continue;
        CWatchThread watch(*this, registryEvent, wrapper, loop);
        AudioLoop(wrapper, loop, audio);
    }
}

bool CInstance::OpenChannel(const CTraceActivity& loop) {
    const std::string name = ToUtf8(name_);
    CTraceActivity opening(trace_activity::kOpeningDriver);
    opening.Start(&loop, name);
    channel_.CloseChannel();
    // A cancel mark left over would make AudioLoop see the new channel as lost. If this wipes the
    // cancel of a Stop or RequestRestart, the request is still noticed, because its flag was set
    // first.
    channel_.ClearCancelled();
    if (channel_.OpenChannel(interfacePath_) != 0) {
        LogMain(logcore::kInfo, "Failed to open audio driver for " + name);
        TraceInstanceEvent(opening, "Opening driver failed", name);
        // The thread may still be time-critical from an earlier opening; waiting and retrying do
        // not need that.
        SetPriority(platform::thread_priority::kAboveNormal);
        TraceInstanceEvent(opening, "Opening driver failed, waiting before retry", name);
        std::unique_lock lock(lock_);
        // The fixed deadline keeps early wake-ups from stretching or cutting short the wait.
        // Rounding up matters at its end: 0.4 ms left waits 1 ms, where rounding down to 0 would
        // make the loop spin.
        const auto deadline = std::chrono::steady_clock::now() + kRetryWait;
        while (stop_.load() == 0 && restart_.load() == 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            wake_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        opening.Stop(name);
        return false;
    }
    channel_.RegisterRemovalNotification();
    opening.Stop(name);
    if (!SetPriority(platform::thread_priority::kTimeCritical))
        LogMain(logcore::kWarn, "Failed to get high priority for processing task for " + name);
    return true;
}

// Each round processes the chunk read in the round before, writes the result and reads the next
// chunk, so processed audio goes out one round after it came in. Both transfers use the same
// buffer, which is why the write must come before the read.
void CInstance::AudioLoop(quiral::CProcessingInstance& wrapper, const CTraceActivity& loop,
                          AudioBuffers& audio) {
    CTraceActivity cycle(trace_activity::kAudioLoop);
    CTraceActivity processing(trace_activity::kProcessingAudio);
    CTraceActivity convertingOut(trace_activity::kConvertingOut);
    CTraceActivity writing(trace_activity::kWritingAudio);
    CTraceActivity reading(trace_activity::kReadingAudio);
    CTraceActivity convertingIn(trace_activity::kConvertingIn);
    std::uint64_t counter = 0;
    bool inputPending = false;
    std::uint32_t failures = 0;
    auto running = [this] { return stop_.load() == 0 && restart_.load() == 0; };
    auto lost = [this] { return !channel_.IsOpen() || channel_.Cancelled(); };

    for (; running() && !lost(); ++counter) {
        // Copied each round, since a new name may be published meanwhile. The view points into
        // audio.name and holds until the next Read; it carries its own length, hence %.*s in the
        // log lines.
        threadNames_.Read(audio.name);
        const std::string_view name = audio.name.View();
        const int nameLength = static_cast<int>(name.size());
        cycle.Start(&loop, name, counter);
        VeldorInstance* instance = wrapper.Instance();
        if (instance != nullptr && inputPending) {
            processing.Start(&cycle, name, counter);
            if (loader_.SetInstanceTracingProcessActivity != nullptr)
                loader_.SetInstanceTracingProcessActivity(instance, processing.Id().bytes.data());
            loader_.ProcessAudio(instance, loader_.GetBufferIn(instance), loader_.GetBufferOut(instance));
            processing.Stop(name, counter);
            convertingOut.Start(&cycle, name, counter);
            loader_.AudioConvertTo(audio.out, audio.transfer.data(), audio.samples, kDriverSampleFormat);
            convertingOut.Stop(name, counter);
            // Cleared once the result is in the transfer buffer. If the write then fails, the next
            // round skips processing, so a chunk goes through the library once however often it is
            // written.
            inputPending = false;
        }

        writing.Start(&cycle, name, counter);
        if (!channel_.Transfer(true, audio.Bytes())) {
            // A transfer that failed through a stop, a restart or a lost channel is no driver
            // error: it leaves without a log line or pause, and the stages still started are dealt
            // with after the loop.
            if (!running() || lost()) break;
            SERVICE_LOG_BUFFERED(logcore::kInfo, "Failed to write audio to driver for %.*s", nameLength,
                                 name.data());
            writing.Stop(name, counter);
            cycle.Stop(name, counter);
            if (++failures >= kFailuresBeforePause) WaitAfterFailures(audio.frames);
            continue;  // the same audio is written again
        }
        writing.Stop(name, counter);

        reading.Start(&cycle, name, counter);
        if (!channel_.Transfer(false, audio.Bytes())) {
            if (!running() || lost()) break;
            SERVICE_LOG_BUFFERED(logcore::kInfo, "Failed to read audio from driver for %.*s", nameLength,
                                 name.data());
            reading.Stop(name, counter);
            cycle.Stop(name, counter);
            // The failed read may have left part of a chunk behind. inputPending is false here, so
            // the next round does not replace the zeros.
            std::fill(audio.transfer.begin(), audio.transfer.end(), 0);  // silence goes out next
            if (++failures >= kFailuresBeforePause) WaitAfterFailures(audio.frames);
            continue;
        }
        reading.Stop(name, counter);
        // Needs a full round: a write that succeeds before a failing read does not reset the
        // count.
        failures = 0;

        if (instance != nullptr) {
            convertingIn.Start(&cycle, name, counter);
            loader_.AudioConvertFrom(audio.transfer.data(), audio.in, audio.samples, kDriverSampleFormat);
            convertingIn.Stop(name, counter);
            inputPending = true;
        }
        cycle.Stop(name, counter);
    }
    // Lost in a transfer or between two (a removal's cancel while none was pending): handled once here.
    if (running()) HandleChannelLoss();
    // A lost channel stops its stages here; a stop or restart leaves them to the automatic stop.
    if (writing.Started() || reading.Started()) {
        if (!running()) return;
        const std::string_view name = audio.name.View();
        writing.Stop(name, counter);
        reading.Stop(name, counter);
        cycle.Stop(name, counter);
    }
}

// Waits for the playing time of one chunk, unless a stop or restart comes first. 480 frames give
// 480,000,000 / 48,000 = 10,000 microseconds. The 64-bit factor keeps the product from wrapping,
// which 32 bits would do from 4295 frames on.
void CInstance::WaitAfterFailures(std::uint32_t frames) {
    const auto period = std::chrono::microseconds(std::int64_t{frames} * 1'000'000 / kSampleRate);
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, period, [this] { return stop_.load() != 0 || restart_.load() != 0; });
}

// Closes the handle first, since an open handle can make Windows refuse the removal, then waits
// while the removal is only queried. A stop or the time limit also ends the wait. Any state but
// kRemoved is logged as cancelled, including one still undecided. If no flag is set, DeviceLoop
// then tries to open the channel again.
void CInstance::HandleChannelLoss() {
    channel_.CloseChannel();
    if (stop_.load() != 0 || restart_.load() != 0) return;
    int state;
    {
        std::unique_lock lock(channel_.StateLock());
        channel_.StateCondition().wait_for(lock, kRemovalDecisionWait, [this] {
            return channel_.RemovalState() != removal_state::kQueried || stop_.load() != 0;
        });
        state = channel_.RemovalState();
    }
    CInstanceNameSlots::Copy name;
    threadNames_.Read(name);
    const int nameLength = static_cast<int>(name.length);
    if (state == removal_state::kRemoved)
        SERVICE_LOG_BUFFERED(logcore::kInfo, "Audio driver has been removed for %.*s", nameLength,
                             name.text.data());
    else
        SERVICE_LOG_BUFFERED(logcore::kInfo, "Audio driver has been tried removed, but cancelled for %.*s",
                             nameLength, name.text.data());
}

bool StartWebServer(const quiral::helper::CDynLoader& loader, quiral::CInstance& wrapper,
                    std::uint32_t httpPort, std::uint32_t httpsPort) {
    if (loader.Webserver == nullptr) return false;
    const VeldorServerId id = loader.Webserver(httpPort, httpsPort, wrapper.Instance());
    // Stored before it is judged, so the wrapper has the id on the failure paths below as well.
    wrapper.SetWebServerId(id);
    if (id == quiral::CInstance::kNoWebServer) return false;
    if (loader.Webserver_Status == nullptr) return true;
    const std::int32_t flags = loader.Webserver_Status(id);
    if (flags < 0) return false;  // not started: every bit of -1 is set
    // Bit 0 answers for HTTP and bit 1 for HTTPS, and an unwanted port passes unchecked. With
    // ports 80 and 443, flags of 1 give false; with ports 80 and 0 they give true.
    return (httpPort == 0 || (flags & 1) != 0) && (httpsPort == 0 || (flags & 2) != 0);
}

}  // namespace audioservice
