/*
 * Stores presets through callbacks supplied by the host. Names get the provider's folder inserted
 * and go out as UTF-16. A read copies the host's text into a string stream; a write collects text
 * in a stream whose destructor passes it to Deliver, which calls the host and remembers failures
 * in failedWrites_. Rename consults that set, so the write stream must be destroyed before its
 * file is renamed, or the outcome is not yet known.
 */
#include "api/preset_provider_custom.h"

#include <sstream>

#include "api/host_log.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace api {

namespace {

std::u16string HostText(const std::filesystem::path& path) {
    return path.u16string();
}

}  // namespace

// Collects the text; hands it to the host when destroyed.
class CustomWriteStream final : public std::ostream {
  public:
    // The mode always gains the out flag, so the buffer accepts text whatever the caller passed.
    CustomWriteStream(std::shared_ptr<CPreset_Provider> keep, CPreset_Provider_Custom& provider,
                      std::filesystem::path host_name, std::ios_base::openmode mode)
        : std::ostream(nullptr),
          keep_(std::move(keep)),
          provider_(provider),
          hostName_(std::move(host_name)),
          buffer_(mode | std::ios_base::out) {
        // The base is built before buffer_ exists, so it starts with a null buffer and in a bad
        // state; attaching the real one here also clears that state.
        rdbuf(&buffer_);
    }
    // The host sees nothing until this point, and flushing the stream sends nothing. A caller
    // learns of a failed write only afterwards, through the provider's error or a refused Rename.
    ~CustomWriteStream() override { provider_.Deliver(hostName_, buffer_.str()); }

  private:
    std::shared_ptr<CPreset_Provider> keep_;  // the provider lives at least as long as the stream
    CPreset_Provider_Custom& provider_;
    std::filesystem::path hostName_;
    std::stringbuf buffer_;
};

CPreset_Provider_Custom::CPreset_Provider_Custom(const PresetManagerCallbacks& callbacks, bool host_read_only,
                                                 std::string folder_name)
    : callbacks_(callbacks),
      hostReadOnly_(host_read_only),
      folder_(std::filesystem::path(platform::utf8ToUtf16(folder_name))) {}

CPreset_Provider_Custom::~CPreset_Provider_Custom() {
    try {
        PLUGIN_LOG(kMainLogger, logcore::kWarn) << "deleting CPreset_Provider_Custom";
    } catch (...) {
    }
}

bool CPreset_Provider_Custom::IsReadOnly() const {
    return hostReadOnly_ || ReadOnlyFlag();
}

// Puts the folder before the last part of the name: with folder "Mine", "a/b.json" becomes
// "a/Mine/b.json" and "b.json" becomes "Mine/b.json".
std::filesystem::path CPreset_Provider_Custom::HostName(const std::filesystem::path& name) const {
    return name.parent_path() / folder_ / name.filename();
}

// The host callbacks answer 0 for yes or success, so each result is compared with 0.
bool CPreset_Provider_Custom::Exists(const std::filesystem::path& name) {
    return callbacks_.exists(HostText(HostName(name)).c_str(), callbacks_.user) == 0;
}

bool CPreset_Provider_Custom::Remove(const std::filesystem::path& name) {
    return callbacks_.remove(HostText(HostName(name)).c_str(), callbacks_.user) == 0;
}

bool CPreset_Provider_Custom::Rename(const std::filesystem::path& old_name,
                                     const std::filesystem::path& new_name) {
    const std::filesystem::path from = HostName(old_name);
    {
        std::lock_guard<std::mutex> guard(failedLock_);
        // The text under this name never reached the host: renaming would put a stale text in
        // place of the good one.
        if (failedWrites_.erase(from) != 0) return false;
    }
    // The host is called after the lock is released. A refusal above has already erased the mark,
    // so repeating the same rename does reach the host.
    return callbacks_.rename(HostText(from).c_str(), HostText(HostName(new_name)).c_str(), callbacks_.user) ==
           0;
}

// A null answer from the host becomes a null stream. Otherwise the text is copied, so the host's
// block can be given back at once, both on success and when making the stream throws. The free
// callback is optional here.
std::unique_ptr<std::istream> CPreset_Provider_Custom::Read(const std::filesystem::path& name,
                                                            std::ios_base::openmode mode) {
    char* text = callbacks_.read(HostText(HostName(name)).c_str(), callbacks_.user);
    if (text == nullptr) return nullptr;
    std::unique_ptr<std::istream> stream;
    try {
        stream = std::make_unique<std::istringstream>(std::string(text), mode | std::ios_base::in);
    } catch (...) {
        if (callbacks_.free_text != nullptr) callbacks_.free_text(text, callbacks_.user);
        throw;
    }
    if (callbacks_.free_text != nullptr) callbacks_.free_text(text, callbacks_.user);
    return stream;
}

std::unique_ptr<std::ostream> CPreset_Provider_Custom::Write(const std::filesystem::path& name,
                                                             std::ios_base::openmode mode) {
    // Locking the weak pointer gives null instead of throwing when no shared_ptr owns the
    // provider; in that case the caller must keep the provider alive longer than the stream.
    return std::make_unique<CustomWriteStream>(weak_from_this().lock(), *this, HostName(name), mode);
}

// A later success erases the mark of an earlier failure, so a name written twice is judged by the
// newer answer. The host is called outside failedLock_, which guards only the set.
void CPreset_Provider_Custom::Deliver(const std::filesystem::path& host_name, const std::string& text) {
    try {
        const bool ok = callbacks_.write(HostText(host_name).c_str(), text.c_str(), callbacks_.user) == 0;
        {
            std::lock_guard<std::mutex> guard(failedLock_);
            if (ok)
                failedWrites_.erase(host_name);
            else
                failedWrites_.insert(host_name);
        }
        if (!ok) {
            const std::string what = "Host preset write failed for " + platform::utf8FromPath(host_name);
            PLUGIN_LOG(kMainLogger, logcore::kError) << what;
            SetErrorInfo(5, what);
        }
    } catch (...) {
        // Runs in a stream's destructor: nothing may escape.
    }
}

// The host returns an array of names ended by a null pointer; a null array means no presets and
// nothing to free. A non-null array is handed back on both paths, so free_list must be set
// whenever list can return one.
std::vector<std::filesystem::path> CPreset_Provider_Custom::GetAll() {
    char16_t** names = callbacks_.list(callbacks_.user);
    std::vector<std::filesystem::path> result;
    if (names == nullptr) return result;
    try {
        for (char16_t** it = names; *it != nullptr; ++it)
            result.push_back(HostName(std::filesystem::path(*it)));
    } catch (...) {
        callbacks_.free_list(names, callbacks_.user);
        throw;
    }
    callbacks_.free_list(names, callbacks_.user);
    return result;
}

}  // namespace api
