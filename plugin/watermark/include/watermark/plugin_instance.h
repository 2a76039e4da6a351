#pragma once
// CPluginInstance: the handle the host holds for one processing instance, from CreateInstance3
// to DeleteInstance, and the work of the per-instance entries (the table's entries wrap these
// in their guard: null handle, instance-name context, exceptions).
//
// The instance has no lock: its processing object guards its own data. StartUpdate,
// StopUpdate, TerminateUpdate and DeleteInstance must not run at the same time for one
// instance; ProcessAudio [audio-thread] may run during every other entry but DeleteInstance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/parameters.h"
#include "api/plugin_abi.h"
#include "watermark/watermark_processing.h"

namespace api {
class CHostServices;
class CHostTimer;
}  // namespace api

namespace watermark {

// The FILE_MODE decision of the instance creation.
struct FileModeChoice {
    bool refused = false;      // the creation is refused (the message is logged)
    bool fileMode = false;     // the instance runs in file mode
    std::int32_t seconds = 0;  // the run's length; 0: not given
};

// Reads FILE_MODE (absent or empty: no file mode; otherwise a whole number of seconds, 0 or more,
// within the 32-bit range, as strtol with base 0 reads it) and logs as the creation does.
FileModeChoice ChooseFileMode(const api::CParameters& parameters);

// The delay in frames at 48000 Hz, rounded up, of n frames at r Hz (0 for r of 0 or below).
std::int32_t DelayFramesAt48k(std::int32_t frames, std::int32_t rate);
// The same for a delay fraction in seconds (numerator, denominator).
std::int32_t DelayFramesAt48k(framework::DelayFraction delay);

class CPluginInstance {
  public:
    // Steps of the creation from the processing object on; the caller has decided the file mode.
    // Throws when the processing object cannot be built.
    CPluginInstance(const HostInfo* host, const api::CParameters& parameters, std::string name,
                    std::string traceName, const FileModeChoice& fileMode, std::uint32_t frames);
    // Destroys the processing object first, then the log-flush timer and the host services.
    ~CPluginInstance();
    CPluginInstance(const CPluginInstance&) = delete;
    CPluginInstance& operator=(const CPluginInstance&) = delete;

    const std::string& Name() const { return name_; }
    CWatermarkProcessing& Processing() { return *processing_; }
    const api::CParameters& Parameters() const { return *parameters_; }

    void StartUpdate(void* hostContext);
    void StopUpdate();
    void TerminateUpdate();
    std::int32_t TerminateInstance();
    // Terminates when needed, flushes the log ring, logs the speed and saves the state.
    void PrepareDelete();
    // [audio-thread] Refuses (logging through the audio-path logger) null buffers and buffers that
    // are not 64-byte aligned.
    void ProcessAudio(const float* input, float* output);
    std::int32_t EstimatedDelay(const std::string& auxId);

  private:
    const HostInfo* host_;
    std::unique_ptr<api::CParameters> parameters_;
    std::string name_;
    std::string traceName_;
    std::shared_ptr<api::CHostServices> hostServices_;
    std::shared_ptr<api::CHostTimer> logFlushTimer_;
    std::unique_ptr<CWatermarkProcessing> processing_;
    bool terminated_ = false;
};

// The whole creation: file mode, name, logging set-up, chunk size, the instance, its auxiliary
// outputs and its preset provider. Null when refused (logged). Throws on unexpected failures
// and on a null host record or text 2;
// a refused or failed creation leaves nothing behind. Runs under the name's context itself.
CPluginInstance* CreatePluginInstance(const HostInfo* host, const char* text2, const char16_t* storagePath,
                                      const api::CParameters& parameters, std::uint32_t frames);

// The instance behind a handle, and back.
inline CPluginInstance* InstanceFromHandle(QuiralInstance* handle) {
    return reinterpret_cast<CPluginInstance*>(handle);
}
inline QuiralInstance* HandleFromInstance(CPluginInstance* instance) {
    return reinterpret_cast<QuiralInstance*>(instance);
}

}  // namespace watermark
