/*
 * Turns a catalogue entry into a usable library: finds and loads the file, resolves its functions
 * by prefixed name into the groups of a ProcessRecord, and wraps the record in a Process. Binding
 * runs group by group, and the first missing required name halts the rest and makes Load refuse
 * the library, while a missing optional name just leaves its pointer unbound for callers to test.
 * The process object mostly forwards to these pointers or passes its record to the functions that
 * create instances, buses, parameters, converters and servers. The logger is shared by all
 * libraries and sits behind a reader/writer lock, since go_log reads it on their threads.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "objects.h"
#include "platform/dynlib.h"
#include "platform/utf8_path.h"
#include "procloader/procloader.h"
#include "record.h"

namespace procloader {
namespace {

// The logger of every library, read by go_log on the libraries' threads. Never destroyed: a
// library's thread may log while the program's statics go.
struct LoggerRegistry {
    // Guards the pointer below: exclusive to replace it, shared while a record is handed on.
    std::shared_mutex lock;
    std::shared_ptr<Logger> logger;
};
LoggerRegistry& loggers() {
    // Initialisation of a function-local static is thread-safe, so the first use may come from any
    // thread.
    static LoggerRegistry* const registry = new LoggerRegistry();
    return *registry;
}

// Cuts the loader's general heading off a reason, because findAndLoad puts its own heading before
// the joined reasons. Text that does not begin with the heading is returned unchanged.
std::string withoutLoadPrefix(const std::string& text) {
    const std::string prefix = std::string(dynlib::kLoadErrorText) + ": ";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

// The suffix is appended, not swapped for an extension, so a dot in the name survives: with the
// suffix ".so", "libs/veldor.v2" gives "veldor.v2.so".
std::string libraryNameOf(std::string_view library) {
    return platform::utf8FromPath(platform::pathFromUtf8(library).filename()) +
           std::string(platform::kSharedLibrarySuffix);
}

// Keeps the folder part: with the suffix ".so", "libs/veldor" gives "libs/veldor.so", and a bare
// "veldor" gives "veldor.so".
std::string libraryFileOf(std::string_view library) {
    const std::filesystem::path folder = platform::pathFromUtf8(library).parent_path();
    return platform::utf8FromPath(folder / platform::pathFromUtf8(libraryNameOf(library)));
}

std::string Config::GetLibraryName() const {
    return libraryNameOf(Library);
}

std::string PluginConfig::GetLibraryName() const {
    return libraryNameOf(Library);
}

// Tries the candidates in order and returns the first that loads. When this library's own path is
// unknown and the entry's path is relative there are no candidates, and the result is the
// not-found error.
Result<dynlib::Library> findAndLoad(std::string_view library) {
    const std::filesystem::path file = platform::pathFromUtf8(libraryFileOf(library));
    std::vector<std::filesystem::path> candidates;
    const std::string self = dynlib::getThisLibraryPath();
    // Joining a folder with an absolute path yields the absolute path itself, so for an absolute
    // entry both candidates name the same file. That is why failures are compared below.
    if (!self.empty()) candidates.push_back(platform::pathFromUtf8(self).parent_path() / file);
    if (file.is_absolute()) candidates.push_back(file);

    // A file that is not there says nothing; one file reached by two candidates says it once.
    std::vector<std::filesystem::path> failed;
    std::string noted;
    for (const std::filesystem::path& candidate : candidates) {
        dynlib::Library lib;
        const dynlib::Error error = lib.Load(platform::utf8FromPath(candidate));
        if (!error) return lib;
        std::error_code ec;
        // canonical needs an existing file and resolves links, so its error code serves as the
        // test for a missing file and its result as the key for recognising a repeat.
        const std::filesystem::path resolved = std::filesystem::canonical(candidate, ec);
        if (ec || std::find(failed.begin(), failed.end(), resolved) != failed.end()) continue;
        failed.push_back(resolved);
        if (!noted.empty()) noted += "; ";
        noted += withoutLoadPrefix(error.text());
    }
    // A noted reason means a file was there but would not load, which is reported in preference to
    // not found.
    if (!noted.empty()) return Error::of(kCannotLoadText, noted);
    return Error::of(kNotFoundText, platform::utf8FromPath(file));
}

// Looks up the prefix and the name as one symbol: "veldor_" and "GetVersion" give
// "veldor_GetVersion". The error text is written only when the lookup fails.
void* Binder::find(std::string_view name, std::string* error) const {
    const dynlib::Result<void*> found = lib_.GetSymbol(prefix_ + std::string(name));
    if (!found) *error = found.error().text();
    return found.ok() ? found.value() : nullptr;
}

// Binds all the names or stops at the first one missing and keeps its lookup error for Load's
// message. Slots before that name stay filled, so a partly bound group is possible and the caller
// must check incomplete() before using the record.
bool Binder::required(std::initializer_list<Slot> slots) {
    // After an earlier failure nothing more is looked up, so the error reported is that of the
    // first missing name.
    if (incomplete()) return false;
    for (const Slot& s : slots) {
        std::string error;
        void* address = find(s.name, &error);
        if (address == nullptr) {
            missing_ = error;
            return false;
        }
        s.assign(s.field, address);
    }
    return true;
}

// Stops quietly at the first missing name, so the order within a list matters: a library that has
// Webserver but lacks Webserver_Stop gets neither Webserver_Status nor Webserver_tcp2, even if it
// exports them. Functions that do not depend on each other belong in separate lists.
void Binder::optional(std::initializer_list<Slot> slots) {
    if (incomplete()) return;
    for (const Slot& s : slots) {
        std::string error;
        void* address = find(s.name, &error);
        if (address == nullptr) return;
        s.assign(s.field, address);
    }
}

namespace {

// The seven groups in binding order; a group's optional sub-groups follow its required names.
void bindGroups(ProcessRecord& p) {
    // The binder carries the failure state across all the groups, so one object must serve them
    // all.
    Binder b(p.lib, p.funcheader);
    BasicFuncs& basic = p.basic_func;
    if (b.required({slot("GetVersion", basic.GetVersion),
                    slot("GetChunkSizeInFrames", basic.GetChunkSizeInFrames),
                    slot("GetChannelCount", basic.GetChannelCount),
                    slot("GetAudioInputCount", basic.GetAudioInputCount),
                    slot("GetAudioOutputCount", basic.GetAudioOutputCount),
                    slot("GetSampleRate", basic.GetSampleRate), slot("SetLogSeverity", basic.SetLogSeverity),
                    slot("SetLoggerCallback", basic.SetLoggerCallback)}))
        b.optional({slot("GetPossibleChunkSizeInFrames", basic.GetPossibleChunkSizeInFrames)});

    ParametersFuncs& params = p.parameters_func;
    if (b.required({slot("NewParameters", params.NewParameters),
                    slot("FreeParameters", params.FreeParameters), slot("SetParameter", params.SetParameter),
                    slot("GetParameter", params.GetParameter),
                    slot("FreeParameterValue", params.FreeParameterValue)})) {
        b.optional({slot("NewBus", params.NewBus), slot("FreeBus", params.FreeBus),
                    slot("SetInstanceBus", params.SetInstanceBus)});
        // A list of its own, so a library without buses can still offer preset storage.
        b.optional({slot("SetPresetManager", params.SetPresetManager)});
    }

    InstanceFuncs& inst = p.instance_func;
    if (b.required({slot("InitProcess2", inst.InitProcess2), slot("ExitProcess", inst.ExitProcess),
                    slot("StartUpdateThread", inst.StartUpdateThread),
                    slot("WaitUpdateThreadReady", inst.WaitUpdateThreadReady),
                    slot("StopUpdateThread", inst.StopUpdateThread), slot("ProcessAudio", inst.ProcessAudio),
                    slot("ProcessAudio_Planar", inst.ProcessAudio_Planar),
                    slot("GetBufferIn", inst.GetBufferIn), slot("GetBufferOut", inst.GetBufferOut),
                    slot("GetEstimatedDelay", inst.GetEstimatedDelay)})) {
        // Each feature has its own list: a library without SaveState still gets its metadata
        // functions bound.
        b.optional({slot("SaveState", inst.SaveState)});
        b.optional({slot("SetMetadata", inst.SetMetadata), slot("GetMetadataInfos", inst.GetMetadataInfos),
                    slot("FreeMetadataInfos", inst.FreeMetadataInfos)});
        b.optional({slot("PresetManager_InformChange", inst.PresetManager_InformChange)});
        b.optional({slot("TerminateProcess", inst.TerminateProcess)});
        // GetProcessChunkFrames comes second, so it is bound only in a library that also has
        // InitProcess3, the call that takes a chunk size.
        b.optional({slot("InitProcess3", inst.InitProcess3),
                    slot("GetProcessChunkFrames", inst.GetProcessChunkFrames)});
    }

    ClientFuncs& client = p.client_func;
    // The result can be ignored here, as the binder remembers a failure and the calls that follow
    // then do nothing.
    b.required({slot("NewClient", client.NewClient), slot("DeleteClient", client.DeleteClient),
                slot("ProcessJson", client.ProcessJson), slot("FreeJsonAnswer", client.FreeJsonAnswer)});

    WebserverFuncs& web = p.webserver_func;
    b.optional({slot("Webserver", web.Webserver), slot("Webserver_Stop", web.Webserver_Stop),
                slot("Webserver_Status", web.Webserver_Status), slot("Webserver_tcp2", web.Webserver_tcp2)});

    ConvertFuncs& convert = p.convert_func;
    b.required({slot("AudioConvertFrom", convert.AudioConvertFrom),
                slot("AudioConvertTo", convert.AudioConvertTo), slot("StereoToMono", convert.StereoToMono),
                slot("MonoToStereo", convert.MonoToStereo),
                slot("StereoToMono_Planar", convert.StereoToMono_Planar),
                slot("MonoToStereo_Planar", convert.MonoToStereo_Planar),
                slot("AudioMonoFromLiveStereo", convert.AudioMonoFromLiveStereo),
                slot("AudioMonoToLiveStereo", convert.AudioMonoToLiveStereo)});

    ConverterFuncs& converter = p.converter_func;
    b.optional({slot("GetAudioConverter", converter.GetAudioConverter),
                slot("FreeAudioConverter", converter.FreeAudioConverter),
                slot("AudioConverter_From", converter.AudioConverter_From),
                slot("AudioConverter_To", converter.AudioConverter_To)});

    // The binder ends with this function, so its outcome is copied into the record, where Load
    // reads it.
    p.incomplete = b.incomplete();
    p.missing = b.missing();
}

// Holds the bound record of one library. Instances and servers copy the record, so they do not
// refer back to this object.
class ProcessImpl final : public Process {
  public:
    explicit ProcessImpl(ProcessRecord p) : p_(std::move(p)) {}

    void Close() override { p_.lib.Close(); }

    Result<std::unique_ptr<Instance>> CreateInstance(const std::string& text1, const std::string& text2,
                                                     const std::string& text3, const std::string& text4,
                                                     std::shared_ptr<Parameters> params,
                                                     const std::string& storageFolder,
                                                     std::uint32_t updateArgument) override {
        // Passes the library's own size, which also satisfies the equality check that
        // createInstance2 makes for a library without InitProcess3.
        return CreateInstance2(text1, text2, text3, text4, std::move(params), storageFolder, updateArgument,
                               GetChunkSizeInFrames());
    }
    Result<std::unique_ptr<Instance>> CreateInstance2(const std::string& text1, const std::string& text2,
                                                      const std::string& text3, const std::string& text4,
                                                      std::shared_ptr<Parameters> params,
                                                      const std::string& storageFolder,
                                                      std::uint32_t updateArgument,
                                                      std::uint32_t framesPerChunk) override {
        return createInstance2(p_, {text1, text2, text3, text4}, std::move(params), storageFolder,
                               updateArgument, framesPerChunk);
    }

    // This and the other _Native getters return pointers bound as required names, so a Process
    // that came from Load has them all.
    calls::AudioConvertFromFn GetAudioConvertFrom_Native() const override {
        return p_.convert_func.AudioConvertFrom;
    }
    calls::AudioConvertToFn GetAudioConvertTo_Native() const override {
        return p_.convert_func.AudioConvertTo;
    }
    calls::AudioMonoFromLiveStereoFn GetAudioMonoFromLiveStereo_Native() const override {
        return p_.convert_func.AudioMonoFromLiveStereo;
    }
    calls::AudioMonoToLiveStereoFn GetAudioMonoToLiveStereo_Native() const override {
        return p_.convert_func.AudioMonoToLiveStereo;
    }
    calls::MonoToStereoFn GetMonoToStereo_Native() const override { return p_.convert_func.MonoToStereo; }
    calls::MonoToStereoPlanarFn GetMonoToStereo_Planar_Native() const override {
        return p_.convert_func.MonoToStereo_Planar;
    }
    calls::ProcessAudioFn GetProcessAudio_Native() const override { return p_.instance_func.ProcessAudio; }
    calls::ProcessAudioPlanarFn GetProcessAudio_Planar_Native() const override {
        return p_.instance_func.ProcessAudio_Planar;
    }
    calls::StereoToMonoFn GetStereoToMono_Native() const override { return p_.convert_func.StereoToMono; }
    calls::StereoToMonoPlanarFn GetStereoToMono_Planar_Native() const override {
        return p_.convert_func.StereoToMono_Planar;
    }

    std::uint32_t GetAudioInputCount() override {
        return calls::getUnsigned(p_.basic_func.GetAudioInputCount);
    }
    std::uint32_t GetAudioOutputCount() override {
        return calls::getUnsigned(p_.basic_func.GetAudioOutputCount);
    }
    std::uint32_t GetChannelCount() override { return calls::getUnsigned(p_.basic_func.GetChannelCount); }
    std::uint32_t GetChunkSizeInFrames() override {
        return calls::getUnsigned(p_.basic_func.GetChunkSizeInFrames);
    }
    std::uint32_t GetSampleRate() override { return calls::getUnsigned(p_.basic_func.GetSampleRate); }
    std::string GetLibraryPath() const override { return p_.lib.GetPath(); }
    std::string GetName() const override { return p_.name; }

    std::vector<std::uint32_t> GetPossibleChunkSizeInFrames() override {
        // The fallback applies only when the function is absent. A list of 240, 480, 0 gives {240,
        // 480}, while a null list or one that starts with 0 gives an empty vector.
        if (p_.basic_func.GetPossibleChunkSizeInFrames == nullptr) return {GetChunkSizeInFrames()};
        std::vector<std::uint32_t> sizes;
        for (const std::uint32_t* n = calls::getUnsignedPtr(p_.basic_func.GetPossibleChunkSizeInFrames);
             n != nullptr && *n != 0; n = calls::nextUnsignedPtr(n))
            sizes.push_back(*n);
        return sizes;
    }

    std::string GetVersion() override {
        const char* text = calls::getString(p_.basic_func.GetVersion);
        // Building a std::string from a null pointer is undefined, so a null version text becomes
        // an empty one.
        return text != nullptr ? text : "";
    }

    // Tests only the function for a server tied to an instance; a server without one needs
    // Webserver_tcp2, which newWebServerTcp2 checks itself.
    bool HasWebServer() const override { return p_.webserver_func.Webserver != nullptr; }

    Result<std::unique_ptr<AudioConverter>> NewAudioConverter(SampleFormat format, std::int64_t a,
                                                              std::int64_t b, std::int64_t c,
                                                              ConverterTargetMode mode) override {
        return newAudioConverter(p_, format, a, b, c, mode);
    }
    Result<std::unique_ptr<Bus>> NewBus() override { return newBus(p_); }
    Result<std::shared_ptr<Parameters>> NewParameters() override { return newParameters(p_); }

    void RegisterLogger(std::shared_ptr<Logger> logger) override {
        {
            // The lock is given up before the library is called: if the library logs while it
            // takes the callback, go_log needs the same lock and would otherwise block. Storing
            // the logger first means the earliest record already finds it. A null logger is
            // accepted, and go_log then drops the records.
            std::unique_lock lock(loggers().lock);
            loggers().logger = std::move(logger);
        }
        calls::setLoggerCallback(p_.basic_func.SetLoggerCallback, &go_log);
    }

    void SetLogSeverity(LogSeverity severity) override {
        calls::setLogSeverity(p_.basic_func.SetLogSeverity, static_cast<std::int32_t>(severity));
    }

    Result<std::shared_ptr<WebServer>> Webserver(std::uint32_t a, std::uint32_t b, const std::string& text,
                                                 std::uint32_t n, const Parameters& params) override {
        return newWebServerTcp2(p_, a, b, text, n, params);
    }

  private:
    ProcessRecord p_;
};

}  // namespace

Result<std::shared_ptr<Process>> Load(const Config& entry) {
    Result<dynlib::Library> found = findAndLoad(entry.Library);
    if (!found) return found.error();
    ProcessRecord p;
    p.name = entry.Name;
    p.lib = found.value();
    // The prefix and the module must both be in the record before bindGroups, which builds its
    // binder from them.
    p.funcheader = entry.Prefix;
    bindGroups(p);
    // Checked before a Process exists, so no caller gets to see a partly bound record.
    if (p.incomplete) {
        p.lib.Close();
        return Error::of(kMissingFunctionText, p.missing);
    }
    return std::shared_ptr<Process>(std::make_shared<ProcessImpl>(std::move(p)));
}

}  // namespace procloader

extern "C" void go_log(std::int32_t severity, const char* text) {
    using namespace procloader;
    // The caller is C code that cannot handle a C++ exception, so the whole body is covered,
    // including the copy's allocation and the lock.
    try {
        // A null text is logged as an empty record.
        const std::string copy = text != nullptr ? text : "";
        // Held for the whole Log call, so RegisterLogger waits until running calls have finished
        // and the old logger is not replaced beneath them. Log must therefore not call
        // RegisterLogger on the same thread. As the lock is shared, several threads can be inside
        // Log at once, and the logger has to cope with that.
        std::shared_lock lock(loggers().lock);
        if (loggers().logger) loggers().logger->Log(severity, copy);
    } catch (...) {
        // A record that cannot be handed on is dropped: nothing crosses back into the library.
    }
}
