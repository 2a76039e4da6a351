// The library's C functions (prefix veldor_) and its test-control functions. Every function
// catches everything: a C caller sees the failure result, never an exception.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "library.h"
#include "platform/library_export.h"
#include "platform/text.h"
#include "veldor/veldor_standin_control.h"

namespace veldor {
namespace {

// Maps a C interface onto the library's C++ objects: opaque handles are cast to Parameters,
// Instance, Client, Bus or Converter, and results come back as plain numbers, handles or C texts.
// A caller fills parameters, creates an instance from them, opens clients on it and deletes those
// before veldor_ExitProcess destroys the instance. Guarded turns exceptions into a failure value,
// and the journal records many of the calls for tests to read. Sample conversion works on the
// caller's buffers alone. Static checks near the end tie the exports to their declared function
// types.
constexpr char kVersion[] = "1.0.0-standin";

// The accepted frames per chunk of InitProcess3: those of the watermark plug-in.
constexpr std::uint32_t kPossibleChunkSizes[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256, 0};

// Result is deduced from failure, so exports that return a pointer cast nullptr to their type; a
// bare nullptr would deduce std::nullptr_t. Building the log text can itself throw, and an
// exception leaving a noexcept function would end the process, hence the inner try.
template <class Result, class Body>
Result Guarded(const char* function, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            log().Write(kError, std::string(function) + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return failure;
}

// Lends Guarded a dummy 0, because a function returning void has no failure value to pass.
template <class Body>
void GuardedVoid(const char* function, Body&& body) noexcept {
    Guarded(function, 0, [&] {
        body();
        return 0;
    });
}

// The handle is the object's own address under another type, here and in the two casts below.
// Nothing checks it, so it has to come from the matching create function and must not have been
// freed.
Parameters* AsParams(VeldorParams* p) {
    return reinterpret_cast<Parameters*>(p);
}
Instance* AsInstance(VeldorInstance* p) {
    return reinterpret_cast<Instance*>(p);
}
Client* AsClient(VeldorClient* p) {
    return reinterpret_cast<Client*>(p);
}

VeldorInstance* Create(const char* function, const char* folder, VeldorParams* params, std::uint32_t frames) {
    // Journaled ahead of the null test, so refused calls are recorded too. The name is passed in
    // because two exports share this function.
    journal().Add(function, nullptr, {JournalText(folder), JournalNumber(frames)});
    if (params == nullptr) return nullptr;
    std::unique_ptr<Instance> inst =
        Instance::Create(folder != nullptr ? folder : "", *AsParams(params), frames);
    // Ownership passes to the C caller here and ends in veldor_ExitProcess. If Instance::Create
    // returned nothing, the result is null.
    return reinterpret_cast<VeldorInstance*>(inst.release());
}

// 32-bit integer samples and floats, full scale 2^31.
constexpr float kIntScale = 2147483648.0f;

// -2147483648 gives -1.0 and 1073741824 gives 0.5. A float holds 24 significant bits, so
// 2147483647 rounds up and gives exactly 1.0.
float FromInt(std::int32_t v) {
    return float(v) / kIntScale;
}

std::int32_t ToInt(float v) {
    const float scaled = std::nearbyint(v * kIntScale);
    // The test is written as a negation on purpose: comparisons with NaN are false, so "scaled <=
    // -kIntScale" would let NaN through to the cast.
    if (!(scaled > -kIntScale)) return INT32_MIN;  // also NaN
    if (scaled >= kIntScale) return INT32_MAX;
    return std::int32_t(scaled);
}

// Holds values veldor_GetAudioConverter has accepted: 1 or 2 channels and 1 to 65536 frames. Their
// product is at most 131072 samples, which fits 32 bits.
struct Converter {
    std::uint32_t channels = 0;
    std::uint32_t frames = 0;
    std::int32_t mode = 0;
};

}  // namespace
}  // namespace veldor

using namespace veldor;

// ---- G1 ----

PLATFORM_C_EXPORT const char* veldor_GetVersion(void) {
    return kVersion;
}
PLATFORM_C_EXPORT uint32_t veldor_GetChunkSizeInFrames(void) {
    // The current setting for the whole library. An instance made by veldor_InitProcess3 can use
    // another size, which veldor_GetProcessChunkFrames reports.
    return settings().chunkFrames.load();
}
PLATFORM_C_EXPORT uint32_t veldor_GetChannelCount(void) {
    return settings().channels.load();
}
PLATFORM_C_EXPORT uint32_t veldor_GetAudioInputCount(void) {
    return settings().inputs.load();
}
PLATFORM_C_EXPORT uint32_t veldor_GetAudioOutputCount(void) {
    return settings().outputs.load();
}
PLATFORM_C_EXPORT uint32_t veldor_GetSampleRate(void) {
    return settings().sampleRate.load();
}

PLATFORM_C_EXPORT void veldor_SetLoggerCallback(VeldorLogCallback callback) {
    (void)settings();
    log().SetCallback(callback);
}

PLATFORM_C_EXPORT void veldor_SetLogSeverity(int32_t severity) {
    (void)settings();
    // The library's own severity is set first and outside the guard, so it stays in force even if
    // passing it on to the plug-ins throws.
    log().SetSeverity(severity);
    Guarded("SetLogSeverity", 0, [&] {
        SetPluginLogSeverity(severity);
        return 0;
    });
}

PLATFORM_C_EXPORT VeldorParams* veldor_NewParameters(void) {
    return Guarded("NewParameters", static_cast<VeldorParams*>(nullptr), [] {
        journal().Add("NewParameters", nullptr);
        // The caller owns the object until veldor_FreeParameters.
        return reinterpret_cast<VeldorParams*>(new Parameters());
    });
}

PLATFORM_C_EXPORT void veldor_FreeParameters(VeldorParams* params) {
    GuardedVoid("FreeParameters", [&] {
        journal().Add("FreeParameters", params);
        delete AsParams(params);
    });
}

PLATFORM_C_EXPORT void veldor_SetParameter(VeldorParams* params, const char* key, const char* value) {
    GuardedVoid("SetParameter", [&] {
        journal().Add("SetParameter", params, {JournalText(key), JournalText(value)});
        if (params == nullptr || key == nullptr) return;
        // A null value is stored as an empty text, so the key exists afterwards. Setting a key
        // again replaces its value.
        AsParams(params)->values[key] = value != nullptr ? value : "";
    });
}

PLATFORM_C_EXPORT char* veldor_GetParameter(VeldorParams* params, const char* key) {
    return Guarded("GetParameter", static_cast<char*>(nullptr), [&]() -> char* {
        journal().Add("GetParameter", params, {JournalText(key)});
        if (params == nullptr || key == nullptr) return nullptr;
        const auto it = AsParams(params)->values.find(key);
        // Null means that the key was never set, while a key set to nothing gives an empty text.
        // The result is a copy for the caller to release with veldor_FreeParameterValue.
        return it == AsParams(params)->values.end() ? nullptr : CopyText(it->second);
    });
}

PLATFORM_C_EXPORT void veldor_FreeParameterValue(char* value) {
    // Pairs with CopyText, so that function has to take its memory from the malloc family. A null
    // value is allowed.
    std::free(value);
}

PLATFORM_C_EXPORT VeldorInstance* veldor_InitProcess(const char*, const char*, const char*, const char*,
                                                     const char* folder) {
    // This form carries no parameters, which Create insists on, so it records the call and always
    // returns null.
    journal().Add("InitProcess", nullptr, {JournalText(folder)});
    return nullptr;
}

PLATFORM_C_EXPORT VeldorInstance* veldor_InitProcess2(const char*, const char*, const char*, const char*,
                                                      const char* folder, VeldorParams* params) {
    // The chunk size is read from the settings at the moment of the call.
    return Guarded("InitProcess2", static_cast<VeldorInstance*>(nullptr),
                   [&] { return Create("InitProcess2", folder, params, settings().chunkFrames.load()); });
}

PLATFORM_C_EXPORT int32_t veldor_TerminateProcess(VeldorInstance* inst) {
    return Guarded("TerminateProcess", -1, [&] {
        journal().Add("TerminateProcess", inst);
        // The instance object remains and its handle stays usable; only veldor_ExitProcess deletes
        // it.
        return inst != nullptr ? AsInstance(inst)->Terminate() : -1;
    });
}

PLATFORM_C_EXPORT int32_t veldor_ExitProcess(VeldorInstance* inst) {
    return Guarded("ExitProcess", -1, [&] {
        journal().Add("ExitProcess", inst);
        if (inst == nullptr) return -1;
        Instance* instance = AsInstance(inst);
        // Web servers are stopped first, since a server started for this instance refers to it and
        // must not outlast it.
        StopWebServersOf(instance);
        instance->EndUpdate();
        // The instance holds these lines, so they are moved to the journal before the delete takes
        // them away.
        journal().AddLines(instance->ActivityLines());
        delete instance;
        return 0;
    });
}

PLATFORM_C_EXPORT int32_t veldor_StartUpdateThread(VeldorInstance* inst, uint32_t argument) {
    return Guarded("StartUpdateThread", -1, [&] {
        // The argument is only recorded; the update runs the same way whatever its value.
        journal().Add("StartUpdateThread", inst, {JournalNumber(argument)});
        if (inst == nullptr) return -1;
        AsInstance(inst)->RunUpdate();
        return 0;
    });
}

PLATFORM_C_EXPORT int32_t veldor_StopUpdateThread(VeldorInstance* inst) {
    return Guarded("StopUpdateThread", -1, [&] {
        journal().Add("StopUpdateThread", inst);
        if (inst == nullptr) return -1;
        AsInstance(inst)->StopUpdate();
        return 0;
    });
}

PLATFORM_C_EXPORT int32_t veldor_WaitUpdateThreadReady(VeldorInstance* inst, int32_t milliseconds) {
    return Guarded("WaitUpdateThreadReady", -1, [&] {
        journal().Add("WaitUpdateThreadReady", inst, {JournalNumber(milliseconds)});
        // A wait that ends without readiness gives -1, the same result as for a null instance.
        return inst != nullptr && AsInstance(inst)->WaitReady(milliseconds) ? 0 : -1;
    });
}

// [audio-thread] not journaled: no allocation, no lock.
PLATFORM_C_EXPORT int32_t veldor_ProcessAudio(VeldorInstance* inst, const float* in, float* out) {
    if (inst == nullptr) return -1;
    AsInstance(inst)->Process(in, out);
    return 0;
}

PLATFORM_C_EXPORT int32_t veldor_ProcessAudio_Planar(VeldorInstance* inst, const float* const* in,
                                                     float* const* out) {
    // Only the outer arrays are tested; the channel pointers inside them are handed on as they
    // are.
    if (inst == nullptr || in == nullptr || out == nullptr) return -1;
    AsInstance(inst)->ProcessPlanar(in, out);
    return 0;
}

PLATFORM_C_EXPORT float* veldor_GetBufferIn(VeldorInstance* inst) {
    return inst != nullptr ? AsInstance(inst)->bufferIn() : nullptr;
}
PLATFORM_C_EXPORT float* veldor_GetBufferOut(VeldorInstance* inst) {
    return inst != nullptr ? AsInstance(inst)->bufferOut() : nullptr;
}

PLATFORM_C_EXPORT int32_t veldor_GetEstimatedDelay(VeldorInstance* inst) {
    return Guarded("GetEstimatedDelay", 0, [&] {
        journal().Add("GetEstimatedDelay", inst);
        // Here 0 is also the result for a null instance and after an exception, so it does not
        // prove that there is no delay.
        return inst != nullptr ? AsInstance(inst)->EstimatedDelay() : 0;
    });
}

// The packet functions: a fixed failure.
PLATFORM_C_EXPORT const char* veldor_GetFormatName(int32_t) {
    return nullptr;
}
PLATFORM_C_EXPORT int32_t veldor_GetFormatFromName(const char*) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_GetBytesFromFormat(int32_t) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_GetMaxPacketFrame(VeldorInstance*) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_AddAudio(VeldorInstance*, const void*, uint32_t, int32_t) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_AddPadAudio(VeldorInstance*, uint32_t) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_GetOutputCount(VeldorInstance*) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_GetAudio(VeldorInstance*, int32_t, void*, uint32_t, int32_t) {
    return -1;
}

PLATFORM_C_EXPORT int32_t veldor_AudioConvertFrom(const void* bytes, float* in, uint32_t samples,
                                                  int32_t format) {
    // samples counts values over all channels: 480 stereo frames are 960 samples and take 3840
    // bytes. Other formats are refused before a buffer is touched.
    if (format != VELDOR_FORMAT_INT32 || bytes == nullptr || in == nullptr) return -1;
    const auto* source = static_cast<const unsigned char*>(bytes);
    for (uint32_t i = 0; i < samples; ++i) {
        std::int32_t v;
        // memcpy because the bytes need not be aligned for a 32-bit integer. The index is widened
        // first; in 32 bits, 4 * i would wrap to 0 at i = 1073741824.
        std::memcpy(&v, source + 4 * std::size_t(i), 4);
        in[i] = FromInt(v);
    }
    return 0;
}

PLATFORM_C_EXPORT int32_t veldor_AudioConvertTo(const float* out, void* bytes, uint32_t samples,
                                                int32_t format) {
    if (format != VELDOR_FORMAT_INT32 || bytes == nullptr || out == nullptr) return -1;
    auto* target = static_cast<unsigned char*>(bytes);
    for (uint32_t i = 0; i < samples; ++i) {
        // ToInt clips, so samples beyond full scale stop at the integer limits instead of wrapping
        // round.
        const std::int32_t v = ToInt(out[i]);
        std::memcpy(target + 4 * std::size_t(i), &v, 4);
    }
    return 0;
}

PLATFORM_C_EXPORT void veldor_StereoToMono(const float* stereo, float* mono, uint32_t frames) {
    // The mean rather than the sum, so two channels within full scale give a result within it: 1.0
    // and 0.5 become 0.75. frames counts pairs, so stereo holds twice as many values.
    for (uint32_t f = 0; f < frames; ++f)
        mono[f] = 0.5f * (stereo[2 * f] + stereo[2 * f + 1]);
}

PLATFORM_C_EXPORT void veldor_MonoToStereo(const float* mono, float* stereo, uint32_t frames) {
    // The value is not halved, so veldor_StereoToMono gives the same mono signal back.
    for (uint32_t f = 0; f < frames; ++f)
        stereo[2 * f] = stereo[2 * f + 1] = mono[f];
}

PLATFORM_C_EXPORT int32_t veldor_AudioMonoFromLiveStereo(const void* stereo_bytes, float* mono,
                                                         uint32_t frames, int32_t format) {
    if (format != VELDOR_FORMAT_INT32 || stereo_bytes == nullptr || mono == nullptr) return -1;
    const auto* source = static_cast<const unsigned char*>(stereo_bytes);
    for (uint32_t f = 0; f < frames; ++f) {
        std::int32_t lr[2];
        std::memcpy(lr, source + 8 * std::size_t(f), 8);
        // The channels are added as floats, because the sum of two loud 32-bit integers could
        // overflow. A frame is 8 bytes, left and right together.
        mono[f] = 0.5f * (FromInt(lr[0]) + FromInt(lr[1]));
    }
    return 0;
}

PLATFORM_C_EXPORT int32_t veldor_AudioMonoToLiveStereo(const float* mono, void* stereo_bytes, uint32_t frames,
                                                       int32_t format) {
    if (format != VELDOR_FORMAT_INT32 || stereo_bytes == nullptr || mono == nullptr) return -1;
    auto* target = static_cast<unsigned char*>(stereo_bytes);
    for (uint32_t f = 0; f < frames; ++f) {
        // Converted and clipped once, then written twice, so both channels carry the same bits.
        const std::int32_t v = ToInt(mono[f]);
        const std::int32_t lr[2] = {v, v};
        std::memcpy(target + 8 * std::size_t(f), lr, 8);
    }
    return 0;
}

PLATFORM_C_EXPORT VeldorClient* veldor_NewClient(VeldorInstance* inst) {
    return Guarded("NewClient", static_cast<VeldorClient*>(nullptr), [&]() -> VeldorClient* {
        journal().Add("NewClient", inst);
        if (inst == nullptr) return nullptr;
        // The client is created as not remote, so the login rule in Client::Route does not apply
        // to it. It has to go through veldor_DeleteClient before the instance ends, because its
        // destructor still uses the instance's plug-ins.
        return reinterpret_cast<VeldorClient*>(new Client(AsInstance(inst), false));
    });
}

PLATFORM_C_EXPORT void veldor_DeleteClient(VeldorClient* client) {
    GuardedVoid("DeleteClient", [&] {
        // The entry names the client's instance, so it has to be written before the delete.
        journal().Add("DeleteClient", client != nullptr ? AsClient(client)->instance() : nullptr);
        delete AsClient(client);
    });
}

PLATFORM_C_EXPORT char* veldor_ProcessJson(VeldorClient* client, const char* json, int32_t* changed) {
    // Cleared before anything can fail, so a null answer always comes with 0.
    if (changed != nullptr) *changed = 0;
    return Guarded("ProcessJson", static_cast<char*>(nullptr), [&]() -> char* {
        journal().Add("ProcessJson", client != nullptr ? AsClient(client)->instance() : nullptr,
                      {JournalText(json)});
        // The jsonNull setting lets a test force the null answer. The call is in the journal by
        // then.
        if (client == nullptr || json == nullptr || settings().jsonNull.load()) return nullptr;
        bool settingsChanged = false;
        const std::optional<std::string> answer = AsClient(client)->Process(json, &settingsChanged);
        if (changed != nullptr) *changed = settingsChanged ? 1 : 0;
        // A copy that the caller releases with veldor_FreeJsonAnswer.
        return answer ? CopyText(*answer) : nullptr;
    });
}

PLATFORM_C_EXPORT void veldor_FreeJsonAnswer(char* answer) {
    std::free(answer);
}

PLATFORM_C_EXPORT int32_t veldor_SaveState(VeldorInstance* inst) {
    return Guarded("SaveState", -1, [&] {
        journal().Add("SaveState", inst);
        return inst != nullptr ? AsInstance(inst)->SaveState() : -1;
    });
}

// ---- G2 ----

PLATFORM_C_EXPORT VeldorServerId veldor_Webserver_tcp(uint32_t port, VeldorInstance* inst) {
    // Always refused; the call is only recorded.
    journal().Add("Webserver_tcp", inst, {JournalNumber(port)});
    return -1;
}

PLATFORM_C_EXPORT VeldorServerId veldor_Webserver_tcp2(int32_t http_port, int32_t https_port,
                                                       const char* address, uint32_t flags,
                                                       VeldorParams* params) {
    return Guarded("Webserver_tcp2", VeldorServerId(-1), [&]() -> VeldorServerId {
        // flags and params end here: they are journaled but not passed to the server, which starts
        // without an instance.
        journal().Add("Webserver_tcp2", params,
                      {JournalNumber(http_port), JournalNumber(https_port), JournalText(address),
                       JournalNumber(flags)});
        // Servers listen on the loopback address only.
        if (address != nullptr && *address != '\0' && std::strcmp(address, "127.0.0.1") != 0) return -1;
        // The ports arrive signed and are checked before the cast, which would turn -1 into
        // 4294967295. Port 0 passes this test.
        if (http_port < 0 || http_port > 65535 || https_port < 0 || https_port > 65535) return -1;
        return StartWebServer(std::uint32_t(http_port), std::uint32_t(https_port), nullptr);
    });
}

PLATFORM_C_EXPORT VeldorServerId veldor_Webserver(uint32_t http_port, uint32_t https_port,
                                                  VeldorInstance* inst) {
    return Guarded("Webserver", VeldorServerId(-1), [&]() -> VeldorServerId {
        journal().Add("Webserver", inst, {JournalNumber(http_port), JournalNumber(https_port)});
        // Unlike veldor_Webserver_tcp2 this form needs an instance, and veldor_ExitProcess stops
        // the servers that belong to it.
        if (inst == nullptr || http_port > 65535 || https_port > 65535) return -1;
        return StartWebServer(http_port, https_port, AsInstance(inst));
    });
}

PLATFORM_C_EXPORT int32_t veldor_Webserver_Stop(VeldorServerId id, int32_t milliseconds) {
    return Guarded("Webserver_Stop", -1, [&] {
        journal().Add("Webserver_Stop", nullptr, {JournalNumber(id), JournalNumber(milliseconds)});
        return StopWebServer(id, milliseconds);
    });
}

PLATFORM_C_EXPORT int32_t veldor_Webserver_Status(VeldorServerId id) {
    // Not journaled, so a caller that polls the status does not fill the journal.
    return Guarded("Webserver_Status", -1, [&] { return WebServerStatus(id); });
}

// ---- G3 ----

PLATFORM_C_EXPORT void veldor_StereoToMono_Planar(const float* const* channels, float* mono,
                                                  uint32_t frames) {
    // channels has to hold two pointers with at least frames samples each; the mean is the same as
    // in the interleaved form.
    for (uint32_t f = 0; f < frames; ++f)
        mono[f] = 0.5f * (channels[0][f] + channels[1][f]);
}

PLATFORM_C_EXPORT void veldor_MonoToStereo_Planar(const float* mono, float* const* channels,
                                                  uint32_t frames) {
    for (uint32_t f = 0; f < frames; ++f)
        channels[0][f] = channels[1][f] = mono[f];
}

// ---- G4 ----

PLATFORM_C_EXPORT int32_t veldor_SetMetadata(VeldorInstance* inst, const char* key, const char* value) {
    return Guarded("SetMetadata", -1, [&] {
        journal().Add("SetMetadata", inst, {JournalText(key), JournalText(value)});
        // A null value is passed on, whereas a missing key or instance is refused.
        if (inst == nullptr || key == nullptr) return -1;
        AsInstance(inst)->SetMetadata(key, value);
        return 0;
    });
}

PLATFORM_C_EXPORT char** veldor_GetMetadataInfos(VeldorInstance* inst) {
    return Guarded("GetMetadataInfos", static_cast<char**>(nullptr), [&]() -> char** {
        journal().Add("GetMetadataInfos", inst);
        return inst != nullptr ? AsInstance(inst)->MetadataInfos() : nullptr;
    });
}

// The list ends with a null pointer, which is how its length is found. For two texts this makes
// three calls of std::free: one for each text and one for the array, so the texts and the array
// have to come from malloc separately.
PLATFORM_C_EXPORT void veldor_FreeMetadataInfos(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p != nullptr; ++p)
        std::free(*p);
    std::free(list);
}

