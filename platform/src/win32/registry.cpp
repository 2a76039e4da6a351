/*
 * Registry keys are wrapped as objects whose calls share one handle and answer with error codes. A
 * key starts from root(); open() and create() derive further keys through Impl::below(), which
 * hands the root down so that the elevation rule follows. Calls run inside withKey(), which holds
 * a shared lock while the system works on the handle; close() takes that lock exclusively, marks
 * the key closed and then ends its change notifications. A notification goes from the registry to
 * a system event, then through a thread-pool wait to the caller's event, and is cleaned up by a
 * later notifyChange() or by close().
 */
#include "platform/registry.h"

#include <windows.h>

#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/elevation.h"

namespace platform {

namespace {

namespace err = registry_error;

// One of these bits is enough for elevationRefuses() to count a request as writing.
constexpr std::uint32_t kWriteRights =
    registry_access::kSetValue | registry_access::kCreateSubKey | registry_access::kDelete | 0x000C0000;
// notifyChange() demands at least one of these bits; kThreadAgnostic is accepted beside them but
// is not enough by itself.
constexpr std::uint32_t kChangeBits = registry_notify::kChangeName | registry_notify::kChangeAttributes |
                                      registry_notify::kChangeLastSet | registry_notify::kChangeSecurity;

// Names are not zero-terminated views: the system wants terminated copies.
std::wstring terminated(std::u16string_view text) {
    // Copies code unit by code unit, as wchar_t has 16 bits on Windows: a surrogate pair stays two
    // units. A zero inside the text ends the name early for calls that take c_str().
    return std::wstring(text.begin(), text.end());
}

struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h != nullptr) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// One armed notification: the system sets its own event, and a pool wait passes that on to the
// caller's event. Each has a handle of its own on the key: Wine keeps one notification per handle,
// a later one taking over the earlier one's event.
struct Pending {
    HKEY own = nullptr;
    UniqueHandle systemEvent;
    HANDLE wait = nullptr;
    std::shared_ptr<ManualResetEvent> event;
    // Written on a pool thread and read by sweep(), hence atomic.
    std::atomic<bool> fired{false};

    // Takes neither of the key's locks, so finish() can wait for it while its caller holds
    // pendingMutex. It leaves the unregistering to sweep() or close(): a blocking UnregisterWaitEx
    // inside its own callback would wait for itself.
    static void CALLBACK passOn(void* context, BOOLEAN) {
        auto* self = static_cast<Pending*>(context);
        const auto event = std::move(self->event);  // the reference goes when the registration fires
        event->set();
        self->fired.store(true);
    }

    // Ends the pool wait, waiting for a pass-on that runs; sets the event when it has not fired.
    void finish() {
        // INVALID_HANDLE_VALUE makes this block until a running callback has returned. It has to
        // come first: afterwards no pool thread touches this object, so its members can be changed
        // and its list node erased.
        if (wait != nullptr) ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
        wait = nullptr;
        if (event) std::exchange(event, nullptr)->set();
        // Closing a key with a notification pending signals its event, which has no effect here
        // because the wait is already gone.
        if (own != nullptr) ::RegCloseKey(std::exchange(own, nullptr));
    }
};

}  // namespace

// Has no destructor that releases the handle: RegistryKey::close() does that, so dropping the last
// reference without it would leave the key open.
struct RegistryKey::Impl {
    HKEY key = nullptr;
    // Set by root(), whose handles close() must leave alone.
    bool predefined = false;
    RegistryRoot root = RegistryRoot::kCurrentUser;
    std::uint32_t access =
        registry_access::kAllAccess;  // as opened: notifications go through handles of their own
    // Calls share the handle; close() takes it alone, so no call runs on a closed (or reused) handle.
    mutable std::shared_mutex use;
    // Written under the exclusive lock and read under a shared one; it never goes back to false.
    bool closed = false;
    mutable std::mutex pendingMutex;
    // A list because the pool wait keeps the address of its Pending, which must not move when
    // others are added or erased.
    mutable std::list<Pending> pending;

