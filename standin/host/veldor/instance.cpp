// Instances: the plug-ins they load and run, their update loop, their audio chain and meters.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "library.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace veldor {

namespace {

// Used by AlignedFloats and by AlignedFree alike: memory from the aligned operator new must go
// back through operator delete with the same alignment.
constexpr std::size_t kAlignment = 64;
constexpr float kSilenceDb = -120.0f;
// The input counts as idle (the meters' gate) below this level.
constexpr float kStandbyDb = -60.0f;

// Returns zeroed memory whose size is rounded up to whole 64-byte blocks, with one block as the
// minimum, so a count of 0 still gives a valid pointer. For 441 stereo frames, 882 floats are 3528
// bytes, which become 56 blocks or 3584 bytes.
float* AlignedFloats(std::size_t count) {
    std::size_t bytes = std::max<std::size_t>(count * sizeof(float), kAlignment);
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = ::operator new(bytes, std::align_val_t(kAlignment));  // throws std::bad_alloc
    std::memset(p, 0, bytes);
    return static_cast<float*>(p);
}

// The threshold matches the floor: 20 * log10(1e-6) is -120, so the curve meets kSilenceDb without
// a jump and log10 never sees zero.
float Db(float amplitude) {
    return amplitude > 1e-6f ? 20.0f * std::log10(amplitude) : kSilenceDb;
}

// The plug-ins' log records reach the caller's callback; the plug-ins filter by the severity they
// were given, which follows the library's.
void PluginLog(std::int32_t severity, const char* text) {
    // A null text becomes an empty record instead of being passed on.
    log().Write(severity, text != nullptr ? text : "");
}

// "libquiral.tresil.so", "quiral.tresil.dll" -> "tresil".
std::string ShortName(const std::filesystem::path& file) {
    // The stem has already lost the last extension, so the last dot left in it separates the
    // prefix from the short name. A name without such a dot is used whole: "libtresil.so" also
    // gives "tresil".
    std::string stem = platform::utf8FromPath(file.stem());
    if (stem.rfind("lib", 0) == 0 && file.extension() != ".dll") stem.erase(0, 3);
    const std::size_t dot = stem.rfind('.');
    return dot == std::string::npos ? stem : stem.substr(dot + 1);
}

struct PluginRequest {
    std::filesystem::path path;
    bool required = true;  // an explicitly named plug-in must load; the default one may be absent
};

// Without the plug-in parameter the result is the one default file, marked optional. With it, the
// value is a list split at semicolons, and each entry is required. A present but empty value gives
// no plug-ins at all, not the default.
std::vector<PluginRequest> PluginPaths(const Parameters& params) {
    const std::filesystem::path folder = LibraryFolder();
    const auto named = params.values.find(kPluginsParameter);
    if (named == params.values.end()) return {{folder / VELDOR_DEFAULT_PLUGIN_FILE, false}};
    std::vector<PluginRequest> paths;
    std::string_view rest = named->second;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        // The last item has no semicolon after it, so the rest is emptied by hand to end the loop.
        // For "a;;b" the items are "a", an empty one that is skipped, and "b".
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.empty()) continue;
        std::filesystem::path path = platform::pathFromUtf8(item);
        // Relative entries are resolved against the library's own folder, not the process's
        // working directory.
        if (path.is_relative()) path = folder / path;
        paths.push_back({path, true});
    }
    return paths;
}

// Guards liveInstances. Code that walks the set holds it for the whole walk, so an instance cannot
// finish its destructor while one of its plug-ins is being called from there.
std::mutex liveMutex;
// Plain pointers that own nothing: Create adds an instance once it is complete, and the destructor
// takes it out before it closes the plug-ins.
std::set<Instance*> liveInstances;

}  // namespace

// ---- the preset bridge: the plug-in's callback shapes over the caller's ----