PLATFORM_C_EXPORT void veldor_SetPresetManager(VeldorParams* params, VeldorPresetReadFn read,
                                               VeldorPresetFreeFn free_text, VeldorPresetWriteFn write,
                                               VeldorPresetExistsFn exists, VeldorPresetListFn list,
                                               VeldorPresetFreeListFn free_list, VeldorPresetRemoveFn remove,
                                               VeldorPresetRenameFn rename, int32_t read_only,
                                               uintptr_t user) {
    GuardedVoid("SetPresetManager", [&] {
        journal().Add("SetPresetManager", params,
                      {JournalNumber(read_only), JournalNumber(std::int64_t(user))});
        // An incomplete set of callbacks leaves the previous preset manager in place. The caller
        // is not told, as the function returns nothing.
        if (params == nullptr || read == nullptr || write == nullptr || exists == nullptr ||
            list == nullptr || free_list == nullptr || remove == nullptr || rename == nullptr)
            return;
        // Each call makes a new bridge instead of changing the old one, so a holder of the earlier
        // shared pointer keeps its callbacks unchanged.
        auto bridge = std::make_shared<PresetBridge>();
        *bridge =
            PresetBridge{read, free_text, write, exists, list, free_list, remove, rename, read_only, user};
        AsParams(params)->presets = std::move(bridge);
    });
}

