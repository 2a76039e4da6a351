// The update work of a processing object: the update timer, the state-file watch and the
// metadata event over the host's services.

#include <utility>

#include "api/host_io.h"
#include "api/host_log.h"
#include "api/host_services.h"
#include "api/instance_name.h"
#include "api/preset_provider.h"
#include "framework/orvane_processing.h"

namespace framework {

// The metadata store's listener: each change triggers the host's manual event, whose function
// runs later on a host thread (the store's mutex is held while listeners are told).
class COrvaneProcessing::MetadataEvent final : public IMetadataListener {
  public:
    explicit MetadataEvent(std::unique_ptr<api::CHostManualEvent> event) : event_(std::move(event)) {}
    void Notify() override { Trigger(); }
    void Trigger() {
        if (event_) event_->Trigger();
    }

  private:
    std::unique_ptr<api::CHostManualEvent> event_;
};

void COrvaneProcessing::TearDownUpdate() {
    // The host calls no callback of an object after its destroy entry has returned, so once these
    // are gone nothing of the old update can reach this object any more.
    if (metadataEvent_) {
        metadataStore_.RemoveListener(metadataEvent_);
        metadataEvent_.reset();
    }
    updateTimer_.reset();
    stateFileWatch_.reset();
}

bool COrvaneProcessing::StartUpdate(std::shared_ptr<api::CHostServices> services) {
    // What a previous start holds goes before the new services are taken: its callbacks name
    // the old adapter.
    TearDownUpdate();
    hostServices_ = std::move(services);
    if (!hostServices_) return false;

    updateTimer_ = hostServices_->CreateTimer([this] { UpdateTick(); }, true);
    updateTimer_->Start(10);

    if (std::shared_ptr<api::CPreset_Provider> provider = stateStore_.GetProvider()) {
        const std::filesystem::path folder = provider->GetPath();
        if (!folder.empty() && !fileMode_) {
            stateFileWatch_ = hostServices_->CreateFsWatch(
                folder, true, [this](std::int32_t kind, const std::filesystem::path& path) {
                    OnStateFileChanged(kind, path);
                });
        }
    }

    metadataEvent_ =
        std::make_shared<MetadataEvent>(hostServices_->CreateManualEvent([this] { MetadataFunction(); }));
    metadataStore_.AddListener(metadataEvent_);
    if (!metadataStore_.ListUnflaggedNames().empty()) metadataEvent_->Trigger();
    return true;
}

void COrvaneProcessing::StopUpdate() {
    TearDownUpdate();
    hostServices_.reset();
}

void COrvaneProcessing::UpdateTick() {
    api::ScopedInstanceName scope(instanceName_.c_str());
    const bool activeChanged = changed_.exchange(0) != 0;
    const bool reapply = reapplyRequested_.exchange(0) != 0;
    if (!activeChanged && !reapply) return;
    std::lock_guard<std::mutex> lock(settingsLock_);
    // Null while the concrete object is being destroyed.
    if (IProcessor* processor = processor_.load()) processor->ApplySettings();
}

void COrvaneProcessing::MetadataFunction() {
    api::ScopedInstanceName scope(instanceName_.c_str());
    if (IProcessor* processor = processor_.load()) processor->ApplyMetadata(metadataStore_);
}

void COrvaneProcessing::OnStateFileChanged(std::int32_t kind, const std::filesystem::path& path) {
    // Only bare names inside the watched folder count.
    if (path.has_parent_path() || path.has_root_path()) return;
    std::shared_ptr<api::CPreset_Provider> provider = stateStore_.GetProvider();
    if (!provider) return;
    const bool exists = provider->Exists(path);
    if (kind == 3 && exists) return;
    if (path != stateStore_.GetStateName()) return;
    if (kind == 3 || kind == 4) {
        PLUGIN_LOG(api::kMainLogger, logcore::kWarn) << "State has been deleted on storage";
        return;
    }
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb5) << "State has been created/updated on storage";
    const CStateStore::SyncResult result = stateStore_.SynchronizeStateLoad();
    if (result.changed) {
        PLUGIN_LOG(api::kMainLogger, logcore::kVerb) << "State update from storage change";
        ApplySettingsToProcessor();
    } else if (result.failed) {
        PLUGIN_LOG(api::kMainLogger, logcore::kWarn) << "State update from storage failed";
    }
}

}  // namespace framework
