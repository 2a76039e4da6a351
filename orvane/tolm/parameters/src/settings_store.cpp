/*
 * Keeps a settings record in memory in step with one registry key. Opening a store creates the key
 * with the record's initial values if it is missing, loads the record and then starts a watcher
 * thread, which reloads it after a change to the key and calls the update callback. Callers and
 * the watcher share the record and the key handle under one mutex. Edits run through a common path
 * that saves at once and, if that fails, falls back to what the key holds. Closing signals the
 * watcher and joins it, and the handle goes with it, so later saves fail.
 */
#include "parameters/settings_store.h"

#include "crypto/stored_secret.h"
#include "parameters/registry_watch.h"
#include "platform/text.h"
#include "plog/plog.h"
#include "winregistry/winregistry.h"

namespace parameters {

namespace {

namespace access = platform::registry_access;
namespace err = platform::registry_error;

// A stored password that is no stored secret at all is forgotten in memory (the key keeps it);
// one that merely cannot be read now (no key file) stays.
void forgetUnencryptedPassword(Parameters& record) {
    const crypto::SecretText decrypted = crypto::Decrypt(record.AdminPassword.value());
    // The decrypted text is not used; only the kind of failure decides, and a password that
    // decrypts stays as it is.
    if (decrypted.error && decrypted.error->kind == crypto::SecretErrorKind::NotEncrypted)
        record.AdminPassword = crypto::PasswordEncrypted();
}

// The user record needs no settling, but the base class calls its settle function without a null
// check, so it must be given one.
void keepAsLoaded(UserParameters&) {}

// A manager that may not write the machine key keeps a read-only handle, so its saves fail.
constexpr std::initializer_list<std::uint32_t> kKeyRights{access::kRead | access::kWrite, access::kRead};

std::optional<platform::RegistryKey> tryOpen(platform::RegistryRoot hive, std::u16string_view path) {
    // The order matters: read and write is tried first, and read alone only after that was
    // refused. If neither opens the key, the caller gets nullopt and the error codes are dropped.
    for (const std::uint32_t rights : kKeyRights) {
        if (auto key = platform::RegistryKey::root(hive).open(path, rights)) return std::move(key.value);
    }
    return std::nullopt;
}

}  // namespace

// The path is relative to a hive, so both stores use the same one under different roots. Product
// "X" gives SOFTWARE\QUIRAL\X.drv\parameters.
std::u16string parametersKeyPath(const std::string& product) {
    return u"SOFTWARE\\QUIRAL\\" + platform::utf8ToUtf16(product) + u".drv\\parameters";
}

// The fields are filled by position. The three texts in the middle would still compile if swapped,
// so the order here and in fromWeb has to follow the declarations.
WebParameters toWeb(const Parameters& record) {
    return {crypto::WebPasswordEncryptedHidden(record.AdminPassword.value()), record.SSLCertificate,
            record.SSLPrivate, record.Groups, record.StartupCheckUpdate};
}

// Takes the password as the form carries it, even when that is the hidden marker;
// SetAllWebParameters puts the stored one back afterwards.
Parameters fromWeb(const WebParameters& form) {
    return {crypto::PasswordEncrypted(form.AdminPassword.value()), form.SSLCertificate, form.SSLPrivate,
            form.Groups, form.StartupCheckUpdate};
}

template <typename Record>
ParametersManagerBase<Record>::ParametersManagerBase(platform::RegistryRoot hive, const std::string& product,
                                                     UpdateCallback updatecb, void (*settle)(Record&))
    : hive_(hive), updatecb(std::move(updatecb)), settle_(settle), key_param(parametersKeyPath(product)) {}

template <typename Record>
winregistry::Status ParametersManagerBase<Record>::open(const char* storeName, const std::string& product) {
    plog::Verbose5("+ %s for %s", storeName, product.c_str());
    const platform::RegistryKey root = platform::RegistryKey::root(hive_);
    auto existing = root.open(key_param, access::kRead);
    // Only a missing key is created. Another failure, such as refused access, goes back to the
    // caller before any thread has started.
    if (existing.error == err::kFileNotFound) {
        auto created = root.create(key_param, access::kRead | access::kWrite);
        if (!created) {
            const winregistry::Error error = winregistry::Error::system(created.error);
            plog::Level(logcore::kError, "Can not create registry key for software %s", error.text().c_str());
            return error;
        }
        winregistry::Save(created.value, u"", record_);
    } else if (!existing) {
        return winregistry::Error::system(existing.error);
    }
    // The store holds its handle and record from the start, so that the page's first get and set
    // do not depend on how far the watcher has come; the watcher's first pass reloads and notifies.
    if (auto key = tryOpen(hive_, key_param)) {
        std::lock_guard lock(mutex_);
        reg_key = std::move(*key);
        if (!winregistry::Load(reg_key, u"", &record_)) settle_(record_);
    }
    // Comes last because the watcher reads reg_key without the lock on its first pass. If no
    // handle could be opened above, the watcher waits for the key itself.
    startwatch();
    return {};
}

template <typename Record>
void ParametersManagerBase<Record>::startwatch() {
    // The thread receives its own share of the event, so the event lives as long as either side
    // uses it.
    close = std::make_shared<platform::ManualResetEvent>();
    wg = std::thread(&ParametersManagerBase::WatchRegistry, this, close);
}

template <typename Record>
void ParametersManagerBase<Record>::Close() {
    // Not joinable means never started or already joined, which makes a second call harmless. The
    // update callback must not call this: it runs on the watcher thread, which cannot join itself.
    if (!wg.joinable()) return;
    plog::Verbose5("WatchRegistry closing");
    close->set();
    wg.join();
    plog::Verbose5("WatchRegistry closed");
}

template <typename Record>
Record ParametersManagerBase<Record>::GetAllParameters() const {
    std::lock_guard lock(mutex_);
    return record_;
}

template <typename Record>
winregistry::Status ParametersManagerBase<Record>::SetAllParameters(const Record& record) {
    return change([&](Record& current) { current = record; });
}

template <typename Record>
winregistry::Status ParametersManagerBase<Record>::change(const std::function<void(Record&)>& change) {
    // Held across edit, save and reload, so that a reload by the watcher cannot slip in between
    // and overwrite the edit before it is saved.
    std::lock_guard lock(mutex_);
    const Record previous = record_;
    change(record_);
    if (!winregistry::Save(reg_key, u"", record_)) return {};
    // Keep what the key holds, not what failed to reach it.
    Record reloaded = previous;
    // Loads into a copy, so a load that fails too leaves the earlier record to return to. With a
    // read-only handle, changing Groups from "kept" to "lost" ends with "kept" again.
    if (winregistry::Load(reg_key, u"", &reloaded)) {
        record_ = previous;
    } else {
        settle_(reloaded);
        record_ = reloaded;
    }
    return winregistry::Error(saveFailedError);
}

template <typename Record>
winregistry::Status ParametersManagerBase<Record>::UpdateFromregistry(bool notify) {
    {
        std::lock_guard lock(mutex_);
        if (auto error = winregistry::Load(reg_key, u"", &record_)) {
            plog::Level(logcore::kVerb4, "Update Registry: %s", error->text().c_str());
            return error;
        }
        settle_(record_);
    }
    // Called after the lock is released, because the callback may well read the record through
    // GetAllParameters, which takes the same lock.
    if (notify && updatecb) updatecb();
    return {};
}

template <typename Record>
void ParametersManagerBase<Record>::setKey(platform::RegistryKey key) {
    std::lock_guard lock(mutex_);
    reg_key.close();
    reg_key = std::move(key);
}

template <typename Record>
void ParametersManagerBase<Record>::WatchRegistry(std::shared_ptr<platform::ManualResetEvent> stop) {
    plog::Verbose5("WatchRegistry started");
    KeyChangeWatch changes(*stop);
    std::uint32_t armed = err::kSuccess;
    for (;;) {
        // The handle that construction opened serves the first pass; a key deleted later is
        // opened again once it is back. Only this thread replaces the handle, so it reads it
        // here without the lock.
        if (!reg_key.valid()) {
            auto key = openWhenAvailable(hive_, key_param, kKeyRights, *stop);
            if (!key) break;
            setKey(std::move(*key));
        }
        plog::Verbose5("WatchRegistry RegNotifyChangeKeyValue...");
        // Armed before the load: a change made while loading then still ends the next wait,
        // whereas the reverse order would lose it.
        armed = changes.arm(reg_key);
        UpdateFromregistry(true);
        plog::Verbose5("WatchRegistry wait changes...");
        while (armed == err::kSuccess && changes.wait() == KeyChangeWatch::Outcome::kChanged) {
            armed = changes.arm(reg_key);
            // A deleted key has nothing to load, so the record keeps its last values until the key
            // is back.
            if (armed == err::kKeyDeleted) break;
            plog::Verbose5("Registry Got change");
            UpdateFromregistry(true);
        }
        if (armed != err::kKeyDeleted) break;
        // The key was deleted: wait for it to come back.
        setKey({});
    }
    // Reached without a stop when arming or waiting failed. The thread then stays, so that the
    // handle remains open for saves until Close.
    if (!stop->isSet()) stop->wait();  // nothing more to watch
    plog::Verbose5("WatchRegistry RegNotifyChangeKeyValue stopped");
    plog::Verbose5("WatchRegistry stop wait");
    setKey({});
    plog::Verbose5("WatchRegistry stopped");
}

// The member bodies are in this source file, so a further record type needs its own instantiation
// here.
template class ParametersManagerBase<Parameters>;
template class ParametersManagerBase<UserParameters>;

ParametersManager::ParametersManager(const std::string& product, UpdateCallback updatecb)
    : ParametersManagerBase(platform::RegistryRoot::kLocalMachine, product, std::move(updatecb),
                            &forgetUnencryptedPassword) {}

WebParameters ParametersManager::GetAllWebParameters() const {
    return toWeb(GetAllParameters());
}

winregistry::Status ParametersManager::SetAllWebParameters(const WebParameters& form) {
    return change([&](Parameters& current) {
        // Copied before the form overwrites the record, and inside change, so the password kept is
        // the current one and not one read before a concurrent update.
        const crypto::PasswordEncrypted kept = current.AdminPassword;
        current = fromWeb(form);
        if (form.AdminPassword.value() == crypto::hiddenPasswordMarker) current.AdminPassword = kept;
    });
}

UserParametersManager::UserParametersManager(const std::string& product, UpdateCallback updatecb)
    : ParametersManagerBase(platform::RegistryRoot::kCurrentUser, product, std::move(updatecb),
                            &keepAsLoaded) {}

NewStore<ParametersManager> NewParametersManager(const std::string& product, UpdateCallback updatecb) {
    std::unique_ptr<ParametersManager> store(new ParametersManager(product, std::move(updatecb)));
    // The watcher holds a pointer to the manager, which is already at its final place on the heap;
    // moving the unique_ptr does not move it.
    if (auto error = store->open("NewParametersManager", product)) return {nullptr, std::move(error)};
    return {std::move(store), {}};
}

NewStore<UserParametersManager> NewUserParametersManager(const std::string& product,
                                                         UpdateCallback updatecb) {
    std::unique_ptr<UserParametersManager> store(new UserParametersManager(product, std::move(updatecb)));
    if (auto error = store->open("NewUserParametersManager", product)) return {nullptr, std::move(error)};
    return {std::move(store), {}};
}

}  // namespace parameters