    // Decides by root and rights before the system is asked: kSetValue under kLocalMachine gives
    // kAccessDenied without elevation, while under kCurrentUser it goes on to the system. Callers
    // test the result as a condition, so kSuccess has to be zero.
    std::uint32_t elevationRefuses(std::uint32_t rights) const {
        return root == RegistryRoot::kLocalMachine && (rights & kWriteRights) != 0 && !isElevated()
                   ? err::kAccessDenied
                   : err::kSuccess;
    }

    // Drops the registrations that have fired.
    void sweep() const {
        std::lock_guard lock(pendingMutex);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->fired.load()) {
                // The callback sets fired as its last step but may not have returned yet, so
                // finish() must come before the erase.
                it->finish();
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Takes over ownership of the handle; predefined stays false, so close() will release it.
    std::shared_ptr<Impl> below(HKEY opened, std::uint32_t rights) const {
        auto impl = std::make_shared<Impl>();
        impl->key = opened;
        impl->root = root;
        impl->access = rights;
        return impl;
    }
};

namespace {

// Runs `call` with the handle unless the key is closed.
template <typename Call>
auto withKey(const std::shared_ptr<RegistryKey::Impl>& impl, Call call) -> decltype(call(HKEY{})) {
    // A moved-from key has no Impl and gets the same answer as a closed one. The braces build a
    // bare error code or a result with an empty value, depending on what the call returns.
    if (!impl) return decltype(call(HKEY{})){err::kInvalidHandle};
    std::shared_lock lock(impl->use);
    if (impl->closed) return decltype(call(HKEY{})){err::kInvalidHandle};
    return call(impl->key);
}

}  // namespace

RegistryKey::RegistryKey(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

RegistryKey::~RegistryKey() {
    close();
}

RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        // Replacing the pointer alone would neither close the old handle nor wake threads that
        // wait for changes on it.
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

RegistryKey RegistryKey::root(RegistryRoot root) {
    auto impl = std::make_shared<Impl>();
    impl->key = root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    impl->predefined = true;
    impl->root = root;
    return RegistryKey(std::move(impl));
}

RegistryResult<RegistryKey> RegistryKey::open(std::u16string_view path, std::uint32_t rights) const {
    return withKey(impl_, [&](HKEY key) -> RegistryResult<RegistryKey> {
        if (auto error = impl_->elevationRefuses(rights)) return {error, {}};
        HKEY opened = nullptr;
        const LSTATUS status = ::RegOpenKeyExW(key, terminated(path).c_str(), 0, rights, &opened);
        if (status != ERROR_SUCCESS) return {static_cast<std::uint32_t>(status), {}};
        return {err::kSuccess, RegistryKey(impl_->below(opened, rights))};
    });
}

RegistryResult<RegistryKey> RegistryKey::create(std::u16string_view path, std::uint32_t rights) const {
    // The whole write mask is tested, not the rights asked for, so even a read-only request takes
    // this branch; open() then judges the actual rights.
    if (impl_ && impl_->elevationRefuses(kWriteRights) != 0) {
        // Without elevation the machine hive may only be read: an existing key opens, a new one is refused.
        auto opened = open(path, rights);
        return opened.error == err::kFileNotFound ? RegistryResult<RegistryKey>{err::kAccessDenied, {}}
                                                  : std::move(opened);
    }
    return withKey(impl_, [&](HKEY key) -> RegistryResult<RegistryKey> {
        HKEY made = nullptr;
        // Opens the key when it already exists; the caller is not told which of the two happened,
        // as the disposition argument is null.
        const LSTATUS status = ::RegCreateKeyExW(key, terminated(path).c_str(), 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, rights, nullptr, &made, nullptr);
        if (status != ERROR_SUCCESS) return {static_cast<std::uint32_t>(status), {}};
        return {err::kSuccess, RegistryKey(impl_->below(made, rights))};
    });
}

std::uint32_t RegistryKey::setValue(std::u16string_view name, std::uint32_t type,
                                    const std::vector<std::uint8_t>& data) const {
    return withKey(impl_, [&](HKEY key) -> std::uint32_t {
        if (auto error = impl_->elevationRefuses(registry_access::kSetValue)) return error;
        // The bytes are stored as given, so a string value must already carry its terminating zero
        // in data.
        return static_cast<std::uint32_t>(::RegSetValueExW(key, terminated(name).c_str(), 0, type,
                                                           data.data(), static_cast<DWORD>(data.size())));
    });
}

std::uint32_t RegistryKey::deleteValue(std::u16string_view name) const {
    return withKey(impl_, [&](HKEY key) -> std::uint32_t {
        if (auto error = impl_->elevationRefuses(registry_access::kSetValue)) return error;
        return static_cast<std::uint32_t>(::RegDeleteValueW(key, terminated(name).c_str()));
    });
}

RegistryResult<RegistryValue> RegistryKey::queryValue(std::u16string_view name) const {
    return withKey(impl_, [&](HKEY key) -> RegistryResult<RegistryValue> {
        const std::wstring valueName = terminated(name);
        RegistryValue value;
        DWORD size = 0;
        // The first pass has size 0 and a null buffer, so it only learns the size. For a 12-byte
        // value it succeeds with got = 12, and the second pass reads into 12 bytes. If the value
        // has grown to 20 by then, ERROR_MORE_DATA brings got = 20 and a third pass. An empty
        // value returns on the first pass.
        while (true) {
            DWORD type = 0;
            value.data.resize(size);
            DWORD got = size;
            const LSTATUS status = ::RegQueryValueExW(key, valueName.c_str(), nullptr, &type,
                                                      size > 0 ? value.data.data() : nullptr, &got);
            if (status == ERROR_SUCCESS && (size > 0 || got == 0)) {
                value.type = type;
                value.data.resize(got);
                return {err::kSuccess, std::move(value)};
            }
            if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
                return {static_cast<std::uint32_t>(status), {}};
            size = got;  // the size the value has now; it may grow again before the next read
        }
    });
}

RegistryResult<std::u16string> RegistryKey::enumSubKey(std::uint32_t index) const {
    return withKey(impl_, [&](HKEY key) -> RegistryResult<std::u16string> {
        // A key name has at most 255 characters, so 256 leaves room for the zero. The length
        // counts that zero going in but not coming out. An index past the last subkey ends the
        // enumeration with the system's error code.
        wchar_t name[256];
        DWORD length = 256;
        const LSTATUS status = ::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return {static_cast<std::uint32_t>(status), {}};
        return {err::kSuccess, std::u16string(name, name + length)};
    });
}

RegistryResult<RegistryKeyInfo> RegistryKey::queryInfo() const {
    return withKey(impl_, [&](HKEY key) -> RegistryResult<RegistryKeyInfo> {
        DWORD subKeys = 0, values = 0;
        const LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                                  &values, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return {static_cast<std::uint32_t>(status), {}};
        return {err::kSuccess, {subKeys, values}};
    });
}

std::uint32_t RegistryKey::deleteKey(std::u16string_view path) const {
    return withKey(impl_, [&](HKEY key) -> std::uint32_t {
        // An empty path would name this key itself instead of one below it.
        if (path.empty()) return err::kInvalidParameter;
        if (auto error = impl_->elevationRefuses(registry_access::kDelete)) return error;
        // Fails when the key still has subkeys; deleteTree() removes those too.
        return static_cast<std::uint32_t>(::RegDeleteKeyW(key, terminated(path).c_str()));
    });
}

std::uint32_t RegistryKey::deleteTree(std::u16string_view path) const {
    return withKey(impl_, [&](HKEY key) -> std::uint32_t {
        if (path.empty()) return err::kInvalidParameter;
        if (auto error = impl_->elevationRefuses(registry_access::kDelete)) return error;
        return static_cast<std::uint32_t>(::RegDeleteTreeW(key, terminated(path).c_str()));
    });
}

std::uint32_t RegistryKey::notifyChange(bool watchSubtree, std::uint32_t filter,
                                        std::shared_ptr<ManualResetEvent> event) const {
    if (event == nullptr || (filter & kChangeBits) == 0 ||
        (filter & ~(kChangeBits | registry_notify::kThreadAgnostic)) != 0)
        return err::kInvalidParameter;
    if (impl_) impl_->sweep();
    return withKey(impl_, [&](HKEY key) -> std::uint32_t {
        // The rights must be checked here: the notification uses a separate handle opened with
        // KEY_NOTIFY, which could succeed although this key was opened without that right.
        if ((impl_->access & registry_access::kNotify) == 0) return err::kAccessDenied;
        std::lock_guard lock(impl_->pendingMutex);
        Pending& armed = impl_->pending.emplace_back();
        // Undoes a half-armed entry. It is still the last in the list because pendingMutex is
        // held, and the caller's event is not set, as it has not been handed over yet.
        // GetLastError() is evaluated as the argument, before the cleanup can overwrite it.
        const auto fail = [&](std::uint32_t error) {
            armed.finish();
            impl_->pending.pop_back();
            return error;
        };
        LSTATUS status = ::RegOpenKeyExW(key, L"", 0, KEY_NOTIFY, &armed.own);
        if (status != ERROR_SUCCESS) return fail(static_cast<std::uint32_t>(status));
        armed.systemEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!armed.systemEvent) return fail(static_cast<std::uint32_t>(::GetLastError()));
        status = ::RegNotifyChangeKeyValue(armed.own, watchSubtree ? TRUE : FALSE, filter,
                                           armed.systemEvent.get(), TRUE);
        if (status != ERROR_SUCCESS) return fail(static_cast<std::uint32_t>(status));
        // The system event is manual-reset and stays signalled, so without WT_EXECUTEONLYONCE the
        // callback would run again and again.
        if (!::RegisterWaitForSingleObject(&armed.wait, armed.systemEvent.get(), &Pending::passOn, &armed,
                                           INFINITE, WT_EXECUTEONLYONCE)) {
            armed.wait = nullptr;
            return fail(static_cast<std::uint32_t>(::GetLastError()));
        }
        armed.event = std::move(event);
        return err::kSuccess;
    });
}

std::uint32_t RegistryKey::waitForChange(bool watchSubtree, std::uint32_t filter) const {
    // Armed asynchronously, so that close() from another thread can release the wait.
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return err::kInvalidHandle;
    auto changed = std::make_shared<ManualResetEvent>();
    if (auto error = notifyChange(watchSubtree, filter, changed)) return error;
    // No lock is held while waiting, so close() can take the key exclusively and set this event
    // through finish().
    changed->wait();
    std::shared_lock lock(impl->use);
    // close() sets closed before it sets the events, so a waiter it released sees true here and
    // does not report a change.
    return impl->closed ? err::kInvalidHandle : err::kSuccess;
}

void RegistryKey::close() noexcept {
    if (!impl_) return;
    {
        // Waits for calls in progress; later ones find closed set.
        std::unique_lock lock(impl_->use);
        if (impl_->closed) return;
        impl_->closed = true;
        if (!impl_->predefined) ::RegCloseKey(impl_->key);
    }
    // Taken after the exclusive lock is released. No new entry can appear by now, since
    // notifyChange() checks closed before it adds one.
    std::lock_guard lock(impl_->pendingMutex);
    for (auto& p : impl_->pending)
        p.finish();
    impl_->pending.clear();
}

}  // namespace platform
