/*
 * Loads and saves the settings document of its owner through a preset provider. lastState_ mirrors
 * the last document read or written, so a save without changes writes nothing and a file event
 * caused by the store's own save is ignored. An unusable file found by LoadState is moved aside
 * before default settings are written. Public operations take mutex_ and keep it while calling the
 * owner, so the owner's callbacks must not call back into the store.
 */
#include "framework/state_store.h"

#include "framework/json_file.h"
#include "framework/json_text.h"
#include "framework/preset_providers.h"
#include "log.h"
#include "platform/utf8_path.h"

#include <string>
#include <system_error>

namespace framework {

namespace fs = std::filesystem;

namespace detail {

CJsonResult NotAnObjectBut(const JsonValue& value) {
    CJsonResult result(false);
    result << " JSON is not an object but " << JsonValueToText(value);
    return result;
}

}  // namespace detail

namespace {

constexpr const char* kDebug = "(DEBUG_PRESETLOAD) ";
// Unusable state files kept aside: name.bad (the newest), name.bad.1, ... name.bad.3.
constexpr int kKeptUnusableFiles = 4;

void Log(int severity, const std::string& text) {
    detail::LogMain(severity, text, "CStateStore");
}

}  // namespace

// State is kept in memory until SetProvider is called. The debug switch tests only that its
// parameter was found, not which value it has.
CStateStore::CStateStore(IStateSettings& owner, const api::CParameters& parameters)
    : owner_(owner),
      provider_(std::make_shared<CPreset_Provider_Memory>()),
      stateName_(kDefaultStateName),
      debugLoading_(api::GetParameterBool(parameters, "DEBUG_PRESETLOAD").found) {}

CStateStore::~CStateStore() = default;

void CStateStore::Debug(std::string_view text) const {
    if (debugLoading_) Log(logcore::kVerb, kDebug + std::string(text));
}

// Turns a configured text into a bare file name with the wanted extension. For ".json",
// "presets/show" becomes "show.json" with a warning, and "show.txt" becomes "show.txt.json". An
// empty result means the text was refused, and the callers then keep the name they have.
fs::path CStateStore::CheckedName(std::string_view text, const char* extension, const char* kind) const {
    std::string name(text);
    if (platform::pathFromUtf8(name).extension() != extension) name += extension;
    // Settings come from Windows hosts too: both separators count.
    const std::size_t separator = name.find_last_of("/\\");
    // The root check catches a drive prefix without a separator, such as "C:show" on Windows.
    if (separator != std::string::npos || platform::pathFromUtf8(name).has_root_path()) {
        Log(logcore::kWarn, std::string("The ") + kind + " storage path has a path in it, ignored");
        // Cut by hand because filename() does not treat a backslash as a separator on every
        // platform.
        if (separator != std::string::npos) name.erase(0, separator + 1);
        name = platform::utf8FromPath(platform::pathFromUtf8(name).filename());
    }
    std::error_code ec;
    if (fs::is_directory(platform::pathFromUtf8(name), ec)) {
        Log(logcore::kError,
            std::string("The ") + kind + " storage path is a directory, reverting to default");
        return {};
    }
    return platform::pathFromUtf8(name);
}

void CStateStore::SetStateName(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const fs::path name = CheckedName(text, ".json", "state");
    if (name.empty()) return;
    stateName_ = name;
    Log(logcore::kVerb4, "Using " + platform::utf8FromPath(name) + " to store preset state");
}

void CStateStore::SetOnAirName(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const fs::path name = CheckedName(text, ".onair", "onair");
    if (name.empty()) return;
    if (name == stateName_ || name == kDefaultStateName) {
        Log(logcore::kError,
            "The onair storage path can not be same as state or default state, reverting to default");
        return;
    }
    onAirName_ = name;
    Log(logcore::kVerb4, "Using " + platform::utf8FromPath(name) + " to store preset onair");
}

void CStateStore::SetReadOnly(bool readOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    readOnly_ = readOnly;
}

void CStateStore::SetProvider(std::shared_ptr<api::CPreset_Provider> provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    provider_ = std::move(provider);
}

std::shared_ptr<api::CPreset_Provider> CStateStore::GetProvider() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return provider_;
}

fs::path CStateStore::GetStateName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateName_;
}

