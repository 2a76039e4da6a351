#pragma once
// The settings operations of a processing object: its state record as JSON and back.
//
// CSettingsOperations adds the locking, the status refresh, the client bookkeeping, the
// setting back of a failed application and the logging around the member functions of a
// concrete model. It holds two references and is made on the spot for each call.
//
// `Forms` is the concrete model:
//   using State = ...;   // the state record; State::settings is the settings record (copyable)
//   static CJsonResult Get(JsonValue& target, const State& state, std::uint32_t flags);
//   static CJsonResult Diff(JsonValue& target, const State& current, State& last, std::uint32_t flags);
//   static CJsonResult Set(const JsonValue& source, decltype(State::settings)& settings, std::uint32_t
//   flags); static void MakeEveryMemberDiffer(State& last, const State& current); static const char*
//   Description();   // the processing description text static constexpr const char* kProduct, kVersion,
//   kTitle;
// `Owner` is the processing object:
//   std::mutex& SettingsLock();          // guards State and every configuration call
//   void RefreshStatus(bool force);      // takes the settings lock itself
//   Processor() -> pointer with ApplySettings(), called with the settings lock held
//
// Threads: any host thread. The status refresh takes the settings lock on its own, before an
// operation takes it, never both at once. A client's last state belongs to that client alone.

#include "framework/json_member.h"
#include "framework/json_protocol.h"
#include "framework/json_result.h"
#include "framework/json_types.h"
#include "logcore/record.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace framework {

namespace detail {
// "<prefix><result text>" on the main logger at `severity`, when it admits that severity.
void LogSettingsResult(int severity, std::string_view prefix, const CJsonResult& result);
void LogSettingsText(int severity, std::string_view text);
}  // namespace detail

template <class Forms, class Owner>
class CSettingsOperations {
  public:
    using State = typename Forms::State;

    CSettingsOperations(Owner& owner, State& state) : owner_(owner), state_(state) {}

    // The JSON form of the live state into `target` (a template under JSON_ONLY_PRESENT).
    CJsonResult GetJSON(JsonValue& target, JsonAllocator& allocator, std::uint32_t flags);

    // What differs from `last`, bringing `last` up to date for every member compared. With
    // `fullState` every member that the template names is written, and `last` equals the live
    // state in those members afterwards.
    CJsonResult DiffToJSON(State& last, JsonValue& target, std::uint32_t flags, JsonAllocator& allocator,
                           bool fullState);

    // Applies `source` to the live settings; on failure the settings are set back as they
    // were. On success `last` (when given) takes the same members. The processor is told in
    // every case, since a failure may come after the live settings changed.
    CJsonResult SetJSON(const JsonValue& source, std::uint32_t flags, State* last);

    // `value` becomes {"product","version","title","use_presets":false,"use_undoredo":false}.
    static void GetProductInfoJSON(JsonValue& value);

    // One request of a client whose last state is `last` (RunJsonCommand).
    std::string ProcessJson(std::string_view request, State& last, bool& fullState, bool& changed);

  private:
    class ClientCommands;

    Owner& owner_;
    State& state_;
};

// ---------------------------------------------------------------------------------------

template <class Forms, class Owner>
CJsonResult CSettingsOperations<Forms, Owner>::GetJSON(JsonValue& target, JsonAllocator&,
                                                       std::uint32_t flags) {
    owner_.RefreshStatus(false);
    CJsonResult result;
    {
        std::lock_guard<std::mutex> guard(owner_.SettingsLock());
        result = Forms::Get(target, state_, flags);
    }
    if (!result.ok) detail::LogSettingsResult(logcore::kError, "GetJSON:", result);
    return result;
}

template <class Forms, class Owner>
CJsonResult CSettingsOperations<Forms, Owner>::DiffToJSON(State& last, JsonValue& target, std::uint32_t flags,
                                                          JsonAllocator&, bool fullState) {
    owner_.RefreshStatus(false);
    std::lock_guard<std::mutex> guard(owner_.SettingsLock());
    CJsonResult result;
    if (!fullState) {
        result.Merge(Forms::Diff(target, state_, last, flags));
    } else {
        // Every member of `last` is made to differ, so that the comparison below brings each
        // member the template names up to date; the answer itself is the whole form.
        JsonValue scratch;
        scratch.CopyFrom(target, JsonAlloc());
        Forms::MakeEveryMemberDiffer(last, state_);
        result.Merge(Forms::Diff(scratch, state_, last, flags));
        if (result.ok) result.Merge(Forms::Get(target, state_, flags));
    }
    if (!result.ok) detail::LogSettingsResult(logcore::kError, "DiffToJSON:", result);
    return result;
}

template <class Forms, class Owner>
CJsonResult CSettingsOperations<Forms, Owner>::SetJSON(const JsonValue& source, std::uint32_t flags,
                                                       State* last) {
    std::lock_guard<std::mutex> guard(owner_.SettingsLock());
    auto before = state_.settings;
    CJsonResult result = Forms::Set(source, state_.settings, flags);
    if (!result.ok) {
        detail::LogSettingsText(logcore::kVerb5, "SetJSON setting back already made changes because error");
        state_.settings = std::move(before);
    } else if (last != nullptr) {
        result.Merge(Forms::Set(source, last->settings, flags));
        if (!result.ok) {
            detail::LogSettingsResult(logcore::kError,
                                      "COrvaneProcessing::SetJSON for reference unexpected error:", result);
        }
    }
    if (auto* processor = owner_.Processor()) processor->ApplySettings();
    return result;
}

template <class Forms, class Owner>
void CSettingsOperations<Forms, Owner>::GetProductInfoJSON(JsonValue& value) {
    value.SetObject();
    WriteJsonMember(value, 0, "product", Forms::kProduct);
    WriteJsonMember(value, 0, "version", Forms::kVersion);
    WriteJsonMember(value, 0, "title", Forms::kTitle);
    WriteJsonMember(value, 0, "use_presets", false);
    WriteJsonMember(value, 0, "use_undoredo", false);
}

template <class Forms, class Owner>
class CSettingsOperations<Forms, Owner>::ClientCommands final : public IJsonCommands {
  public:
    ClientCommands(CSettingsOperations& operations, State& last) : operations_(operations), last_(last) {}

    CJsonResult GetJSON(JsonValue& target, JsonAllocator& allocator, std::uint32_t flags) override {
        return operations_.GetJSON(target, allocator, flags);
    }
    CJsonResult DiffToJSON(JsonValue& target, std::uint32_t flags, JsonAllocator& allocator,
                           bool fullState) override {
        return operations_.DiffToJSON(last_, target, flags, allocator, fullState);
    }
    CJsonResult SetJSON(const JsonValue& source, std::uint32_t flags) override {
        return operations_.SetJSON(source, flags, &last_);
    }
    void GetProductInfoJSON(JsonValue& value) override { CSettingsOperations::GetProductInfoJSON(value); }
    const char* ProcessDescription() override { return Forms::Description(); }

  private:
    CSettingsOperations& operations_;
    State& last_;
};

template <class Forms, class Owner>
std::string CSettingsOperations<Forms, Owner>::ProcessJson(std::string_view request, State& last,
                                                           bool& fullState, bool& changed) {
    ClientCommands commands(*this, last);
    return RunJsonCommand(request, commands, fullState, changed);
}

}  // namespace framework
