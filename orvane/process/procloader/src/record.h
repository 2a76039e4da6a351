#pragma once
// The bound library behind a Process, and the file search and name binding that Load and
// LoadPlugin share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "dynlib/dynlib.h"
#include "procloader/calls.h"
#include "procloader/error.h"

namespace procloader {

struct BasicFuncs {
    calls::GetStringFn GetVersion = nullptr;
    calls::GetUnsignedFn GetChunkSizeInFrames = nullptr;
    calls::GetUnsignedPtrFn GetPossibleChunkSizeInFrames = nullptr;
    calls::GetUnsignedFn GetChannelCount = nullptr;
    calls::GetUnsignedFn GetAudioInputCount = nullptr;
    calls::GetUnsignedFn GetAudioOutputCount = nullptr;
    calls::GetUnsignedFn GetSampleRate = nullptr;
    calls::SetLogSeverityFn SetLogSeverity = nullptr;
    calls::SetLoggerCallbackFn SetLoggerCallback = nullptr;
};

struct ParametersFuncs {
    calls::NewParametersFn NewParameters = nullptr;
    calls::FreeParametersFn FreeParameters = nullptr;
    calls::SetParameterFn SetParameter = nullptr;
    calls::GetParameterFn GetParameter = nullptr;
    calls::FreeParameterValueFn FreeParameterValue = nullptr;
    calls::NewBusFn NewBus = nullptr;
    calls::FreeBusFn FreeBus = nullptr;
    calls::SetInstanceBusFn SetInstanceBus = nullptr;
    calls::SetPresetManagerFn SetPresetManager = nullptr;
};

struct InstanceFuncs {
    calls::InitProcess2Fn InitProcess2 = nullptr;
    calls::TerminateProcessFn TerminateProcess = nullptr;
    calls::ExitProcessFn ExitProcess = nullptr;
    calls::StartUpdateThreadFn StartUpdateThread = nullptr;
    calls::WaitUpdateThreadReadyFn WaitUpdateThreadReady = nullptr;
    calls::StopUpdateThreadFn StopUpdateThread = nullptr;
    calls::ProcessAudioFn ProcessAudio = nullptr;
    calls::ProcessAudioPlanarFn ProcessAudio_Planar = nullptr;
    calls::GetBufferFn GetBufferIn = nullptr;
    calls::GetBufferFn GetBufferOut = nullptr;
    calls::GetEstimatedDelayFn GetEstimatedDelay = nullptr;
    calls::SaveStateFn SaveState = nullptr;
    calls::SetMetadataFn SetMetadata = nullptr;
    calls::GetMetadataInfosFn GetMetadataInfos = nullptr;
    calls::FreeMetadataInfosFn FreeMetadataInfos = nullptr;
    calls::InformChangeFn PresetManager_InformChange = nullptr;
    calls::InitProcess3Fn InitProcess3 = nullptr;
    calls::GetProcessChunkFramesFn GetProcessChunkFrames = nullptr;
};

struct ClientFuncs {
    calls::NewClientFn NewClient = nullptr;
    calls::DeleteClientFn DeleteClient = nullptr;
    calls::ProcessJsonFn ProcessJson = nullptr;
    calls::FreeJsonAnswerFn FreeJsonAnswer = nullptr;
};

struct WebserverFuncs {
    calls::WebserverFn Webserver = nullptr;
    calls::WebserverStopFn Webserver_Stop = nullptr;
    calls::WebserverStatusFn Webserver_Status = nullptr;
    calls::WebserverTcp2Fn Webserver_tcp2 = nullptr;
};

struct ConvertFuncs {
    calls::AudioConvertFromFn AudioConvertFrom = nullptr;
    calls::AudioConvertToFn AudioConvertTo = nullptr;
    calls::StereoToMonoFn StereoToMono = nullptr;
    calls::MonoToStereoFn MonoToStereo = nullptr;
    calls::StereoToMonoPlanarFn StereoToMono_Planar = nullptr;
    calls::MonoToStereoPlanarFn MonoToStereo_Planar = nullptr;
    calls::AudioMonoFromLiveStereoFn AudioMonoFromLiveStereo = nullptr;
    calls::AudioMonoToLiveStereoFn AudioMonoToLiveStereo = nullptr;
};

struct ConverterFuncs {
    calls::GetAudioConverterFn GetAudioConverter = nullptr;
    calls::FreeAudioConverterFn FreeAudioConverter = nullptr;
    calls::AudioConverterFromFn AudioConverter_From = nullptr;
    calls::AudioConverterToFn AudioConverter_To = nullptr;
};

// One bound processing library. Every object made from it keeps a copy.
struct ProcessRecord {
    std::string name;
    dynlib::Library lib;
    std::string funcheader;
    bool incomplete = false;
    std::string missing;  // the lookup error of the first missing required function
    BasicFuncs basic_func;
    ParametersFuncs parameters_func;
    InstanceFuncs instance_func;
    ClientFuncs client_func;
    WebserverFuncs webserver_func;
    ConvertFuncs convert_func;
    ConverterFuncs converter_func;
};

// The file of an entry's Library: its folder joined with its last element and the platform's
// library suffix.
std::string libraryFileOf(std::string_view library);
// The last element of an entry's Library with the platform's library suffix.
std::string libraryNameOf(std::string_view library);

// Loads the file from the program's folder, or at its path when that is absolute.
Result<dynlib::Library> findAndLoad(std::string_view library);

// One function slot of a group: its name and how to store an address into it.
struct Slot {
    std::string_view name;
    void (*assign)(void* field, void* address);
    void* field;
};

template <typename F>
Slot slot(std::string_view name, F& field) {
    return {name, [](void* f, void* address) { *static_cast<F*>(f) = reinterpret_cast<F>(address); }, &field};
}

// Binds names under a prefix. Once a required name is missing, nothing more is bound.
class Binder {
  public:
    Binder(const dynlib::Library& lib, std::string prefix) : lib_(lib), prefix_(std::move(prefix)) {}

    // Binds the names in order; false at the first missing one, whose lookup error is kept.
    bool required(std::initializer_list<Slot> slots);
    // Binds the names in order up to the first missing one, silently.
    void optional(std::initializer_list<Slot> slots);

    bool incomplete() const { return !missing_.empty(); }
    const std::string& missing() const { return missing_; }

  private:
    void* find(std::string_view name, std::string* error) const;

    const dynlib::Library& lib_;
    std::string prefix_;
    std::string missing_;
};

}  // namespace procloader