fs::path CStateStore::GetOnAirName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return onAirName_;
}

bool CStateStore::IsReadOnly() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readOnly_;
}

// Returns false only when the file cannot be read or has no settings, and the processor is not
// reloaded in those cases. Without a good provider it still reloads the processor and returns
// true.
bool CStateStore::LoadState() {
    std::lock_guard<std::mutex> lock(mutex_);
    Debug("Loading state from storage");
    if (!provider_ || !provider_->IsOk()) {
        Log(logcore::kWarn, "LoadState: no good provider");
        owner_.ReloadStateIntoProcessor();
        return true;
    }

    JsonDocument read;
    if (!LoadJsonFile(*provider_, read, stateName_)) {
        Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) + ": failed to read file (" +
                                 provider_->GetErrorText() + ")");
        // Must come before SetDefaultState: the save skips a document equal to lastState_, and the
        // default might then never be written.
        ForgetSavedState();
        if (MoveUnusableFileAside()) SetDefaultState();
        return false;
    }
    Debug("Loaded state file '" + platform::utf8FromPath(stateName_) + "'");
    // The object check comes first because HasMember may only be asked of an object.
    if (!read.IsObject() || !read.HasMember("settings")) {
        Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) + ": no settings");
        ForgetSavedState();
        if (MoveUnusableFileAside()) SetDefaultState();
        return false;
    }
    // Recorded before the settings are applied, because it describes what the file holds and not
    // what the owner accepted.
    lastState_.CopyFrom(read, lastState_.GetAllocator());

    CJsonResult accumulated;
    bool unused = false;
    const CJsonResult settings = owner_.ApplyStateSettings(read["settings"], false, unused);
    LogIgnoredErrors("LoadState: settings", settings);
    accumulated.Merge(settings);
    if (!accumulated.ok)
        Log(logcore::kError, "LoadState: failed to reload settings:" + accumulated.ToString());

    const auto preset = read.FindMember("preset");
    if (preset != read.MemberEnd()) {
        CJsonResult presetStep;
        // A null preset is accepted like an object; a value of another type becomes an error
        // result.
        if (!preset->value.IsNull() && !preset->value.IsObject())
            presetStep = detail::NotAnObjectBut(preset->value);
        LogIgnoredErrors("LoadState: preset", presetStep);
        accumulated.Merge(presetStep);
        if (!accumulated.ok) {
            Log(logcore::kError, "LoadState: failed to reload preset :" + accumulated.ToString());
        } else {
            Debug("preset reloaded from state");
        }
    } else {
        Debug("no preset data found in state");
    }

    // Reached even when settings or preset were reported as failed, so the processor follows
    // whatever the owner did accept.
    owner_.ReloadStateIntoProcessor();
    return true;
}

// Returns true when the caller may go on to the default state, either because the file was moved
// or because there is nothing to protect. Needs a non-null provider_ and mutex_ held.
bool CStateStore::MoveUnusableFileAside() {
    if (provider_->IsReadOnly() || readOnly_) return true;  // nothing will be written over it
    if (!provider_->Exists(stateName_)) return true;
    // Earlier copies move one place down (name.bad -> name.bad.1 -> ...), so that a second
    // unusable file never replaces the first; the oldest beyond the last place goes.
    const auto asideName = [this](int place) {
        fs::path name = stateName_;
        name += place == 0 ? std::string(".bad") : ".bad." + std::to_string(place);
        return name;
    };
    // With four places the last name ends in .bad.3; it is freed first so that the shift below has
    // room.
    if (provider_->Exists(asideName(kKeptUnusableFiles - 1)))
        provider_->Remove(asideName(kKeptUnusableFiles - 1));
    // Runs from the oldest copy to the newest: .bad.2 goes to .bad.3, .bad.1 to .bad.2, then .bad
    // to .bad.1. In the other order each rename would land on a copy that has not moved yet.
    for (int place = kKeptUnusableFiles - 2; place >= 0; --place) {
        if (provider_->Exists(asideName(place))) provider_->Rename(asideName(place), asideName(place + 1));
    }
    const fs::path aside = asideName(0);
    if (!provider_->Rename(stateName_, aside)) {
        Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) +
                                 ": unusable file could not be moved to " + platform::utf8FromPath(aside) +
                                 " (" + provider_->GetErrorText() + "), default state not written");
        // Tells LoadState not to write the default, which would destroy the only copy of the file.
        return false;
    }
    Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) + ": unusable file moved to " +
                             platform::utf8FromPath(aside));
    return true;
}

