#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "crypto/secret_text_types.h"
#include "platform/events.h"
#include "platform/registry.h"
#include "winregistry/error.h"
#include "winregistry/record.h"

// The manager's two settings stores, each backed by the key "SOFTWARE\QUIRAL\<product>.drv\parameters"
// and kept current by a watcher that reloads it whenever anything below the key changes: the
// settings shared by all instances (machine hive; the service reads them too) and the operator's
// view settings (user hive).
//
// Threads: the window thread gets and sets; each store's watcher runs on a thread of its own and
// calls the update function there, after each reload (the function hands its work to the window
// thread). Every get and set of a store's record is under the store's lock.
namespace parameters {

// The shared settings, one registry value per field (REG_SZ texts, REG_DWORD 0 or 1).
struct Parameters {
    crypto::PasswordEncrypted AdminPassword;  // of every instance whose own password is empty
    std::string SSLCertificate;               // the instances' HTTPS certificate file
    std::string SSLPrivate;                   // its private-key file
    std::string Groups;                       // all group names, comma-separated
    bool StartupCheckUpdate = true;           // kept and shown only

    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("AdminPassword", "", &Parameters::AdminPassword),
                          winregistry::field("SSLCertificate", "", &Parameters::SSLCertificate),
                          winregistry::field("SSLPrivate", "", &Parameters::SSLPrivate),
                          winregistry::field("Groups", "", &Parameters::Groups),
                          winregistry::field("StartupCheckUpdate", "", &Parameters::StartupCheckUpdate)};
    }
    friend bool operator==(const Parameters&, const Parameters&) = default;
};

// The page form of Parameters: the password shows to the page only as the hidden marker or "".
struct WebParameters {
    crypto::WebPasswordEncryptedHidden AdminPassword;
    std::string SSLCertificate;
    std::string SSLPrivate;
    std::string Groups;
    bool StartupCheckUpdate = true;

    friend bool operator==(const WebParameters&, const WebParameters&) = default;
};

// Field by field; the password's stored-secret text passes unchanged.
WebParameters toWeb(const Parameters& record);
Parameters fromWeb(const WebParameters& form);

// The operator's view settings.
struct UserParameters {
    std::string SelectedGroups;
    bool ActiveGroups = false;
    bool ActiveSearch = false;
    std::string Search;

    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("SelectedGroups", "", &UserParameters::SelectedGroups),
                          winregistry::field("ActiveGroups", "", &UserParameters::ActiveGroups),
                          winregistry::field("ActiveSearch", "", &UserParameters::ActiveSearch),
                          winregistry::field("Search", "", &UserParameters::Search)};
    }
    friend bool operator==(const UserParameters&, const UserParameters&) = default;
};

// Called on the watcher's thread after each reload; may be empty.
using UpdateCallback = std::function<void()>;

// The common part of both stores: its record, the key handle it loads and saves through, and the
// watcher. Not copyable or movable (the watcher refers to it). Destroying it stops the watcher
// first, so the update function is never called afterwards.
template <typename Record>
class ParametersManagerBase {
  public:
    ParametersManagerBase(const ParametersManagerBase&) = delete;
    ParametersManagerBase& operator=(const ParametersManagerBase&) = delete;
    ~ParametersManagerBase() { Close(); }

    // Stops the watcher and waits for it; a second call does nothing. [window thread]
    void Close();

    // A copy of the record. [any-thread]
    Record GetAllParameters() const;

    // Replaces the record and saves it into the key. On any failure of the save: "failed to save
    // configuration in registry", and the record is read again from the key (kept as it was when
    // that fails too), so that what the page reads back is what the key holds. A store whose
    // key is gone (deleted, or the watcher closed), or that holds it read-only, fails so. [any-thread]
    winregistry::Status SetAllParameters(const Record& record);

    // Reloads the record from the key; on a load failure logs "Update Registry: %v" and returns it
    // (the fields read before it keep their new values, no update function is called). With
    // `notify`, calls the update function after a reload. [watcher thread]
    winregistry::Status UpdateFromregistry(bool notify);

  protected:
    // `settle` adjusts each record loaded from the key (the shared store forgets a password that
    // is no stored secret).
    ParametersManagerBase(platform::RegistryRoot hive, const std::string& product, UpdateCallback updatecb,
                          void (*settle)(Record&));

    // Makes the key when it is missing (with the default record in it), opens it and loads the
    // record, then starts the watcher;
    // `storeName` names the store in the log. The creation's failure is logged and returned; any
    // other failure to open is returned.
    winregistry::Status open(const char* storeName, const std::string& product);

    // Applies `change` to the record and saves it, under the lock, as SetAllParameters does.
    winregistry::Status change(const std::function<void(Record&)>& change);

  private:
    void startwatch();
    void WatchRegistry(std::shared_ptr<platform::ManualResetEvent> stop);
    void setKey(platform::RegistryKey key);

    const platform::RegistryRoot hive_;
    const UpdateCallback updatecb;
    void (*const settle_)(Record&);
    const std::u16string key_param;

    mutable std::mutex mutex_;  // guards record_ and reg_key
    Record record_;
    platform::RegistryKey reg_key;

    std::shared_ptr<platform::ManualResetEvent> close;  // the running watcher's stop signal
    std::thread wg;                                     // the watcher
};

// What a constructor gives: the store, or why there is none.
template <typename Store>
struct NewStore {
    std::unique_ptr<Store> store;
    winregistry::Status error;
};

// The shared settings, in the machine hive.
class ParametersManager final : public ParametersManagerBase<Parameters> {
  public:
    // The page form of the record. [any-thread]
    WebParameters GetAllWebParameters() const;

    // Takes every field of the page form, except a password equal to the hidden marker, which
    // keeps the current one (an empty password removes the shared one), and saves as
    // SetAllParameters does. [any-thread]
    winregistry::Status SetAllWebParameters(const WebParameters& form);

  private:
    friend NewStore<ParametersManager> NewParametersManager(const std::string& product,
                                                            UpdateCallback updatecb);
    ParametersManager(const std::string& product, UpdateCallback updatecb);
};

// The operator's view settings, in the user hive.
class UserParametersManager final : public ParametersManagerBase<UserParameters> {
  private:
    friend NewStore<UserParametersManager> NewUserParametersManager(const std::string& product,
                                                                    UpdateCallback updatecb);
    UserParametersManager(const std::string& product, UpdateCallback updatecb);
};

// Opens (or, when missing, creates with the defaults) the store's key and starts its watcher,
// whose first reload calls `updatecb`. A key that cannot be created (the machine hive without
// administrator rights) fails with the creation's error. [start-up thread]
NewStore<ParametersManager> NewParametersManager(const std::string& product, UpdateCallback updatecb);
NewStore<UserParametersManager> NewUserParametersManager(const std::string& product, UpdateCallback updatecb);

// "SOFTWARE\QUIRAL\<product>.drv\parameters".
std::u16string parametersKeyPath(const std::string& product);

// The error text of a failed save.
inline constexpr const char* saveFailedError = "failed to save configuration in registry";

}  // namespace parameters
