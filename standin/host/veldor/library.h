#pragma once
// Inside the processing library stand-in: its library-wide state (settings, log, journal), the
// parameters, instance and client objects behind the C handles, the account and the web servers.
// Every export catches everything; nothing here throws across the C interface.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "api/plugin_abi.h"
#include "host/plugin_instance.h"
#include "veldor/veldor_abi.h"

namespace veldor {

// ---- library-wide settings, read once at the first call (veldor_standin_control.h) ----

struct Settings {
    std::atomic<std::uint32_t> sampleRate{48000};
    std::atomic<std::uint32_t> channels{2};
    std::atomic<std::uint32_t> inputs{1};
    std::atomic<std::uint32_t> outputs{1};
    std::atomic<std::uint32_t> chunkFrames{64};
    std::atomic<std::int32_t> readyDelayMs{0};  // -1: never ready
    std::atomic<bool> jsonNull{false};
    std::atomic<bool> metadataOdd{false};

    // False for an unknown name or a value that is no number.
    bool Set(std::string_view name, std::string_view value);
};
Settings& settings();

// ---- logging through the caller's callback ----

class Log {
  public:
    void SetCallback(VeldorLogCallback callback) { callback_.store(callback, std::memory_order_release); }
    void SetSeverity(std::int32_t severity) { severity_.store(severity, std::memory_order_release); }
    std::int32_t severity() const { return severity_.load(std::memory_order_acquire); }
    // A record at `severity` when the severity set lets it pass.
    void Write(std::int32_t severity, const std::string& text) const;
    // A record whatever the severity set (the test-control interface's scripted records).
    void WriteAlways(std::int32_t severity, const char* text) const;

  private:
    std::atomic<VeldorLogCallback> callback_{nullptr};
    std::atomic<std::int32_t> severity_{4};
};
Log& log();

inline constexpr std::int32_t kError = 2;
inline constexpr std::int32_t kWarn = 3;
inline constexpr std::int32_t kInfo = 4;
inline constexpr std::int32_t kVerbose = 5;

// ---- the call journal ----

// One argument as the journal writes it.
std::string JournalNumber(std::int64_t value);
std::string JournalText(const char* text);  // quoted and escaped, or null
std::string JournalActivity(const std::uint8_t* id16);

class Journal {
  public:
    void Add(std::string_view function, const void* instance,
             std::initializer_list<std::string> arguments = {});
    void AddLines(const std::string& lines);
    std::string Text() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::string text_;
};
Journal& journal();

// ---- parameters ----

// The caller's preset store, handed on to each plug-in's SetPresetManager with the plug-in's
// callback shapes (the free callbacks there take the user value, here they do not).
struct PresetBridge {
    VeldorPresetReadFn read = nullptr;
    VeldorPresetFreeFn freeText = nullptr;
    VeldorPresetWriteFn write = nullptr;
    VeldorPresetExistsFn exists = nullptr;
    VeldorPresetListFn list = nullptr;
    VeldorPresetFreeListFn freeList = nullptr;
    VeldorPresetRemoveFn remove = nullptr;
    VeldorPresetRenameFn rename = nullptr;
    std::int32_t readOnly = 0;
    std::uintptr_t user = 0;

    // Hands the bridge to the plug-in's SetPresetManager under the folder name.
    void Attach(const PluginFunctionTable& table, QuiralParams* params, const std::string& folder);
};

struct Bus {};

struct Parameters {
    std::map<std::string, std::string> values;
    std::shared_ptr<PresetBridge> presets;
    std::uint64_t traceProvider = 0;
    std::optional<std::array<std::uint8_t, 16>> traceActivity;
    Bus* bus = nullptr;
};

// The parameter naming the plug-ins an instance loads: paths separated by ';', a relative one
// beside the library; empty: none. Without it, the watermark plug-in beside the library.
inline constexpr char kPluginsParameter[] = "VELDOR_PLUGINS";

// ---- the account of an instance's web interface ----

class Account {
  public:
    // Reads "auth.json" of the folder (none: no account). An empty folder keeps the account in
    // memory only.
    void Load(const std::filesystem::path& folder);
    // The "init" object of the "_auth" command: an empty text on success, else the reason.
    std::string Init(const std::string& initJson);
    bool Exists() const;
    bool UnloggedRead() const;
    // Whether user and secret match the account (never when there is none).
    bool Check(const std::string& user, const std::string& secret) const;
    // {"account":...,"user":...,"is_admin":...,"unlogged_access":...}: never the secret.
    std::string InfoJson() const;

  private:
    struct Record {
        std::string user;
        std::string salt;  // hexadecimal
        std::string hash;  // hexadecimal PBKDF2-HMAC-SHA256
        std::uint32_t iterations = 0;
        bool admin = false;
        bool unloggedRead = false;
    };
    bool Save(const std::optional<Record>& record) const;

    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    std::optional<Record> record_;
};

// ---- instances ----

class Instance;

// A JSON client: of an instance (NewClient, and the web server's WebSocket connections), or of
// none (a server that belongs to no instance). One thread at a time.
class Client {
  public:
    Client(Instance* instance, bool remote);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Instance* instance() const { return instance_; }
    // The answer, or nothing for a null answer; *changed tells whether settings changed.
    std::optional<std::string> Process(const std::string& request, bool* changed);

