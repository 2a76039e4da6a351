#pragma once
// The object the factory hands out: checks the caller's arguments and the call order, owns the
// engine while initialized, maps engine codes to REZUVEVA_Error and passes the engine's audio and
// notices on to the caller's listener. It takes no lock: the caller serialises its calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frontend/embedder_config.h"
#include "frontend/embedder_interface.h"
#include "frontend/engine.h"

namespace TresilMedia {

// Makes the engine for a layer configuration (null when there is none for it).
using EngineFactory = std::function<tresilmedia::AwmSyncEmbedder*(int32_t layerConfiguration)>;

// The channel table and the selected channel name.
class CDornCommonEmbedderImpl {
  public:
    CDornCommonEmbedderImpl() = default;
    ~CDornCommonEmbedderImpl();
    CDornCommonEmbedderImpl(const CDornCommonEmbedderImpl&) = delete;
    CDornCommonEmbedderImpl& operator=(const CDornCommonEmbedderImpl&) = delete;

    // Once, at creation; throws std::bad_alloc when the C heap runs out.
    void LoadTable(const std::vector<ChannelRow>& rows);
    REZUVEVA_Error GetChannelNameList(const char* const** names, uint64_t* count) const;
    REZUVEVA_Error GetChannelNameIDList(const char* const** names, const int64_t** identifiers,
                                        uint64_t* count) const;
    REZUVEVA_Error SetChannelName(IEmbedderListener* listener, const char* name);
    // The identifier of the first row named name; 80 (reported) when none.
    REZUVEVA_Error InitAwmEmbedderParameters(IEmbedderListener* listener, const std::string& name,
                                             int64_t& identifier) const;
    const std::string& SelectedChannel() const { return selected_; }

  private:
    // The identifier of the first row named name; null when none.
    const int64_t* Find(std::string_view name) const;

    char** names_ = nullptr;  // C heap, as are the copies
    int64_t* identifiers_ = nullptr;
    uint64_t count_ = 0;
    bool loaded_ = false;
    std::string selected_;
};

class CDornLiveAudioEmbedderImpl final : public IDornLiveAudioEmbedder,
                                         private tresilmedia::AwmSyncEmbedderListener {
  public:
    explicit CDornLiveAudioEmbedderImpl(IEmbedderListener* listener);
    // engineFactory replaces the library's engines (tests run them over a fake core).
    CDornLiveAudioEmbedderImpl(IEmbedderListener* listener, EngineFactory engineFactory);
    // Finalizes a still initialized embedder first: the engine's threads call into this object.
    ~CDornLiveAudioEmbedderImpl() override;

    // Creation's loading step: settings and channel table from the configuration sources. Reports
    // its failure (and any warning) to the listener; answers the loader's code.
    REZUVEVA_Error LoadConfiguration(const std::string& folder, const std::string& source);
    // Settings and table already at hand.
    void SetConfiguration(const EmbedderConfiguration& configuration);

    REZUVEVA_Error Initialize() override;
    REZUVEVA_Error Reserved(void* argument) override;
    REZUVEVA_Error Finalize() override;
    REZUVEVA_Error AddAudioBuffer(const void* data, int32_t bytes, int64_t stamp) override;
    REZUVEVA_Error EnableRecord(const char* folder) override;
    REZUVEVA_Error GetParameters(IEmbedderParameters** parameters) override;
    REZUVEVA_Error SetMetadataFilePath(const char* path) override;
    REZUVEVA_Error GetChannelNameList(const char* const** names, uint64_t* count) override;
    REZUVEVA_Error GetChannelNameIDList(const char* const** names, const int64_t** identifiers,
                                        uint64_t* count) override;
    REZUVEVA_Error SetChannelName(const char* name) override;
    REZUVEVA_Error ResynchronizeTimecode() override;
    REZUVEVA_Error SetThreadCPUAffinity(uint64_t mask) override;
    REZUVEVA_Error SetThreadPriority(int32_t priority) override;

    bool IsInitialized() const { return engine_ != nullptr; }

    static constexpr int32_t kPriorityNotSet = 0x7fffffff;

  private:
    class Parameters final : public IEmbedderParameters {
      public:
        REZUVEVA_Error SetBitsPerSample(int32_t bits) override;
        REZUVEVA_Error SetChannels(int32_t channelCount) override;
        int32_t bitsPerSample = 0;
        int32_t channels = 0;
    };

    // Initialize's engine step: format, record, start announcement.
    REZUVEVA_Error InitializeEngine();
    // Finalize, also as the clean-up of a failed step.
    REZUVEVA_Error FinalizeEngine();
    // Finalizes after a failed engine step and maps its code.
    REZUVEVA_Error FailEngine(int32_t engineCode);

    void OnPayloadEvent(const tresilmedia::AwmPayloadEvent* event) override;
    void OnEngineEvent(const EmbedderMessage* message) override;
    void OnEngineInfo(const tresilmedia::AwmEngineInfo* info) override;
    void OnAudioOutput(const void* data, int32_t bytes, int64_t stamp) override;

    IEmbedderListener* const listener_;
    EngineFactory engineFactory_;
    WatermarkSettings settings_;
    std::string recordFolder_;
    bool recordRequested_ = false;
    std::unique_ptr<tresilmedia::AwmSyncEmbedder> engine_;
    bool initializationComplete_ = false;
    bool engineStarted_ = false;
    uint64_t cpuMask_ = 0;
    int32_t priority_ = kPriorityNotSet;
    std::string metadataPath_;
    CDornCommonEmbedderImpl channels_;
    Parameters parameters_;
    bool parametersFetched_ = false;
};

}  // namespace TresilMedia