namespace {

// The user pointer is the PresetBridge that Attach handed over as the last argument. Each function
// below casts it back and then passes on the caller's own user pointer where the callback takes
// one.
PresetBridge& Bridge(void* user) {
    return *static_cast<PresetBridge*>(user);
}

char* BridgeRead(const char16_t* name, void* user) {
    return Bridge(user).read(name, Bridge(user).user);
}
void BridgeFree(char* text, void* user) {
    // The one optional callback: without it the text is simply not freed here. The others are
    // called unchecked, so they must be set before a plug-in can use them.
    if (Bridge(user).freeText != nullptr) Bridge(user).freeText(text);
}
std::int32_t BridgeWrite(const char16_t* name, const char* text, void* user) {
    return Bridge(user).write(name, text, Bridge(user).user);
}
std::int32_t BridgeExists(const char16_t* name, void* user) {
    return Bridge(user).exists(name, Bridge(user).user);
}
char16_t** BridgeList(void* user) {
    return Bridge(user).list(Bridge(user).user);
}
void BridgeFreeList(char16_t** names, void* user) {
    Bridge(user).freeList(names);
}
std::int32_t BridgeRemove(const char16_t* name, void* user) {
    return Bridge(user).remove(name, Bridge(user).user);
}
std::int32_t BridgeRename(const char16_t* from, const char16_t* to, void* user) {
    return Bridge(user).rename(from, to, Bridge(user).user);
}

}  // namespace

// The plug-in is given the address of this bridge and not a copy, so the bridge must stay alive
// and in place for as long as the plug-in may call back.
void PresetBridge::Attach(const PluginFunctionTable& table, QuiralParams* params, const std::string& folder) {
    table.SetPresetManager(params, folder.c_str(), &BridgeRead, &BridgeFree, &BridgeWrite, &BridgeExists,
                           &BridgeList, &BridgeFreeList, &BridgeRemove, &BridgeRename, readOnly, this);
}

// ---- meters ----

void Meter::Update(const float* interleaved, std::uint32_t frames, std::uint32_t channels,
                   std::uint32_t sampleRate) {
    // At most two channels are measured, as the meter arrays hold two. With mono input the second
    // entry keeps the silence value that Create stored.
    const std::uint32_t shown = std::min<std::uint32_t>(channels, 2);
    for (std::uint32_t c = 0; c < shown; ++c) {
        float top = 0.0f;
        float sum = 0.0f;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float v = interleaved[std::size_t(f) * channels + c];
            top = std::max(top, std::fabs(v));
            sum += v * v;
        }
        const float peakDb = Db(top);
        holdFrames[c] += frames;
        // A peak at or above the held one replaces it at once. A lower one takes over only after a
        // second's worth of frames: at 48000 Hz with 480-frame chunks, a held -6 dB gives way to
        // -20 dB on the 100th quieter chunk.
        if (peakDb >= holdValue[c] || holdFrames[c] >= sampleRate) {
            holdValue[c] = peakDb;
            holdFrames[c] = 0;
        }
        // About 300 ms of smoothing whatever the chunk size.
        const float weight = std::min(1.0f, float(frames) / (0.3f * float(sampleRate)));
        // Moves the running mean square towards this chunk's by the weight. 480 frames at 48000 Hz
        // give 480 / 14400, about 0.033; chunks of 300 ms or more replace the old value
        // completely. The lower bound of 1 keeps an empty chunk from dividing by zero.
        meanSquare[c] += weight * (sum / float(std::max<std::uint32_t>(frames, 1)) - meanSquare[c]);
        // Relaxed order is enough, since each value is shown by itself and no other data depends
        // on it. A reader may see a new peak beside an older average.
        peak[c].store(peakDb, std::memory_order_relaxed);
        hold[c].store(holdValue[c], std::memory_order_relaxed);
        average[c].store(Db(std::sqrt(meanSquare[c])), std::memory_order_relaxed);
    }
}

// ---- instances ----

void Instance::AlignedFree::operator()(float* p) const {
    ::operator delete(p, std::align_val_t(kAlignment));
}

