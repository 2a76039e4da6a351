#pragma once
// The prologue that every per-instance entry of the table shares: the null-handle test with the
// entry's message, the instance behind the handle, the instance's name as the thread's context,
// and the guard that lets no exception out. An entry names itself once, as a template argument,
// and its texts are formed at compile time: the audio entry allocates nothing, not even on its
// null-handle path.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "api/entry_guard.h"
#include "api/host_log.h"
#include "api/instance_name.h"
#include "api/plugin_abi.h"
#include "framework/json_clients.h"
#include "watermark/plugin_instance.h"
#include "watermark/wm_state.h"

namespace plugin {

// One JSON client, owned by the host from NewClient to DeleteClient; it must not outlive its
// instance. Its requests must not overlap.
struct CJsonClient {
    watermark::CPluginInstance* instance;
    framework::CJsonClientState<watermark::WmState> state;
};

inline CJsonClient* ClientFromHandle(QuiralClient* handle) {
    return reinterpret_cast<CJsonClient*>(handle);
}

// An entry's name ("SetMetadata") as a template argument.
template <std::size_t Size>
struct EntryName {
    std::array<char, Size - 1> text{};
    constexpr EntryName(const char (&name)[Size]) { std::copy_n(name, Size - 1, text.begin()); }
    constexpr std::string_view view() const { return {text.data(), text.size()}; }
};

// What an entry does with a null handle: logs "plugtresil_<entry> without valid instance" (or
// "without client") at ERROR, or answers its neutral result without a word.
enum class NullHandle { kLogged, kQuiet };

namespace detail {

// The instance, or the client, behind a handle, and the instance whose name the entry works under.
inline watermark::CPluginInstance& Target(QuiralInstance* handle) {
    return *watermark::InstanceFromHandle(handle);
}
inline CJsonClient& Target(QuiralClient* handle) {
    return *ClientFromHandle(handle);
}
inline watermark::CPluginInstance& OwnerOf(watermark::CPluginInstance& instance) {
    return instance;
}
inline watermark::CPluginInstance& OwnerOf(CJsonClient& client) {
    return *client.instance;
}

constexpr std::string_view MissingText(const QuiralInstance*) {
    return " without valid instance";
}
constexpr std::string_view MissingText(const QuiralClient*) {
    return " without client";
}

template <EntryName Name, class Handle>
constexpr auto MakeNullMessage() {
    constexpr std::string_view prefix = "plugtresil_";
    constexpr std::string_view missing = MissingText(static_cast<const Handle*>(nullptr));
    std::array<char, prefix.size() + Name.view().size() + missing.size()> text{};
    auto at = std::copy(prefix.begin(), prefix.end(), text.begin());
    at = std::copy(Name.view().begin(), Name.view().end(), at);
    std::copy(missing.begin(), missing.end(), at);
    return text;
}

template <EntryName Name, class Handle>
inline constexpr auto kNullMessage = MakeNullMessage<Name, Handle>();

}  // namespace detail

// The null-handle test of an entry: true (after the entry's message, unless quiet) when the
// handle is null. Never throws.
template <EntryName Name, int Logger = api::kMainLogger, NullHandle OnNull = NullHandle::kLogged,
          class Handle>
bool MissingHandle(const Handle* handle) noexcept {
    if (handle != nullptr) return false;
    if constexpr (OnNull == NullHandle::kLogged) {
        constexpr auto& message = detail::kNullMessage<Name, Handle>;
        if (api::LogEnabled(Logger, logcore::kError)) {
            api::LogEntryMessage(Logger, logcore::kError, std::string_view(message.data(), message.size()));
        }
    }
    return true;
}

// Runs `body(target)` for the instance (or client) behind a non-null handle, under the instance's
// name; the previous context is back when it returns or throws.
template <class Handle, class Body>
decltype(auto) UnderInstanceName(Handle* handle, Body&& body) {
    auto& target = detail::Target(handle);
    api::ScopedInstanceName scope(detail::OwnerOf(target).Name().c_str());
    return body(target);
}

// The whole entry: `neutral` for a null handle, else `body(target)` under the instance's name and
// the entry's guard (an exception is logged through `Logger` and answers `neutral`).
template <EntryName Name, int Logger = api::kMainLogger, NullHandle OnNull = NullHandle::kLogged,
          class Handle, class Result, class Body>
Result InstanceEntry(Handle* handle, Result neutral, Body&& body) noexcept {
    return api::GuardedEntry(Name.view(), Logger, neutral, [&]() -> Result {
        if (MissingHandle<Name, Logger, OnNull>(handle)) return neutral;
        return UnderInstanceName(handle, body);
    });
}

template <EntryName Name, int Logger = api::kMainLogger, NullHandle OnNull = NullHandle::kLogged,
          class Handle, class Body>
void InstanceEntry(Handle* handle, Body&& body) noexcept {
    api::GuardedEntry(Name.view(), Logger, [&] {
        if (MissingHandle<Name, Logger, OnNull>(handle)) return;
        UnderInstanceName(handle, body);
    });
}

}  // namespace plugin