PLATFORM_C_EXPORT void veldor_PresetManager_InformChange(VeldorInstance* inst, const char16_t* name,
                                                         int32_t kind) {
    GuardedVoid("PresetManager_InformChange", [&] {
        const std::string utf8 = name != nullptr ? platform::utf16ToUtf8(name) : std::string();
        journal().Add(
            "PresetManager_InformChange", inst,
            {name != nullptr ? JournalText(utf8.c_str()) : std::string("null"), JournalNumber(kind)});
    });
}

PLATFORM_C_EXPORT const uint32_t* veldor_GetPossibleChunkSizeInFrames(void) {
    // A static array that ends with 0. The caller reads up to that 0 and does not free it.
    return kPossibleChunkSizes;
}

PLATFORM_C_EXPORT int32_t veldor_GetProcessChunkFrames(VeldorInstance* inst) {
    // 0 stands for a null instance.
    return inst != nullptr ? int32_t(AsInstance(inst)->frames()) : 0;
}

PLATFORM_C_EXPORT VeldorInstance* veldor_InitProcess3(const char*, const char*, const char*, const char*,
                                                      const char* folder, VeldorParams* params,
                                                      uint32_t frames_per_chunk) {
    return Guarded("InitProcess3", static_cast<VeldorInstance*>(nullptr), [&]() -> VeldorInstance* {
        bool accepted = false;
        // The closing 0 stops the loop and is never compared, so a request for 0 frames is
        // refused. 48 is found in the list; 480 is not.
        for (const std::uint32_t* n = kPossibleChunkSizes; *n != 0; ++n)
            accepted = accepted || *n == frames_per_chunk;
        if (!accepted) {
            // Create writes the entry for an accepted size, so the refused case has to write its
            // own. Either way one call leaves one entry.
            journal().Add("InitProcess3", nullptr, {JournalText(folder), JournalNumber(frames_per_chunk)});
            log().Write(kError, "InitProcess3: " + std::to_string(frames_per_chunk) +
                                    " frames per chunk not accepted");
            return nullptr;
        }
        return Create("InitProcess3", folder, params, frames_per_chunk);
    });
}

