#pragma once
// CPreset_Provider_Custom: a preset provider that stores every named text through the host's
// preset-manager callbacks (SetPresetManager). The host's callbacks and user data must stay
// valid while the provider lives; they may be entered from several threads at once.
//
// Host name of a preset N: parent(N) / folder name / filename(N).
// A written text reaches the host when its stream is destroyed. When the host refuses it, the
// provider logs ERROR, sets error 5 with a text naming the host write, and the following Rename
// of that name fails without asking the host, so a save through a temporary name fails as a
// whole.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "api/plugin_abi.h"
#include "api/preset_provider.h"

namespace api {

struct PresetManagerCallbacks {
    QuiralPresetReadFn read = nullptr;
    QuiralPresetFreeFn free_text = nullptr;  // may be null
    QuiralPresetWriteFn write = nullptr;
    QuiralPresetExistsFn exists = nullptr;
    QuiralPresetListFn list = nullptr;
    QuiralPresetFreeListFn free_list = nullptr;
    QuiralPresetRemoveFn remove = nullptr;
    QuiralPresetRenameFn rename = nullptr;
    void* user = nullptr;
};

class CPreset_Provider_Custom final : public CPreset_Provider {
  public:
    // folder_name is UTF-8; host_read_only makes the provider read-only for good.
    CPreset_Provider_Custom(const PresetManagerCallbacks& callbacks, bool host_read_only,
                            std::string folder_name);
    ~CPreset_Provider_Custom() override;

    bool IsReadOnly() const override;
    bool IsOk() override { return true; }
    bool Exists(const std::filesystem::path& name) override;
    bool Remove(const std::filesystem::path& name) override;
    bool Rename(const std::filesystem::path& old_name, const std::filesystem::path& new_name) override;
    std::unique_ptr<std::istream> Read(const std::filesystem::path& name,
                                       std::ios_base::openmode mode) override;
    std::unique_ptr<std::ostream> Write(const std::filesystem::path& name,
                                        std::ios_base::openmode mode) override;
    std::vector<std::filesystem::path> GetAll() override;
    std::filesystem::path GetPath() override { return {}; }

    // The name under which the host stores the preset `name`.
    std::filesystem::path HostName(const std::filesystem::path& name) const;

  private:
    friend class CustomWriteStream;
    // Called by a write stream when it is destroyed: hands the text to the host.
    void Deliver(const std::filesystem::path& host_name, const std::string& text);

    PresetManagerCallbacks callbacks_;
    bool hostReadOnly_;
    std::filesystem::path folder_;
    std::mutex failedLock_;                         // guards failedWrites_ (writers may run at once)
    std::set<std::filesystem::path> failedWrites_;  // host names whose last write the host refused
};

}  // namespace api
