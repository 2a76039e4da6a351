#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "procloader/calls.h"
#include "procloader/error.h"
#include "procloader/instance.h"
#include "procloader/parameters.h"
#include "winregistry/record.h"

// Binding of a processing library and of a plug-in by the manager. A library file is looked for
// in the program's own folder, and at the given path when that is absolute (never in the working
// folder: the manager may run elevated, and its working folder is outside input). Functions are
// resolved under the catalogue entry's prefix; a missing required one refuses the library.
// [control-thread] loading and the objects' operations take no lock; the logger registration is
// read by the libraries' threads under a reader/writer lock.
namespace procloader {

// The manager's severity scale (0 NONE .. 10 DEBUG).
using LogSeverity = int;

// Where the records of every loaded library go. [any-thread] called on the libraries' threads.
class Logger {
  public:
    virtual ~Logger() = default;
    virtual void Log(LogSeverity severity, std::string_view text) = 0;
};

// A catalogue entry of a processing library. Only the display name is stored (as "Process") or
// sent; the file, the prefix and the short name are neither.
struct Config {
    std::string Name;
    std::string Library;  // the file's path without its extension
    std::string Prefix;   // of every function name ("veldor_")
    std::string Shortname;

    // The last element of Library with the platform's library suffix.
    std::string GetLibraryName() const;

    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Name", "Process", &Config::Name),
                          winregistry::field("Library", "-", &Config::Library),
                          winregistry::field("Prefix", "-", &Config::Prefix),
                          winregistry::field("Shortname", "-", &Config::Shortname)};
    }
};

// A catalogue entry of a plug-in. The file is stored but never sent; the short name is neither.
struct PluginConfig {
    std::string Name;
    std::string Library;  // the file's path without its extension
    std::string Shortname;

    std::string GetLibraryName() const;

    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Name", "", &PluginConfig::Name),
                          winregistry::field("Library", "", &PluginConfig::Library),
                          winregistry::field("Shortname", "-", &PluginConfig::Shortname)};
    }
};

// A loaded processing library. Close forgets the module (the library stays mapped, and the
// objects made from it keep working).
class Process {
  public:
    virtual ~Process() = default;

    virtual void Close() = 0;
    // An instance with the library's own frames per chunk.
    virtual Result<std::unique_ptr<Instance>> CreateInstance(
        const std::string& text1, const std::string& text2, const std::string& text3,
        const std::string& text4, std::shared_ptr<Parameters> params, const std::string& storageFolder,
        std::uint32_t updateArgument) = 0;
    // An instance running its update loop and ready, or "failed", "timeout" (the library was
    // told to terminate, and the instance was stopped and freed) or "unsupported frames per chunk".
    virtual Result<std::unique_ptr<Instance>> CreateInstance2(
        const std::string& text1, const std::string& text2, const std::string& text3,
        const std::string& text4, std::shared_ptr<Parameters> params, const std::string& storageFolder,
        std::uint32_t updateArgument, std::uint32_t framesPerChunk) = 0;
    virtual calls::AudioConvertFromFn GetAudioConvertFrom_Native() const = 0;
    virtual calls::AudioConvertToFn GetAudioConvertTo_Native() const = 0;
    virtual std::uint32_t GetAudioInputCount() = 0;
    virtual calls::AudioMonoFromLiveStereoFn GetAudioMonoFromLiveStereo_Native() const = 0;
    virtual calls::AudioMonoToLiveStereoFn GetAudioMonoToLiveStereo_Native() const = 0;
    virtual std::uint32_t GetAudioOutputCount() = 0;
    virtual std::uint32_t GetChannelCount() = 0;
    virtual std::uint32_t GetChunkSizeInFrames() = 0;
    // The path the library was loaded from.
    virtual std::string GetLibraryPath() const = 0;
    virtual calls::MonoToStereoFn GetMonoToStereo_Native() const = 0;
    virtual calls::MonoToStereoPlanarFn GetMonoToStereo_Planar_Native() const = 0;
    // The catalogue entry's display name.
    virtual std::string GetName() const = 0;
    // The library's list up to its first 0, or the chunk size alone when it has no list.
    virtual std::vector<std::uint32_t> GetPossibleChunkSizeInFrames() = 0;
    virtual calls::ProcessAudioFn GetProcessAudio_Native() const = 0;
    virtual calls::ProcessAudioPlanarFn GetProcessAudio_Planar_Native() const = 0;
    virtual std::uint32_t GetSampleRate() = 0;
    virtual calls::StereoToMonoFn GetStereoToMono_Native() const = 0;
    virtual calls::StereoToMonoPlanarFn GetStereoToMono_Planar_Native() const = 0;
    // The library's version text.
    virtual std::string GetVersion() = 0;
    virtual bool HasWebServer() const = 0;
    virtual Result<std::unique_ptr<AudioConverter>> NewAudioConverter(SampleFormat format, std::int64_t a,
                                                                      std::int64_t b, std::int64_t c,
                                                                      ConverterTargetMode mode) = 0;
    virtual Result<std::unique_ptr<Bus>> NewBus() = 0;
    virtual Result<std::shared_ptr<Parameters>> NewParameters() = 0;
    // Makes the logger the package's logger for every library (the last registration wins), then
    // hands go_log to this library.
    virtual void RegisterLogger(std::shared_ptr<Logger> logger) = 0;
    virtual void SetLogSeverity(LogSeverity severity) = 0;
    // A server that belongs to no instance; the numbers and the text are passed through.
    virtual Result<std::shared_ptr<WebServer>> Webserver(std::uint32_t a, std::uint32_t b,
                                                         const std::string& text, std::uint32_t n,
                                                         const Parameters& params) = 0;
};

// Loads the entry's library and binds its functions: "dynamic library not found: <file>",
// "dynamic library can not be loaded: <reasons>" or "missing function in dynamic library:
// <lookup error>" (the module is then released).
Result<std::shared_ptr<Process>> Load(const Config& entry);

using PluginFlags = std::uint32_t;
using PluginInsertPosition = std::uint32_t;

// A loaded plug-in, for its name and version. The six number getters answer 0 and "missing
// function in dynamic library" when the plug-in lacks them.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual void Close() = 0;
    virtual Result<std::uint32_t> GetAudioInputCount() = 0;
    virtual Result<std::uint32_t> GetAudioOutputCount() = 0;
    virtual Result<std::uint32_t> GetChannelCount() = 0;
    virtual Result<PluginFlags> GetFlags() = 0;
    virtual Result<PluginInsertPosition> GetInsertPosition() = 0;
    // The plug-in's own name (not the entry's).
    virtual std::string GetName() = 0;
    virtual Result<std::uint32_t> GetSampleRate() = 0;
    virtual std::string GetVersion() = 0;
};

// Loads the entry's plug-in as Load finds a library and binds its QUIRAL_Plugin_ getters; a
// missing GetVersion or GetName refuses it.
Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& entry);

}  // namespace procloader