// Builds the instance in full or returns null. On a failed plug-in the half-built instance is
// destroyed, and its destructor closes the plug-ins loaded before that one. It enters the live set
// only at the end, so the functions that walk the set never meet an unfinished chain.
std::unique_ptr<Instance> Instance::Create(const std::string& storageFolder, const Parameters& params,
                                           std::uint32_t frames) {
    std::unique_ptr<Instance> inst(new Instance());
    inst->frames_ = frames;
    // Channel count and sample rate are read once and kept, so the buffers sized below and the
    // loops in Process go on agreeing when the settings change later.
    inst->channels_ = settings().channels.load();
    inst->sampleRate_ = settings().sampleRate.load();
    const std::filesystem::path folder = platform::pathFromUtf8(storageFolder);
    // The meters start at silence because a zero would read as 0 dB, which is full scale, and
    // would stay held for a second.
    for (auto& meter : {&inst->inMeter_, &inst->outMeter_})
        for (std::size_t c = 0; c < 2; ++c) {
            meter->holdValue[c] = kSilenceDb;
            meter->peak[c].store(kSilenceDb);
            meter->hold[c].store(kSilenceDb);
            meter->average[c].store(kSilenceDb);
        }

    // The plug-ins take interleaved stereo: with another channel count the chain stays empty.
    const std::vector<PluginRequest> requests =
        inst->channels_ == 2 ? PluginPaths(params) : std::vector<PluginRequest>();
    for (const PluginRequest& request : requests) {
        std::error_code ec;
        // The error code form of exists does not throw; a path that cannot be examined counts as
        // absent. Only the default plug-in is optional and it is the sole entry then, so skipping
        // it leaves the chain empty and Process negates the audio.
        if (!request.required && !std::filesystem::exists(request.path, ec)) {
            log().Write(kWarn,
                        "no plug-in at " + platform::utf8FromPath(request.path) + ": the audio is negated");
            continue;
        }
        host::PluginInstanceOptions options;
        options.pluginPath = platform::utf8FromPath(request.path);
        options.framesPerChunk = frames;
        options.storageFolder = folder;
        // The plug-in list is meant for the host alone, so it is kept out of the parameters each
        // plug-in receives.
        for (const auto& [key, value] : params.values)
            if (key != kPluginsParameter) options.parameters.emplace_back(key, value);
        options.instanceName =
            folder.empty() ? std::string("main") : platform::utf8FromPath(folder.filename());
        options.logSeverity = log().severity();
        options.log = &PluginLog;
        const std::string shortName = ShortName(request.path);
        if (params.presets != nullptr) {
            // The short name is captured by value because it goes out of scope with this loop
            // pass; it becomes the folder name given to the preset manager.
            options.configure = [bridge = params.presets, shortName](const PluginFunctionTable& t,
                                                                     QuiralParams* p) {
                bridge->Attach(t, p, shortName);
            };
        }
        std::string error;
        std::unique_ptr<host::PluginInstance> plugin = host::PluginInstance::Create(options, &error);
        if (plugin == nullptr) {
            log().Write(kError, "cannot create the plug-in " + options.pluginPath + ": " + error);
            return nullptr;
        }
        // The table is reached through the plug-in object, so tracing is set up before the pointer
        // is moved into the chain.
        const PluginFunctionTable& t = plugin->table();
        if (params.traceProvider != 0) t.SetTracing(plugin->instance(), params.traceProvider);
        if (params.traceActivity)
            t.SetTracingProcessActivity(plugin->instance(), params.traceActivity->data());
        inst->plugins_.push_back({std::move(plugin), shortName});
    }

    // Every buffer holds one interleaved chunk of frames times channels: 480 stereo frames need
    // 960 floats. Process copies exactly this many values, so callers must always bring full
    // chunks.
    const std::size_t values = std::size_t(frames) * inst->channels_;
    inst->in_.reset(AlignedFloats(values));
    inst->out_.reset(AlignedFloats(values));
    for (auto& s : inst->scratch_)
        s.reset(AlignedFloats(values));
    inst->account_.Load(folder);
    {
        std::lock_guard<std::mutex> guard(liveMutex);
        liveInstances.insert(inst.get());
    }
    return inst;
}

Instance::~Instance() {
    {
        // Leaving the set comes first and waits for any walk in progress. After that no severity
        // change or journal dump can reach the plug-ins being closed.
        std::lock_guard<std::mutex> guard(liveMutex);
        liveInstances.erase(this);
    }
    // The plug-ins end in the host's order: their update first (RunUpdate has returned), then
    // each instance.
    for (LoadedPlugin& p : plugins_)
        p.plugin->Close();
}

void SetPluginLogSeverity(std::int32_t severity) {
    std::lock_guard<std::mutex> guard(liveMutex);
    for (const Instance* inst : liveInstances)
        for (const LoadedPlugin& p : inst->plugins())
            p.plugin->table().SetLogSeverity(severity);
}

std::string LiveActivityLines() {
    std::lock_guard<std::mutex> guard(liveMutex);
    std::string lines;
    for (const Instance* inst : liveInstances)
        lines += inst->ActivityLines();
    return lines;
}