// ---- G5 ----

PLATFORM_C_EXPORT VeldorBus* veldor_NewBus(void) {
    return Guarded("NewBus", static_cast<VeldorBus*>(nullptr), [] {
        // Made before the journal entry, which records the address of the new bus.
        auto* bus = new Bus();
        journal().Add("NewBus", bus);
        return reinterpret_cast<VeldorBus*>(bus);
    });
}

PLATFORM_C_EXPORT void veldor_FreeBus(VeldorBus* bus) {
    GuardedVoid("FreeBus", [&] {
        journal().Add("FreeBus", bus);
        delete reinterpret_cast<Bus*>(bus);
    });
}

PLATFORM_C_EXPORT void veldor_SetInstanceBus(VeldorParams* params, VeldorBus* bus) {
    GuardedVoid("SetInstanceBus", [&] {
        journal().Add("SetInstanceBus", params,
                      {JournalNumber(std::int64_t(reinterpret_cast<std::uintptr_t>(bus)))});
        // Only the pointer is stored: the bus still belongs to the caller, who ends it with
        // veldor_FreeBus. A null bus clears an earlier one.
        if (params != nullptr) AsParams(params)->bus = reinterpret_cast<Bus*>(bus);
    });
}

// ---- G6, G7: a fixed failure ----

