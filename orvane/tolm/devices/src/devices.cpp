/*
 * Keeps a list of instances in memory in step with the subkeys of one registry key, using a thread
 * that enumerates them again after each change. Adding and removing run a separate program and
 * leave the list alone; the thread sees the key come or go and then adds or erases the entry.
 * UpdateDevice is the exception: it changes the listed record and its key together. `mx` guards
 * the list and `watchMutex_` the starting and stopping of the thread, which takes `mx` itself but
 * not `watchMutex_`.
 */
#include "devices/devices.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "parameters/registry_watch.h"
#include "platform/child_process.h"
#include "platform/dynlib.h"
#include "platform/elevation.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "plog/plog.h"
#include "winregistry/winregistry.h"

namespace devices {

namespace {

namespace access = platform::registry_access;
namespace err = platform::registry_error;
using platform::RegistryKey;
using winregistry::Error;
using winregistry::Status;

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The record as a log line shows it: the password only as whether there is one.
std::string describe(const Device& record) {
    return "{" + record.UUID + " " + record.Name + " " +
           (record.AdminPassword.value().empty() ? "" : "********") + " " + record.Groups + " " +
           std::to_string(record.HttpPort) + "}";
}

// Cleans the id the service program prints: " ab\r\n" has its first other character at 1 and its
// last at 2, so 2 - 1 + 1 = 2 characters remain, "ab". Blank text gives "", which AddDevice takes
// as no id.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// One instance of the list: its record and the handle of its key (none when it did not open).
struct deviceDriver {
    // The UUID must be set before Open, which builds the key's path from it.
    Device device;
    // Stays open while the entry is in the list, so that each refresh and save uses the same
    // handle again.
    RegistryKey reg_key;
    std::string product;

    // "SOFTWARE\QUIRAL\<product>.drv\instances", for the log lines.
    std::string instances() const { return platform::utf16ToUtf8(instancesKeyPath(product)); }

    void logOpenFailure(std::uint32_t code) const {
        plog::Level(logcore::kError, "Failed to open %s\\%s (%s)", instances().c_str(), device.UUID.c_str(),
                    Error::system(code).text().c_str());
    }

    // Read-write with administrator rights, else read-only.
    Status Open(std::uint32_t* failure = nullptr) {
        // Asking for full access without administrator rights would be refused and leave the
        // instance unreadable. With the read-only handle it can still be listed, and a later Save
        // reports the refusal.
        const std::uint32_t rights = platform::isElevated() ? access::kAllAccess : access::kRead;
        auto key = RegistryKey::root(platform::RegistryRoot::kLocalMachine)
                       .open(instancesKeyPath(product) + u"\\" + platform::utf8ToUtf16(device.UUID), rights);
        if (!key) {
            logOpenFailure(key.error);
            if (failure != nullptr) *failure = key.error;
            return Error("Failed to open Device " + inQuotes(device.Name));
        }
        reg_key = std::move(key.value);
        plog::Verbose("open %s\\%s", instances().c_str(), device.UUID.c_str());
        return {};
    }

    // Fills `device` in place, so a caller that may need the old values has to copy them first, as
    // UpdateDevice does.
    Status Load() {
        plog::Verbose("Load %s\\%s", instances().c_str(), device.UUID.c_str());
        auto error = winregistry::Load(reg_key, u"", &device);
        if (error) plog::Verbose("%s", error->text().c_str());
        return error;
    }

    Status Save() const {
        plog::Verbose("Save %s\\%s", instances().c_str(), device.UUID.c_str());
        auto error = winregistry::Save(reg_key, u"", device);
        if (error) plog::Verbose("%s", error->text().c_str());
        return error;
    }

    void Close() { reg_key.close(); }
};

// Readers hand out copies made under the lock, never references, because the watcher may change or
// erase an entry as soon as the lock is released.
class driverDeviceManager final : public DeviceManager {
  public:
    driverDeviceManager(std::string product, UpdateCallback updatecb, std::string serviceProgram)
        : product(std::move(product)),
          updatecb(std::move(updatecb)),
          serviceProgram_(std::move(serviceProgram)) {
        // `this->` is needed: the plain name means the parameter, which has already been moved
        // from.
        plog::Verbose5("+ NewDriverDeviceManager for %s", this->product.c_str());
        // Started in the body, when all members are initialised, since the new thread uses them at
        // once.
        StartWatchRegistry(false);
    }