// Runs on a thread of the caller's and blocks until a stop is requested. It starts the plug-ins'
// updates, reports ready after the configured delay, waits, and stops the updates again. The mutex
// is released around the plug-in calls, so StopUpdate and WaitReady are not held up by a slow
// plug-in.
void Instance::RunUpdate() {
    std::unique_lock<std::mutex> lock(updateMutex_);
    if (stopRequested_) return;  // a Stop that came before the Start
    updateRunning_ = true;
    lock.unlock();
    for (LoadedPlugin& p : plugins_)
        p.plugin->StartUpdate();
    lock.lock();
    // Zero means ready at once, and a positive delay is waited out unless a stop cuts it short. A
    // negative delay never becomes ready, so WaitReady then runs into its timeout.
    const std::int32_t delay = settings().readyDelayMs.load();
    if (delay > 0) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        updateChanged_.wait_until(lock, due, [this] { return stopRequested_; });
    }
    if (delay >= 0 && !stopRequested_) {
        ready_ = true;
        updateChanged_.notify_all();
    }
    updateChanged_.wait(lock, [this] { return stopRequested_; });
    // Cleared before the plug-ins stop, so nobody is told that an instance is ready while its
    // updates are ending.
    ready_ = false;
    lock.unlock();
    for (LoadedPlugin& p : plugins_)
        p.plugin->StopUpdate();
    lock.lock();
    // Set only after each plug-in's StopUpdate has returned; EndUpdate relies on this to know that
    // the plug-ins are idle.
    updateRunning_ = false;
    updateChanged_.notify_all();
}

// Only requests the stop and returns at once. The flag is not reset, so a RunUpdate that begins
// later returns immediately.
void Instance::StopUpdate() {
    std::lock_guard<std::mutex> guard(updateMutex_);
    stopRequested_ = true;
    updateChanged_.notify_all();
}

// Requests the stop and also waits for RunUpdate to finish. It must not be called from the thread
// that is inside RunUpdate, which would then wait for itself.
void Instance::EndUpdate() {
    std::unique_lock<std::mutex> lock(updateMutex_);
    stopRequested_ = true;
    updateChanged_.notify_all();
    updateChanged_.wait(lock, [this] { return !updateRunning_; });
}

// Returns true as soon as the instance is ready and false on timeout. A negative time counts as
// zero, which makes the call a plain query.
bool Instance::WaitReady(std::int32_t milliseconds) {
    std::unique_lock<std::mutex> lock(updateMutex_);
    return updateChanged_.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)),
                                   [this] { return ready_; });
}

// Handles one chunk: input into the own buffer, then pass-through, negation or the plug-in chain,
// then the meters and the copy out. A null input means that in_ is already filled, and a null
// output leaves the result in out_; ProcessPlanar uses both. As the caller's buffers are only
// copied, in and out may be the same.
void Instance::Process(const float* in, float* out) {
    const std::size_t values = std::size_t(frames_) * channels_;
    float* const ownIn = in_.get();
    float* const ownOut = out_.get();
    // The plug-ins take 64-byte aligned buffers: the caller's are copied through the instance's own.
    if (in != nullptr && in != ownIn) std::memcpy(ownIn, in, values * sizeof(float));
    // Read once per chunk, so a change made through SetVariables takes effect at a chunk boundary
    // and the audio thread needs no lock.
    if (!operate_.load(std::memory_order_acquire)) {
        std::memmove(ownOut, ownIn, values * sizeof(float));
    } else if (plugins_.empty()) {
        // A transform the caller can tell from its own pass-through.
        for (std::size_t i = 0; i < values; ++i)
            ownOut[i] = -ownIn[i];
    } else {
        const float* source = ownIn;
        for (std::size_t i = 0; i < plugins_.size(); ++i) {
            // The two scratch buffers alternate, so no plug-in reads and writes the same one, and
            // the last writes straight to the output. Three plug-ins run in_ to scratch 0, to
            // scratch 1, to out_; a single one needs no scratch buffer.
            float* target = i + 1 == plugins_.size() ? ownOut : scratch_[i % 2].get();
            plugins_[i].plugin->table().ProcessAudio(plugins_[i].plugin->instance(), source, target);
            source = target;
        }
    }
    inMeter_.Update(ownIn, frames_, channels_, sampleRate_);
    outMeter_.Update(ownOut, frames_, channels_, sampleRate_);
    // Standby looks at this chunk's louder channel, not at the held or averaged level, so it ends
    // with the first chunk that reaches -60 dB.
    standby_.store(std::max(inMeter_.peak[0].load(std::memory_order_relaxed),
                            inMeter_.peak[1].load(std::memory_order_relaxed)) < kStandbyDb,
                   std::memory_order_relaxed);
    if (out != nullptr && out != ownOut) std::memcpy(out, ownOut, values * sizeof(float));
}