  private:
    struct State;
    std::string Route(const std::string& request, bool* changed);

    Instance* instance_;
    const bool remote_;  // a WebSocket connection: the login rule applies
    bool loggedIn_ = false;
    std::vector<QuiralClient*> pluginClients_;  // one per plug-in of the instance, in order
    std::unique_ptr<State> state_;
};

struct LoadedPlugin {
    std::unique_ptr<host::PluginInstance> plugin;
    std::string shortName;  // the plug-in's tree in the JSON commands ("tresil")
};

// Level meters of one side of the chain, written by the audio thread, read by clients.
struct Meter {
    std::array<std::atomic<float>, 2> peak{};     // dB of the last chunk
    std::array<std::atomic<float>, 2> hold{};     // dB, the highest peak of the last second
    std::array<std::atomic<float>, 2> average{};  // dB, the smoothed mean square
    std::array<float, 2> holdValue{};             // audio thread only
    std::array<std::uint32_t, 2> holdFrames{};
    std::array<float, 2> meanSquare{};
    void Update(const float* interleaved, std::uint32_t frames, std::uint32_t channels,
                std::uint32_t sampleRate);
};

class Instance {
  public:
    static std::unique_ptr<Instance> Create(const std::string& storageFolder, const Parameters& params,
                                            std::uint32_t frames);
    ~Instance();

    std::uint32_t frames() const { return frames_; }
    std::uint32_t channels() const { return channels_; }
    float* bufferIn() const { return in_.get(); }
    float* bufferOut() const { return out_.get(); }
    const std::vector<LoadedPlugin>& plugins() const { return plugins_; }
    Account& account() { return account_; }

    // The update loop: StartUpdateThread blocks until StopUpdateThread.
    void RunUpdate();
    void StopUpdate();
    // StopUpdate, then waits until a running update loop has returned.
    void EndUpdate();
    bool WaitReady(std::int32_t milliseconds);

    // [audio-thread]
    void Process(const float* in, float* out);
    void ProcessPlanar(const float* const* in, float* const* out);
    void SetProcessActivity(const std::uint8_t* id16);

    std::int32_t EstimatedDelay() const;
    std::int32_t Terminate();
    std::int32_t SaveState();
    void SetMetadata(const std::string& key, const char* value);
    char** MetadataInfos() const;

    // The instance's own variables, as JSON (the full tree) and from a "set".
    std::string VariablesJson() const;
    // Applies the instance's members of a "set" object; an empty text, or the error message.
    std::string SetVariables(const std::string& setJson, bool* changed);
    std::string processorName() const;
    bool operating() const { return operate_.load(std::memory_order_acquire); }

    // The journal lines of the activity ids the audio thread set.
    std::string ActivityLines() const;

  private:
    Instance() = default;
    struct AlignedFree {
        void operator()(float* p) const;
    };

    std::uint32_t frames_ = 0;
    std::uint32_t channels_ = 2;
    std::uint32_t sampleRate_ = 48000;
    std::vector<LoadedPlugin> plugins_;
    std::unique_ptr<float[], AlignedFree> in_;
    std::unique_ptr<float[], AlignedFree> out_;
    std::array<std::unique_ptr<float[], AlignedFree>, 2> scratch_;

    mutable std::mutex updateMutex_;
    std::condition_variable updateChanged_;
    bool stopRequested_ = false;
    bool updateRunning_ = false;
    bool ready_ = false;

    mutable std::mutex varsMutex_;
    std::string processorName_;
    std::string presetName_;
    std::map<std::string, std::string> metadata_;
    std::atomic<bool> operate_{true};
    Meter inMeter_;
    Meter outMeter_;
    std::atomic<bool> standby_{true};

    Account account_;

    static constexpr std::size_t kJournaledActivities = 64;
    std::array<std::array<std::atomic<std::uint64_t>, 2>, kJournaledActivities> activities_{};
    std::atomic<std::uint32_t> activityCount_{0};
};

// Passes the severity to the plug-ins of every live instance.
void SetPluginLogSeverity(std::int32_t severity);

// The journal lines of the activity ids of every live instance.
std::string LiveActivityLines();

// ---- web servers ----

// Starts a server for the instance (null: a server of no instance); -1 when no port binds.
VeldorServerId StartWebServer(std::uint32_t httpPort, std::uint32_t httpsPort, Instance* instance);
std::int32_t StopWebServer(VeldorServerId id, std::int32_t milliseconds);
std::int32_t WebServerStatus(VeldorServerId id);
// Stops every server of the instance (ExitProcess of an instance whose caller left one running).
void StopWebServersOf(const Instance* instance);

// ---- helpers shared by the sources ----

// The folder of the library's own file.
std::filesystem::path LibraryFolder();
// A malloc'ed copy (the C side frees it with free()).
char* CopyText(const std::string& text);

// Parses text from outside with the shared nesting limit; false when it is no JSON document.
bool ParseLimited(const std::string& text, rapidjson::Document& doc);
std::string Serialize(const rapidjson::Value& value);

}  // namespace veldor