    // The thread works on this object's members, so it has to be joined before they go; destroying
    // a `std::thread` that is still joinable would also end the program.
    ~driverDeviceManager() override { LockRegistry(); }

    void SetWebView(tolm::WebView* window) override {
        std::unique_lock lock(mx);
        webview = window;
    }

    std::vector<Device> GetAllDevices() const override {
        std::shared_lock lock(mx);
        std::vector<Device> all;
        for (const auto& driver : devices)
            all.push_back(driver.device);
        return all;
    }

    int GetDevicesCount() const override {
        plog::Verbose5("driver device manager: GetDevicesCount");
        std::shared_lock lock(mx);
        return static_cast<int>(devices.size());
    }

    // A position holds only until the list next changes: when entry 0 is erased, the former entry
    // 1 answers to 0.
    Result<Device> GetDeviceAt(int position) const override {
        plog::Verbose5("driver device manager: GetDeviceAt %d", position);
        std::shared_lock lock(mx);
        if (position < 0 || static_cast<std::size_t>(position) >= devices.size())
            return {{}, Error("Device at " + std::to_string(position) + " not found")};
        return {devices[static_cast<std::size_t>(position)].device, {}};
    }

    Result<Device> GetDevice(const std::string& id) const override {
        plog::Verbose5("driver device manager: GetDevice %s", id.c_str());
        std::shared_lock lock(mx);
        const int index = indexOf(id);
        if (index < 0) return {{}, notFound(id)};
        return {devices[static_cast<std::size_t>(index)].device, {}};
    }

    Result<int> GetDeviceDriverIdx(const std::string& id) const override {
        plog::Verbose5("driver device manager: GetDevice %s", id.c_str());
        std::shared_lock lock(mx);
        const int index = indexOf(id);
        if (index < 0) return {-1, notFound(id)};
        return {index, {}};
    }

    std::vector<WebDevice> GetAllWebDevices() const override {
        std::shared_lock lock(mx);
        std::vector<WebDevice> all;
        for (const auto& driver : devices)
            all.push_back(toWeb(driver.device));
        return all;
    }

    Result<Device> AddDevice(const Device& record) override;
    Result<Device> UpdateDevice(const Device& record) override;
    Status RemoveDevice(const std::string& id) override;
    Status RemoveAllDevices() override;

    // Once this returns no refresh is running and none will start. Calls don't nest: a second one
    // finds no thread and does nothing, and a single UnlockRegistry starts the watcher again.
    void LockRegistry() override {
        std::lock_guard lock(watchMutex_);
        stopWatcher();
    }

    void UnlockRegistry() override { StartWatchRegistry(true); }

    Result<WebDevice> AddWebDevice(const WebDevice& form) override {
        // The form's UUID has no effect, as AddDevice replaces it with the id the service program
        // prints.
        const Result<Device> added = AddDevice(fromWeb(form));
        if (added.error) return {form, added.error};
        return {toWeb(added.value), {}};
    }

    Result<WebDevice> UpdateWebDevice(const WebDevice& form) override {
        // GetDevice releases its lock before UpdateDevice takes the write lock; holding one across
        // both would deadlock, as the mutex is not recursive.
        Result<Device> current = GetDevice(form.UUID);
        if (current.error) return {form, current.error};
        Device record = current.value;
        record.Name = form.Name;
        record.Groups = form.Groups;
        record.HttpPort = form.HttpPort;
        // The marker means that the page left the password as it was, so the stored one stays in
        // `record`. An empty text is not the marker: it clears the password, and the shared one
        // applies again.
        if (form.AdminPassword.value() != crypto::hiddenPasswordMarker)
            record.AdminPassword = crypto::PasswordEncrypted(form.AdminPassword.value());
        const Result<Device> updated = UpdateDevice(record);
        if (updated.error) return {form, updated.error};
        return {toWeb(updated.value), {}};
    }

