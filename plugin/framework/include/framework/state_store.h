#pragma once
// CStateStore: the state file of one processing object, kept through the instance's preset
// provider.
//
// The store loads the settings record from the file when the host asks (LoadState), writes
// it when the settings differ from what the file last held (SaveState), and re-reads it
// when the file changed in storage (SynchronizeStateLoad). The file holds
// {"settings": <the settings form>} and may hold a "preset" object that is never read.
//
// Threads and locks: the three operations may come from any host thread and the state-file
// watch; the store's own mutex serialises them. The settings record is read and written
// under the settings lock, which IStateSettings takes itself. Lock order: store mutex, then
// settings lock, then processor mutex; so no operation of the store may be called with the
// settings lock held.
//
// Nothing is lost: a save that fails is tried again at the next SaveState; a file that
// exists but cannot be read or holds no settings is moved aside (its name + ".bad"; earlier
// such copies move on to ".bad.1" and so on, the oldest of four dropped) before the defaults
// are written; after any failed read nothing counts as saved, so the current settings are
// written at the next save whatever the file held before; the file read back after the
// store's own save changes nothing.

#include "api/parameters.h"
#include "api/preset_provider.h"
#include "framework/json_member.h"
#include "framework/json_result.h"
#include "framework/json_types.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace framework {

// What the store needs of the processing object that owns the settings record.
class IStateSettings {
  public:
    virtual ~IStateSettings() = default;

    // [takes the settings lock] Writes the live record as the member "settings" of the
    // object `document`, as the state file holds it.
    virtual CJsonResult WriteStateSettings(JsonValue& document) = 0;

    // [takes the settings lock] Applies the value of the state file's "settings" member
    // (ReadStateSettingsForm) to the live record (synchronize false), or to a copy of it
    // that the live record takes when the result is ok and the copy differs (synchronize
    // true). `changed` tells whether the live record took new values in that second case.
    virtual CJsonResult ApplyStateSettings(const JsonValue& settings, bool synchronize, bool& changed) = 0;

    // [takes the settings lock, then the processor mutex] Hands the loaded settings to the
    // processor.
    virtual void ReloadStateIntoProcessor() = 0;
};

// The reading walk of a state file's "settings" value whose record lives under the member
// `recordName` ("wm"): null changes nothing; a non-object fails (" JSON is not an object
// but ..."); an absent or null record changes nothing, a non-object record is an ignored
// (nested) error; `readMembers(record, flags)` reads the record's members, each failing
// member nested (JSON_NEST_ERRORS is set). The nested errors carry `recordName`.
template <class ReadMembers>
CJsonResult ReadStateSettingsForm(const JsonValue& settings, const char* recordName,
                                  ReadMembers&& readMembers);

class CStateStore {
  public:
    struct SyncResult {
        bool changed = false;  // the settings record took new values from the file
        bool failed = false;   // the file was not read or its settings were not applied
    };

    // Starts with the state name "state.json", no on-air name, not read-only and a memory
    // provider of its own. DEBUG_PRESETLOAD present (whatever its value) adds
    // "(DEBUG_PRESETLOAD) " records.
    CStateStore(IStateSettings& owner, const api::CParameters& parameters);
    ~CStateStore();
    CStateStore(const CStateStore&) = delete;
    CStateStore& operator=(const CStateStore&) = delete;

    // ".json" is appended unless the name ends so; folders ("/" or "\") are dropped with a
    // WARN; the name of an existing directory is refused with an ERROR.
    void SetStateName(std::string_view text);
    // The same with ".onair"; a name equal to the state name or the default is refused.
    // Stored only: no on-air file is read or written.
    void SetOnAirName(std::string_view text);
    void SetReadOnly(bool readOnly);
    void SetProvider(std::shared_ptr<api::CPreset_Provider> provider);

    std::shared_ptr<api::CPreset_Provider> GetProvider() const;
    std::filesystem::path GetStateName() const;
    std::filesystem::path GetOnAirName() const;
    bool IsReadOnly() const;

    // True when the file was read (or there is no usable provider); false when the default
    // state was set up instead.
    bool LoadState();
    // True when nothing had to be written, when the state is read-only, or when the write
    // succeeded.
    bool SaveState();
    SyncResult SynchronizeStateLoad();

  private:
    bool SaveStateLocked();
    void SetDefaultState();
    // After a failed read: nothing counts as saved, so the next save writes the current state.
    void ForgetSavedState();
    // Moves an existing but unusable state file aside; false when it stays in the way.
    bool MoveUnusableFileAside();
    void Debug(std::string_view text) const;
    std::filesystem::path CheckedName(std::string_view text, const char* extension, const char* kind) const;

    IStateSettings& owner_;
    mutable std::mutex mutex_;    // serialises loads, saves and synchronisations
    JsonDocument lastState_;      // what the file was last read as or successfully written with
    JsonDocument readOnlyNoted_;  // the last change reported while read-only
    std::shared_ptr<api::CPreset_Provider> provider_;
    std::filesystem::path stateName_;
    std::filesystem::path onAirName_;
    bool readOnly_ = false;
    bool debugLoading_ = false;
};

// ---------------------------------------------------------------------------------------

namespace detail {
CJsonResult NotAnObjectBut(const JsonValue& value);
}  // namespace detail

template <class ReadMembers>
CJsonResult ReadStateSettingsForm(const JsonValue& settings, const char* recordName,
                                  ReadMembers&& readMembers) {
    if (settings.IsNull()) return CJsonResult();
    if (!settings.IsObject()) return detail::NotAnObjectBut(settings);
    const auto found = settings.FindMember(recordName);
    if (found == settings.MemberEnd() || found->value.IsNull()) return CJsonResult();
    CJsonResult record = found->value.IsObject() ? readMembers(found->value, JSON_NEST_ERRORS)
                                                 : detail::NotAnObjectBut(found->value);
    record.PushPath(recordName);
    record.NestError();
    return record;
}

}  // namespace framework