// Interleaves into in_, runs Process on the own buffers and splits the result again. For stereo,
// frame 3 of channel 1 sits at index 3 * 2 + 1 = 7.
void Instance::ProcessPlanar(const float* const* in, float* const* out) {
    float* const ownIn = in_.get();
    for (std::uint32_t f = 0; f < frames_; ++f)
        for (std::uint32_t c = 0; c < channels_; ++c)
            ownIn[std::size_t(f) * channels_ + c] = in[c][f];
    Process(nullptr, nullptr);
    const float* const ownOut = out_.get();
    for (std::uint32_t f = 0; f < frames_; ++f)
        for (std::uint32_t c = 0; c < channels_; ++c)
            out[c][f] = ownOut[std::size_t(f) * channels_ + c];
}

// Journals the 16-byte id while there is room and hands it to each plug-in in any case. A full
// journal keeps its earliest entries and drops the later ones.
void Instance::SetProcessActivity(const std::uint8_t* id16) {
    // Kept without a lock or an allocation for the journal; the audio thread is the only writer.
    const std::uint32_t n = activityCount_.load(std::memory_order_relaxed);
    if (n < kJournaledActivities) {
        std::uint64_t halves[2];
        std::memcpy(halves, id16, 16);
        activities_[n][0].store(halves[0], std::memory_order_relaxed);
        activities_[n][1].store(halves[1], std::memory_order_relaxed);
        // The count is raised last, with release order. ActivityLines loads it with acquire order,
        // so the entries below the count it sees are completely written.
        activityCount_.store(n + 1, std::memory_order_release);
    }
    for (LoadedPlugin& p : plugins_)
        p.plugin->table().SetTracingProcessActivity(p.plugin->instance(), id16);
}

std::string Instance::ActivityLines() const {
    std::string lines;
    const std::uint32_t n = activityCount_.load(std::memory_order_acquire);
    char prefix[64];
    // The text fits: 36 characters up to "0x", at most 16 hex digits, a space and the terminator
    // make 54 of the 64 bytes.
    std::snprintf(prefix, sizeof prefix, "SetInstanceTracingProcessActivity 0x%llx ",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t halves[2] = {activities_[i][0].load(std::memory_order_relaxed),
                                   activities_[i][1].load(std::memory_order_relaxed)};
        std::uint8_t id[16];
        // Copying the halves back the way they were copied in restores the original bytes on any
        // byte order.
        std::memcpy(id, halves, 16);
        lines += prefix + JournalActivity(id) + '\n';
    }
    return lines;
}

// The plug-ins run one after another, so their delays add up: 480 and 960 give 1440. An empty
// chain has none.
std::int32_t Instance::EstimatedDelay() const {
    std::int32_t delay = 0;
    for (const LoadedPlugin& p : plugins_)
        delay += p.plugin->table().GetEstimatedDelay(p.plugin->instance());
    return delay;
}

std::int32_t Instance::Terminate() {
    std::int32_t result = 0;
    // A failure does not end the loop; the remaining plug-ins are still terminated and the result
    // tells that at least one failed.
    for (LoadedPlugin& p : plugins_)
        if (p.plugin->Terminate() != 0) result = -1;
    return result;
}

std::int32_t Instance::SaveState() {
    std::int32_t result = 0;
    // Only negative results count as failures, and the other plug-ins still save theirs.
    for (LoadedPlugin& p : plugins_)
        if (p.plugin->table().SaveState(p.plugin->instance()) < 0) result = -1;
    return result;
}

// A null value removes the key here and is passed on to the plug-ins as null. The lock covers only
// the map, so readers do not wait for the plug-ins.
void Instance::SetMetadata(const std::string& key, const char* value) {
    {
        std::lock_guard<std::mutex> guard(varsMutex_);
        if (value == nullptr) {
            metadata_.erase(key);
        } else {
            metadata_[key] = value;
        }
    }
    for (LoadedPlugin& p : plugins_)
        p.plugin->table().SetMetadata(p.plugin->instance(), key.c_str(), value);
}

// Gives a flat list of key, value, key, value and a closing null pointer, or null when there is
// nothing to list. Two pairs take five slots; calloc's zeroes supply the last one.
char** Instance::MetadataInfos() const {
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> guard(varsMutex_);
        for (const auto& [key, value] : metadata_) {
            texts.push_back(key);
            texts.push_back(value);
        }
    }
    // This setting adds a key without a value, so the list then has an odd number of texts.
    if (settings().metadataOdd.load()) texts.push_back("odd_key");
    if (texts.empty()) return nullptr;
    auto** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i)
        list[i] = CopyText(texts[i]);
    return list;
}