  private:
    static Error notFound(const std::string& what) {
        return Error("Device " + inQuotes(what) + " not found");
    }
    static Error alreadyExists(const std::string& name) {
        return Error("Device " + inQuotes(name) + " already exist");
    }

    // Under either lock.
    int indexOf(const std::string& id) const {
        // Takes no lock itself, since its callers already hold `mx` and one thread may not lock it
        // twice. The index is good only while that lock is held.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].device.UUID == id) return static_cast<int>(i);
        }
        return -1;
    }

    platform::ProgramRun runServiceProgram(std::vector<std::string> arguments,
                                           platform::ChildOptions options) const {
        const std::filesystem::path program = resolveServiceProgram(serviceProgram_);
        // An unknown program path is reported as a run that failed to start, so callers need to
        // check only `error` and `exitCode`.
        if (program.empty()) return {platform::win32_error::kFileNotFound, 0, {}};
        return platform::runProgram(platform::utf8FromPath(program), arguments, options);
    }

    // "-r" with the id as one argument; a run that ends with 2 removed it and wants a restart.
    Status removeWithProgram(const std::string& id, const std::string& name) const {
        const platform::ProgramRun run = runServiceProgram({"-r", id}, {});
        if (run.error != 0 || (run.exitCode != 0 && run.exitCode != 2))
            return Error("Faile to remove Device " + inQuotes(name));
        return {};
    }

    // Also serves as a restart: a running watcher is stopped first, because assigning to a
    // joinable `std::thread` would end the program.
    void StartWatchRegistry(bool notify) {
        std::lock_guard lock(watchMutex_);
        stopWatcher();
        // Each thread gets its own event. The old one stays set after a stop, and a new thread
        // given it would end at once.
        quit = std::make_shared<platform::ManualResetEvent>();
        wg = std::thread(&driverDeviceManager::WatchRegistry, this, notify, quit);
    }

    // Under watchMutex_.
    void stopWatcher() {
        // Not joinable means never started or already stopped. Otherwise the event must be set
        // before the join, since WatchRegistry returns only after it is set. Don't come here from
        // the watcher's own thread, and so not from `updatecb`, nor while holding `mx`: the join
        // would wait for a thread that cannot finish.
        if (!wg.joinable()) return;
        quit->set();
        wg.join();
    }

    void WatchRegistry(bool notify, std::shared_ptr<platform::ManualResetEvent> stop);
    void UpdateFromregistry(const RegistryKey& key, bool notify);

    mutable std::shared_mutex mx;  // guards devices and webview
    std::vector<deviceDriver> devices;
    const std::string product;
    tolm::WebView* webview = nullptr;
    const UpdateCallback updatecb;
    const std::string serviceProgram_;

