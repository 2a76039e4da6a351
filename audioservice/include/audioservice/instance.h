#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audioservice/configuration.h"
#include "audioservice/driver_channel.h"
#include "audioservice/instance_name.h"
#include "audioservice/instance_trace.h"
#include "audioservice/library_instance.h"
#include "audioservice/secret_reader.h"
#include "platform/events.h"

// One virtual audio device of the driver, run by its own thread for as long as the device is
// present: in a loop of library-instance cycles it creates a processing-library instance with the
// instance's settings, starts its web server, hands it the name and administrator account, opens
// the device's channel and moves every chunk from the driver through the library and back, while
// a registry-watch thread applies later changes of the instance's values in place.

namespace audioservice {

// Set to "1", the instance threads keep normal priority instead of time-critical and above-normal
// (where the process may raise them, time-critical is real-time scheduling: tests and CI, which
// run as root, would starve the machine).
inline constexpr std::string_view kNormalPrioritySetting = "QUIRAL_SERVICE_NORMAL_PRIORITY";

// Locks, always in this order: the instance manager's lock -> the instance lock -> the channel
// lock; the channel's state lock is never held with another. The instance thread holds the
// instance lock only for a name update and the retry wait; a transfer runs without a lock.
class CInstance {
  public:
    // `loader` and `secrets` (which decodes the administrator passwords) outlive the object.
    // Starts nothing; the channel is closed.
    CInstance(const quiral::helper::CDynLoader& loader, const CSecretReader& secrets,
              std::u16string interfacePath, std::shared_ptr<CConfigInstance> configuration);
    // Stops and joins the instance thread. Never called on that thread.
    virtual ~CInstance();
    CInstance(const CInstance&) = delete;
    CInstance& operator=(const CInstance&) = delete;

    // [manager] Clears the stop and restart flags and starts the instance thread; when it runs
    // already, logs FATAL "Thread already running for " and the name and starts nothing.
    // std::system_error when the system cannot create the thread.
    void StartThread();

    // [any-thread] Asks the thread to end for good: interrupts a transfer and the retry wait.
    // Does not wait. A second call does nothing.
    void Stop();

    // [manager, under its lock] Asks the current library-instance cycle to end and a new one to
    // begin with freshly read values; nothing while a restart is pending. Whether it asked.
    bool RequestRestart();

    const std::u16string& InstanceId() const noexcept { return instanceId_; }
    const std::u16string& InterfacePath() const noexcept { return interfacePath_; }
    // [tests] Whether the thread has ended by itself (stop flag and thread not running).
    bool Stopping() const noexcept { return stop_.load() != 0; }

  private:
    friend void WatchInstanceRegistry(CInstance& instance,
                                      const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                                      platform::ManualResetEvent& watchStop,
                                      quiral::CProcessingInstance& wrapper, const CTraceActivity& loop);
    struct AudioBuffers;

    void InstanceThread();
    void ProcessingLoop();
    // One library-instance cycle.
    void RunCycle(const CTraceActivity& thread, AudioBuffers& audio);
    void DeviceLoop(quiral::CProcessingInstance& wrapper,
                    const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                    const CTraceActivity& loop, AudioBuffers& audio);
    // Opens the channel, or waits up to a second for the next try; whether it is open.
    bool OpenChannel(const CTraceActivity& loop);
    void AudioLoop(quiral::CProcessingInstance& wrapper, const CTraceActivity& loop, AudioBuffers& audio);
    // [instance thread, after 10 failed transfers in a row] One chunk period, ended early by Stop
    // or a restart.
    void WaitAfterFailures(std::uint32_t frames);
    // Once the audio loop has lost its channel: closes it, waits (bounded) for the removal's
    // decision and logs it; the device loop reopens the channel.
    void HandleChannelLoss();
    // [under the instance lock] The name becomes `name` for the log, the traces and the wrapper.
    void Rename(const std::u16string& name);
    // [instance thread] The thread priority, unless kNormalPrioritySetting keeps it normal.
    bool SetPriority(int priority) const;

    const quiral::helper::CDynLoader& loader_;
    const CSecretReader& secrets_;
    const std::u16string interfacePath_;
    const std::shared_ptr<CConfigInstance> configuration_;
    const std::u16string instanceId_;
    std::u16string name_;  // written under the instance lock
    CInstanceNameSlots threadNames_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    CDriver channel_;
    std::atomic<std::uint8_t> stop_{0};
    std::atomic<std::uint8_t> restart_{0};
    const bool normalPriority_;
};

// Starts the wrapper's web server on the ports (the caller starts none when both are 0) and keeps
// its id in the wrapper, so that the close stops whatever was started; false when a port asked for is not
// served (the caller logs it): the library has no Webserver, gives no id, or its Webserver_Status lacks the
// port's bit or is negative. Without Webserver_Status the server counts as started. [owner of the wrapper]
bool StartWebServer(const quiral::helper::CDynLoader& loader, quiral::CInstance& wrapper,
                    std::uint32_t httpPort, std::uint32_t httpsPort);

// The registry-watch thread's body, for one audio loop: applies the changes of the instance's key
// (ports, then name, then password) under the instance lock until `watchStop` is set or the
// instance stops or restarts; a failure stops the instance for good.
void WatchInstanceRegistry(CInstance& instance,
                           const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                           platform::ManualResetEvent& watchStop, quiral::CProcessingInstance& wrapper,
                           const CTraceActivity& loop);

// The device side's records of the instance manager and its instances, on the main logger.
DeviceLog MainDeviceLog();

}  // namespace audioservice