std::string Instance::processorName() const {
    std::lock_guard<std::mutex> guard(varsMutex_);
    return processorName_;
}

// Builds the document from the inside out, because AddMember moves a value into its parent and
// leaves the source null. Texts are copied with the allocator, so the document stays valid once
// the lock is released.
std::string Instance::VariablesJson() const {
    using rapidjson::Value;
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    {
        std::lock_guard<std::mutex> guard(varsMutex_);
        doc.AddMember("processorname", Value(processorName_.c_str(), a), a);
        Value general(rapidjson::kObjectType);
        general.AddMember("operate", operate_.load(), a);
        Value settingsValue(rapidjson::kObjectType);
        settingsValue.AddMember("general", general, a);
        doc.AddMember("settings", settingsValue, a);
        Value preset(rapidjson::kObjectType);
        preset.AddMember("name", Value(presetName_.c_str(), a), a);
        doc.AddMember("presetinfo", preset, a);
    }
    // Each meter becomes three lists with one entry per measured channel, rounded to tenths of a
    // decibel: -12.34 turns into -12.3.
    auto meterValue = [&](const Meter& m) {
        Value v(rapidjson::kObjectType);
        const std::pair<const char*, const std::array<std::atomic<float>, 2>*> rows[] = {
            {"pk", &m.peak}, {"hold", &m.hold}, {"vu", &m.average}};
        for (const auto& [name, values] : rows) {
            Value list(rapidjson::kArrayType);
            for (std::uint32_t c = 0; c < std::min<std::uint32_t>(channels_, 2); ++c)
                list.PushBack(
                    Value(double(std::round((*values)[c].load(std::memory_order_relaxed) * 10.0f) / 10.0f)),
                    a);
            v.AddMember(Value(name, a), list, a);
        }
        return v;
    };
    Value vuIn(rapidjson::kObjectType);
    vuIn.AddMember("standby", standby_.load(std::memory_order_relaxed), a);
    vuIn.AddMember("vu", meterValue(inMeter_), a);
    Value vuOut(rapidjson::kObjectType);
    vuOut.AddMember("vu", meterValue(outMeter_), a);
    Value vu(rapidjson::kObjectType);
    vu.AddMember("in", vuIn, a);
    vu.AddMember("out", vuOut, a);
    doc.AddMember("vu", vu, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

// Returns an empty text on success, else the reason for refusal. Members are applied in document
// order, so those before a refused one stay in force; changed is set with each applied member and
// never cleared here, so the caller must initialize it.
std::string Instance::SetVariables(const std::string& setJson, bool* changed) {
    rapidjson::Document doc;
    doc.Parse(setJson.c_str());  // the caller parsed it with the depth limit already
    if (doc.HasParseError() || !doc.IsObject()) return "Bad JSON string";
    std::lock_guard<std::mutex> guard(varsMutex_);
    for (auto& m : doc.GetObject()) {
        const std::string name = m.name.GetString();
        if (name == "processorname") {
            if (!m.value.IsString()) return "processorname takes a text";
            processorName_ = m.value.GetString();
        } else if (name == "presetinfo") {
            const auto it =
                m.value.IsObject() ? m.value.FindMember("name") : rapidjson::Value::MemberIterator();
            // The order of these tests matters: for a value that is not an object the iterator is
            // only a default one and must not be compared or followed.
            if (!m.value.IsObject() || it == m.value.MemberEnd() || !it->value.IsString())
                return "presetinfo.name takes a text";
            presetName_ = it->value.GetString();
        } else if (name == "settings") {
            const rapidjson::Value* general = nullptr;
            if (m.value.IsObject()) {
                const auto g = m.value.FindMember("general");
                if (g != m.value.MemberEnd()) general = &g->value;
            }
            const rapidjson::Value* operate = nullptr;
            if (general != nullptr && general->IsObject()) {
                const auto o = general->FindMember("operate");
                if (o != general->MemberEnd()) operate = &o->value;
            }
            // The pointer stays null if any level of the path is missing or has the wrong type, so
            // this one test covers them all.
            if (operate == nullptr || !operate->IsBool())
                return "settings.general.operate takes true or false";
            operate_.store(operate->GetBool(), std::memory_order_release);
        } else {
            return "unknown variable " + name;
        }
        *changed = true;
    }
    return {};
}

}  // namespace veldor