PLATFORM_C_EXPORT int32_t veldor_SetMetadataMulti(VeldorInstance*, const VeldorMetadataPair*) {
    return -1;
}
PLATFORM_C_EXPORT int32_t veldor_Webserver_SetAppHealth(VeldorServerId, const char*) {
    return -1;
}
PLATFORM_C_EXPORT char* veldor_Webserver_GetAppHealth(VeldorServerId) {
    return nullptr;
}
PLATFORM_C_EXPORT void veldor_Webserver_FreeString(char* text) {
    // The matching getter returns null, which std::free accepts.
    std::free(text);
}

// ---- G8 ----

PLATFORM_C_EXPORT void veldor_SetInstanceTracing(VeldorParams* params, uint64_t provider,
                                                 const uint8_t* activity_id16) {
    GuardedVoid("SetInstanceTracing", [&] {
        journal().Add("SetInstanceTracing", params,
                      {JournalNumber(std::int64_t(provider)), JournalActivity(activity_id16)});
        if (params == nullptr) return;
        AsParams(params)->traceProvider = provider;
        // Without an id the provider is still set and an activity given earlier stays. The 16
        // bytes are copied, so the caller's buffer is needed only during the call.
        if (activity_id16 != nullptr) {
            std::array<std::uint8_t, 16> id;
            std::memcpy(id.data(), activity_id16, 16);
            AsParams(params)->traceActivity = id;
        }
    });
}