void CStateStore::ForgetSavedState() {
    // What the file held is gone (moved aside, damaged, unreadable): the next save must write.
    lastState_.SetNull();
    // Null differs from the object that a save builds, so the next change on a read-only store is
    // reported again.
    readOnlyNoted_.SetNull();
}

// The default is whatever the owner writes as its settings at this moment. The mutex is already
// held, so this uses SaveStateLocked; SaveState would lock it a second time.
void CStateStore::SetDefaultState() {
    Log(logcore::kInfo, "Initializing default state");
    SaveStateLocked();
    Debug("Initializing default state: done");
}

bool CStateStore::SaveState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SaveStateLocked();
}

// Needs mutex_ held. Returns false only when the owner cannot write its settings or the file
// cannot be saved; an unchanged document or a read-only store counts as success.
bool CStateStore::SaveStateLocked() {
    JsonDocument current;
    current.SetObject();
    const CJsonResult written = owner_.WriteStateSettings(current);
    if (!written.ok) {
        Log(logcore::kError, "Failed to save settings state (" + written.ToString() + ")");
        return false;
    }
    if (current == lastState_) return true;

    // A missing provider is handled like a read-only one: the change is noted and the call
    // succeeds.
    if (!provider_ || provider_->IsReadOnly() || readOnly_) {
        // Reported once per change; the file keeps what it holds.
        if (!(current == readOnlyNoted_)) {
            Log(logcore::kVerb3, "Settings changes detected (but state is read-only)");
            readOnlyNoted_.CopyFrom(current, readOnlyNoted_.GetAllocator());
        }
        return true;
    }

    Log(logcore::kVerb3, "Settings changes detected: saving");
    if (!SaveJsonFile(*provider_, current, stateName_)) {
        Log(logcore::kError, "Failed to save settings state (" + provider_->GetErrorText() + ")");
        return false;
    }
    // Only a written document counts as saved, so a failed save is tried again.
    lastState_.Swap(current);
    return true;
}

// Handles an outside change of the state file. The first flag of the result reports applied
// changes and the second a failure; an empty result means there was nothing to do. Unlike
// LoadState, it neither moves a bad file aside, nor writes a default, nor reloads the processor.
CStateStore::SyncResult CStateStore::SynchronizeStateLoad() {
    std::lock_guard<std::mutex> lock(mutex_);
    Debug("state file event on storage, checking changes");
    if (!provider_ || !provider_->IsOk()) {
        Debug("state file event on storage, but preset provider is *NOT* OK");
        return {};
    }
    JsonDocument read;
    if (!LoadJsonFile(*provider_, read, stateName_)) {
        Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) + ": failed to read file (" +
                                 provider_->GetErrorText() + ")");
        // With the mirror empty, the next save writes even unchanged settings, and a file restored
        // to its former content is applied instead of being taken for an echo.
        ForgetSavedState();
        return {false, true};
    }
    // The echo of the store's own save (or of the last read) is no change: applying it could
    // revert settings set since.
    if (read == lastState_) {
        Debug("state file event on storage, there was no change");
        return {};
    }
    if (!read.IsObject() || !read.HasMember("settings")) {
        Log(logcore::kError, "Loading " + platform::utf8FromPath(stateName_) + ": no settings");
        ForgetSavedState();
        return {false, true};
    }
    // Recorded before applying, so a file whose settings are refused is not tried again on the
    // next event unless its content changes.
    lastState_.CopyFrom(read, lastState_.GetAllocator());
    bool changed = false;
    const CJsonResult settings = owner_.ApplyStateSettings(read["settings"], true, changed);
    LogIgnoredErrors("SynchronizeStateLoad: settings", settings);
    if (!settings.ok) {
        Log(logcore::kError, "SynchronizeStateLoad: failed to reload settings:" + settings.ToString());
        return {false, true};
    }
    if (!changed) {
        Debug("state file event on storage, there was no change");
        return {};
    }
    Debug("state file event on storage, updated settings");
    return {true, false};
}

}  // namespace framework
