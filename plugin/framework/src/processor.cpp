#include "framework/processor.h"

namespace framework {

// Out of line on purpose: see the header.
IProcessor::~IProcessor() = default;
void IProcessor::BindPresetProvider(std::shared_ptr<api::CPreset_Provider>) {}
bool IProcessor::StartUpdate(std::shared_ptr<api::CHostServices>) {
    return true;
}
void IProcessor::StopUpdate() {}
void IProcessor::ReloadState() {
    ApplySettings();
}
DelayFraction IProcessor::GetEstimatedDelay() {
    return kNoDelay;
}
void IProcessor::ApplyMetadata(CMetadataStore&) {}

}  // namespace framework