// [audio-thread] journaled without a lock (veldor_standin_control.h).
PLATFORM_C_EXPORT void veldor_SetInstanceTracingProcessActivity(VeldorInstance* inst,
                                                                const uint8_t* activity_id16) {
    // A null id is ignored, so it cannot be used to clear the activity.
    if (inst == nullptr || activity_id16 == nullptr) return;
    AsInstance(inst)->SetProcessActivity(activity_id16);
}

// ---- converters ----

PLATFORM_C_EXPORT VeldorConverter* veldor_GetAudioConverter(int32_t format, int64_t channels, int64_t frames,
                                                            int64_t reserved, int32_t mode) {
    return Guarded("GetAudioConverter", static_cast<VeldorConverter*>(nullptr), [&]() -> VeldorConverter* {
        journal().Add("GetAudioConverter", nullptr,
                      {JournalNumber(format), JournalNumber(channels), JournalNumber(frames),
                       JournalNumber(reserved), JournalNumber(mode)});
        // The 64-bit arguments are checked before they are narrowed below; 4294967298 channels
        // would otherwise turn into 2. mode is kept as given.
        if (format != VELDOR_FORMAT_INT32 || (channels != 1 && channels != 2) || frames <= 0 ||
            frames > 65536 || reserved != 0)
            return nullptr;
        return reinterpret_cast<VeldorConverter*>(
            new Converter{std::uint32_t(channels), std::uint32_t(frames), mode});
    });
}