    std::mutex watchMutex_;  // guards wg and quit: the window thread and teardown start and stop it
    std::thread wg;
    std::shared_ptr<platform::ManualResetEvent> quit;
};

Result<Device> driverDeviceManager::AddDevice(const Device& record) {
    plog::Verbose5("driver device manager: AddDevice %s", describe(record).c_str());
    {
        // The lock covers only the name check. It is released before the program runs, so that
        // readers and the watcher are not held up until it ends.
        std::shared_lock lock(mx);
        for (const auto& driver : devices) {
            if (driver.device.Name == record.Name) return {{}, alreadyExists(record.Name)};
        }
    }
    const Error failed("Faile to add Device " + inQuotes(record.Name));
    platform::ChildOptions options;
    options.hideWindow = true;
    // The new instance's id is read from what the program prints.
    options.captureOutput = true;
    const platform::ProgramRun run = runServiceProgram({"-a"}, options);
    if (run.error != 0 || (run.exitCode != 0 && run.exitCode != 2)) return {{}, failed};
    // Exit code 2: the device exists but the system wants a restart. Its key still gets the
    // values, so that the instance is not left nameless.
    const bool restartNeeded = run.exitCode == 2;
    const Error restart("Device " + inQuotes(record.Name) + " added, restart needed");
    const std::string id = trimmed(run.output);
    // An id names one key below "instances": never the key itself, never one further down.
    if (id.empty() || id.find('\\') != std::string::npos) return {{}, restartNeeded ? restart : failed};

    // A local entry, used only to write the values; it never joins the list. The watcher makes its
    // own entry, with its own handle, when it finds the key.
    deviceDriver driver{record, {}, product};
    driver.device.UUID = id;
    std::uint32_t openFailure = 0;
    if (driver.Open(&openFailure)) {
        driver.logOpenFailure(openFailure);
        return {{}, failed};
    }
    if (auto error = driver.Save()) return {{}, std::move(error)};
    driver.Close();
    if (restartNeeded) return {driver.device, restart};
    return {driver.device, {}};
}

Result<Device> driverDeviceManager::UpdateDevice(const Device& record) {
    plog::Verbose5("driver device manager: UpdateDevice %s", describe(record).c_str());
    // Held from the name check to the end of the save, so that no refresh comes between them and
    // no reader sees a record whose save may still fail.
    std::unique_lock lock(mx);
    const int index = indexOf(record.UUID);
    if (index < 0) return {{}, notFound(record.Name)};
    deviceDriver& driver = devices[static_cast<std::size_t>(index)];
    // An unchanged name needs no check. For a new one, the instance's own entry is left out by its
    // UUID.
    if (record.Name != driver.device.Name) {
        for (const auto& other : devices) {
            if (other.device.UUID != record.UUID && other.device.Name == record.Name)
                return {{}, alreadyExists(record.Name)};
        }
    }
    const Device previous = driver.device;
    // Save writes from the entry itself, so the new record has to be put there first.
    driver.device = record;
    if (auto error = driver.Save()) {
        // Keep what the key holds, not what failed to reach it.
        driver.device = previous;
        // A failed save may have written some of the values, so the key is read again. If that
        // fails as well, the old copy is put back, because Load may have changed part of the
        // record.
        if (driver.Load()) driver.device = previous;
        return {{}, std::move(error)};
    }
    return {driver.device, {}};
}

Status driverDeviceManager::RemoveDevice(const std::string& id) {
    plog::Verbose5("driver device manager: RemoveDevice %s", id.c_str());
    std::string name;
    {
        std::shared_lock lock(mx);
        const int index = indexOf(id);
        if (index < 0) return notFound(id);
        // Copied now for the error text, since the watcher may have erased the entry by the time
        // the program ends.
        name = devices[static_cast<std::size_t>(index)].device.Name;
    }
    return removeWithProgram(id, name);
}

// With the watcher stopped, the removals cause no refreshes one by one; the first pass after the
// restart drops every instance whose key is gone.
Status driverDeviceManager::RemoveAllDevices() {
    LockRegistry();
    Status first;
    for (const Device& device : GetAllDevices()) {
        Status removed = removeWithProgram(device.UUID, device.Name);
        // Only the first failure is kept, and the loop goes on, so one stubborn instance does not
        // keep the others from being removed.
        if (removed && !first) first = std::move(removed);
    }
    StartWatchRegistry(true);
    return first;
}

void driverDeviceManager::WatchRegistry(bool notify, std::shared_ptr<platform::ManualResetEvent> stop) {
    const std::u16string path = instancesKeyPath(product);
    plog::Verbose("== WatchRegistry %s", platform::utf16ToUtf8(path).c_str());
    parameters::KeyChangeWatch changes(*stop);
    std::uint32_t armed = err::kSuccess;
    bool waited = false;
    // One round for each life of the key; the inner loop makes one pass for each change to it.
    while (auto key = parameters::openWhenAvailable(platform::RegistryRoot::kLocalMachine, path,
                                                    {access::kRead}, *stop, &waited)) {
        // Armed before the key is read, so that a change made during the reading still wakes the
        // wait below. In the other order it would be missed until the next change.
        armed = changes.arm(*key);
        // Once the watcher had to wait for the key, the window exists: its first pass refreshes.
        UpdateFromregistry(*key, notify || waited);
        // Only the very first pass may be silent; when the key comes back after a deletion, the
        // page is told.
        notify = true;
        while (armed == err::kSuccess && changes.wait() == parameters::KeyChangeWatch::Outcome::kChanged) {
            armed = changes.arm(*key);
            if (armed == err::kKeyDeleted) break;
            UpdateFromregistry(*key, true);
        }
        // Reached with another result when the wait ended without a change or arming failed;
        // neither is cured by opening the key again.
        if (armed != err::kKeyDeleted) break;
        // The key was deleted: wait for it to come back.
    }
    if (!stop->isSet()) stop->wait();  // nothing more to watch
}

// Collects the names before taking the lock, then reloads known entries, adds new ones and erases
// those without a key.
void driverDeviceManager::UpdateFromregistry(const RegistryKey& key, bool notify) {
    std::vector<std::string> names;
    for (std::uint32_t index = 0;; ++index) {
        auto name = key.enumSubKey(index);
        if (name.error == err::kNoMoreItems) break;
        // Gives up with the list untouched. Going on with half the names would erase instances
        // whose keys still exist.
        if (!name) return;
        names.push_back(platform::utf16ToUtf8(name.value));
    }
    {
        std::unique_lock lock(mx);
        for (const std::string& id : names) {
            const int index = indexOf(id);
            if (index >= 0) {
                devices[static_cast<std::size_t>(index)].Load();
                continue;
            }
            // The entry is added even when its key doesn't open or load, so that each subkey found
            // has its place in the list.
            deviceDriver driver{Device{}, {}, product};
            driver.device.UUID = id;
            driver.Open();
            driver.Load();
            devices.push_back(std::move(driver));
        }
        // Goes backwards, so that an erase moves only entries already checked. With three entries
        // `i` takes 2, 1, 0; an empty list gives no round, and the unsigned index is never used
        // after wrapping.
        for (std::size_t i = devices.size(); i-- > 0;) {
            if (std::find(names.begin(), names.end(), devices[i].device.UUID) == names.end()) {
                devices[i].Close();
                devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Called after the lock is released, so that the callback can read the list through this store
    // without a deadlock.
    if (notify && updatecb) updatecb();
}

}  // namespace

std::u16string instancesKeyPath(const std::string& product) {
    return u"SOFTWARE\\QUIRAL\\" + platform::utf8ToUtf16(product) + u".drv\\instances";
}

// The values are matched to WebDevice's fields by position. Several are plain strings, so a
// changed order would still compile and mix them up; fromWeb has the same rule.
WebDevice toWeb(const Device& record) {
    return {record.UUID, record.Name, crypto::WebPasswordEncryptedHidden(record.AdminPassword.value()),
            record.Groups, record.HttpPort};
}

Device fromWeb(const WebDevice& form) {
    return {form.UUID, form.Name, crypto::PasswordEncrypted(form.AdminPassword.value()), form.Groups,
            form.HttpPort};
}

std::string serviceProgramName() {
    return std::string(serviceProgramStem) + std::string(platform::kProgramSuffix);
}

// For "bin/../svc.exe" with the program in /opt/app and an empty suffix, the name becomes
// "bin/../svc", then "/opt/app/bin/../svc", and normalising gives "/opt/app/svc".
std::filesystem::path resolveServiceProgram(const std::string& configured) {
    std::filesystem::path program =
        platform::pathFromUtf8(configured.empty() ? serviceProgramName() : configured);
    // The product names the Windows program; elsewhere it is the same program with this system's suffix.
    if (program.extension() == ".exe")
        program.replace_extension(platform::pathFromUtf8(platform::kProgramSuffix));
    if (program.is_absolute()) return program;
    const auto folder = platform::programFolder();
    // A bare relative path is not returned here, as it would be looked up from the working folder;
    // runServiceProgram turns the empty one into an error.
    if (!folder) return {};
    return (*folder / program).lexically_normal();
}

std::unique_ptr<DeviceManager> NewDriverDeviceManager(const std::string& product, UpdateCallback updatecb,
                                                      const std::string& serviceProgram) {
    return std::make_unique<driverDeviceManager>(product, std::move(updatecb), serviceProgram);
}

}  // namespace devices