PLATFORM_C_EXPORT void veldor_FreeAudioConverter(VeldorConverter* converter) {
    delete reinterpret_cast<Converter*>(converter);
}

PLATFORM_C_EXPORT void veldor_AudioConverter_From(VeldorConverter* converter, const uint8_t* in, float* out) {
    if (converter == nullptr) return;
    const auto& c = *reinterpret_cast<Converter*>(converter);
    // For 2 channels of 480 frames this converts 960 interleaved samples. A null buffer is refused
    // there and the result is dropped, so the caller sees only that out was not written.
    veldor_AudioConvertFrom(in, out, c.channels * c.frames, VELDOR_FORMAT_INT32);
}

PLATFORM_C_EXPORT void veldor_AudioConverter_To(VeldorConverter* converter, const float* in, uint8_t* out) {
    if (converter == nullptr) return;
    const auto& c = *reinterpret_cast<Converter*>(converter);
    veldor_AudioConvertTo(in, out, c.channels * c.frames, VELDOR_FORMAT_INT32);
}

// Each export has the type its caller binds it with.
#define VELDOR_CHECK_TYPE(name)                                                \
    static_assert(std::is_same_v<decltype(&veldor_##name), PFN_Veldor_##name>, \
                  "veldor_" #name " has its type");
// Expands to one static_assert for each name in the list, so an export whose signature drifts from
// its PFN_Veldor_ type stops the build.
VELDOR_FUNCTIONS(VELDOR_CHECK_TYPE)
#undef VELDOR_CHECK_TYPE

// ---- the test-control interface ----

PLATFORM_C_EXPORT int32_t VeldorStandin_Set(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return -1;
    // 0 if the settings accept the name and value, -1 if they do not or if an exception occurs.
    return Guarded("VeldorStandin_Set", -1, [&] { return settings().Set(name, value) ? 0 : -1; });
}

PLATFORM_C_EXPORT uint32_t VeldorStandin_Journal(char* buffer, uint32_t capacity) {
    return Guarded("VeldorStandin_Journal", 0u, [&] {
        // Lines of running instances are added at the moment of reading, since veldor_ExitProcess
        // moves them to the journal only at the end.
        const std::string text = journal().Text() + LiveActivityLines();
        if (buffer != nullptr && capacity > 0) {
            // The text is cut to leave room for the closing zero: 10 characters with a capacity of
            // 4 copy 3 and return 10. Testing capacity above 0 first keeps capacity - 1 from
            // wrapping round.
            const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        // The full length without the closing zero, even when the text was cut. A caller can ask
        // with a null buffer first and then bring one byte more than the result.
        return std::uint32_t(text.size());
    });
}

PLATFORM_C_EXPORT void VeldorStandin_ClearJournal(void) {
    journal().Clear();
}

PLATFORM_C_EXPORT void VeldorStandin_SendLogs(const int32_t* severities, uint32_t count, const char* text) {
    GuardedVoid("VeldorStandin_SendLogs", [&] {
        if (severities == nullptr) return;
        const std::vector<std::int32_t> list(severities, severities + count);
        const std::string copy = text != nullptr ? text : "";
        // A thread of its own lets a test see log calls arrive from outside the calling thread. It
        // captures list and copy by reference, which is sound because the join below waits for it
        // before they go out of scope.
        std::thread sender([&] {
            for (std::int32_t severity : list)
                log().WriteAlways(severity, copy.c_str());
        });
        sender.join();
    });
}

#define VELDOR_CHECK_CONTROL_TYPE(name) \
    static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " has its type");
// The same compile-time check for the test-control functions, whose type names carry no further
// prefix.
VELDOR_STANDIN_FUNCTIONS(VELDOR_CHECK_CONTROL_TYPE)
#undef VELDOR_CHECK_CONTROL_TYPE
