// The fake wrapper: every TresilWrap_ export with scriptable results, channel list, events and
// audio delivery, and a call log, driven by the TresilFake_ control exports.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_export.h"
#include "tresilwrap/fake_control_abi.h"
#include "watermark/tresilwrap_abi.h"

#define FAKE_EXPORT PLATFORM_C_EXPORT

namespace {

// The code to answer and the calls it applies to, counted from 1. {5, 3, false} leaves calls 1 and
// 2 at 0 and answers 5 from the third on; with `once` only the third gets 5.
struct Rule {
    std::int32_t code = 0;
    std::uint32_t call = 1;
    bool once = false;
};

// Waits for the next call of `function` that gets as far as TakeEvents, and is used up by it. The
// text is owned here because the record passed to the callback only points to it.
struct ScriptedEvent {
    std::string function;
    std::int32_t kind;
    std::int32_t code;
    std::string text;
};

// Interleaved samples of two channels: a frame is two samples or 8 bytes, which explains the
// divisions by 2 and 8 below.
struct Chunk {
    std::vector<std::int32_t> samples;
    std::uint64_t context = 0;
};

// A callback with its arguments, copied while the mutex is held so that Deliver can make the call
// after it is released.
struct Delivery {
    TresilWrapAudioCallback callback;
    void* user;
    Chunk chunk;
};

// State of one handle, guarded by State::mutex. The map owns it through a pointer, so its address
// holds while other entries come and go; OutputLoop relies on that, and its thread must be joined
// before the entry is erased.
struct Embedder {
    TresilWrapHandle handle = 0;
    bool live = true;
    TresilWrapEventCallback onEvent = nullptr;
    TresilWrapAudioCallback onAudio = nullptr;
    void* user = nullptr;
    // Handed out until destroy.
    std::vector<std::string> names;
    // Points into the strings of `names`, so it has to be rebuilt whenever that vector changes.
    std::vector<const char*> namePointers;
    std::vector<std::uint64_t> ids;
    std::string report;
    // Audio held back by the stall, burst, odd-size and latency policies.
    std::deque<Chunk> held;
    // The latency policy's count for `held`: TresilWrap_AddAudioBuffer adds a chunk's frames and
    // OutputLoop subtracts them when it takes the chunk out.
    std::uint64_t heldFrames = 0;
    // Frames left over from cutting, two samples per entry of `oddContexts`; both vectors must
    // grow and shrink together.
    std::vector<std::int32_t> oddRest;
    std::vector<std::uint64_t> oddContexts;  // one per frame of oddRest
    // The latency policy's own thread.
    std::thread output;
    // Used with State::mutex. Signalled when audio is added, when the policy changes and when the
    // thread has to stop.
    std::condition_variable wake;
    bool stopOutput = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable delivered;
    std::map<std::string, Rule> rules;
    // Calls per function since the last reset; clearing the log does not touch them.
    std::map<std::string, std::uint32_t> counts;
    std::vector<ScriptedEvent> events;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, std::uint64_t>> channels{{"Channel A", 1}, {"Channel B", 2}};
    std::int32_t policy = TRESILFAKE_ECHO;
    std::uint32_t policyValue = 0;
    // How many more buffers the stall policy swallows.
    std::uint32_t stallLeft = 0;
    std::int32_t offset = 0;
    std::uint64_t deliveredFrames = 0;
    // Only ever grows, even across TresilFake_Reset, so a destroyed handle is not given out again
    // and the highest handle is the newest.
    TresilWrapHandle nextHandle = 0x1000;
    std::map<TresilWrapHandle, std::unique_ptr<Embedder>> embedders;
};

State& S() {
    static State* state = new State;  // never destroyed: wrapper threads may outlive static destruction
    return *state;
}

// Counts the call, logs it and answers the scripted code (0 without a rule). Under the mutex.
std::int32_t Enter(State& s, const char* function, const std::string& arguments) {
    // Counted before the rule is looked up, so the first call is number 1, as in Rule::call.
    const std::uint32_t n = ++s.counts[function];
    s.log.push_back(arguments.empty() ? std::string(function) : std::string(function) + " " + arguments);
    const auto rule = s.rules.find(function);
    if (rule == s.rules.end()) return 0;
    const Rule& r = rule->second;
    return (r.once ? n == r.call : n >= r.call) ? r.code : 0;
}

// The scripted events of `function`, taken out of the script. Under the mutex.
std::vector<ScriptedEvent> TakeEvents(State& s, const char* function) {
    std::vector<ScriptedEvent> taken;
    // The stable partition keeps the scripted order both among the events taken and among those
    // that stay.
    auto it = std::stable_partition(s.events.begin(), s.events.end(),
                                    [&](const ScriptedEvent& e) { return e.function != function; });
    taken.assign(std::make_move_iterator(it), std::make_move_iterator(s.events.end()));
    s.events.erase(it, s.events.end());
    return taken;
}

// Callers release the mutex first, so a callback may call the exports again without deadlock. The
// record and its text last only for the duration of the callback.
void Emit(TresilWrapEventCallback callback, void* user, const std::vector<ScriptedEvent>& events) {
    if (callback == nullptr) return;
    for (const ScriptedEvent& e : events) {
        const TresilWrapEvent record{e.kind, e.code, e.text.c_str()};
        callback(user, &record);
    }
}

// The pointer is good only while the mutex is held: once it is released, another thread may
// destroy the embedder.
Embedder* Find(State& s, TresilWrapHandle handle) {
    const auto it = s.embedders.find(handle);
    return it == s.embedders.end() ? nullptr : it->second.get();
}

std::string Text(const char* text) {
    return text == nullptr ? "(null)" : text;
}

// One ordinary call with a handle: count, log, rule, events. Answers 4 for an unknown handle.
template <class Body>
REZUVEVA_Error Call(const char* function, TresilWrapHandle handle, const std::string& arguments,
                    Body&& body) {
    // A call with an unknown handle is still counted and logged, but returns before TakeEvents and
    // leaves its scripted events for a later call.
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::int32_t code = Enter(s, function, arguments);
    Embedder* e = Find(s, handle);
    if (e == nullptr) return 4;
    // A scripted code skips the body, so the out parameters stay untouched; the scripted events
    // are sent all the same.
    if (code == 0) code = body(*e);
    const auto events = TakeEvents(s, function);
    // Copied under the mutex, because the embedder may be gone once it is released.
    const TresilWrapEventCallback callback = e->onEvent;
    void* user = e->user;
    lock.unlock();
    Emit(callback, user, events);
    return code;
}

// Copies the samples with the offset added to each. The sum is unsigned because signed overflow is
// undefined: 2147483647 with offset 1 wraps to -2147483648.
Chunk Marked(const std::int32_t* samples, std::size_t count, std::uint64_t context, std::int32_t offset) {
    Chunk chunk;
    chunk.context = context;
    chunk.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        chunk.samples[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[i]) +
                                                     static_cast<std::uint32_t>(offset));
    return chunk;
}

// Must be entered without the mutex, which it takes itself after each callback. Frames are counted
// only when the callback has returned, so a thread that waited for a total knows that those
// callbacks are done. A null callback still counts its frames.
void Deliver(std::vector<Delivery>& deliveries) {
    State& s = S();
    for (Delivery& d : deliveries) {
        if (d.callback != nullptr)
            d.callback(d.user, d.chunk.samples.data(), static_cast<std::uint32_t>(d.chunk.samples.size() * 4),
                       d.chunk.context);
        std::lock_guard<std::mutex> guard(s.mutex);
        s.deliveredFrames += d.chunk.samples.size() / 2;
        s.delivered.notify_all();
    }
}

// The latency policy's thread: hands back the front chunk once enough frames were added after it.
void OutputLoop(Embedder* e) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (true) {
        // The front chunk is due when the frames behind it reach the policy value. With a value of
        // 480 and chunks of 240 frames, the third chunk makes 720 - 240 = 480 and releases the
        // first; two stay held.
        const auto due = [&] {
            return !e->held.empty() && e->heldFrames - e->held.front().samples.size() / 2 >= s.policyValue;
        };
        e->wake.wait(lock, [&] { return e->stopOutput || due(); });
        // Audio still held at this point is never delivered; it goes away with the embedder.
        if (e->stopOutput) return;
        std::vector<Delivery> out;
        // One wake-up can release several chunks, for instance after a large buffer or a lowered
        // policy value.
        while (due()) {
            e->heldFrames -= e->held.front().samples.size() / 2;
            out.push_back({e->onAudio, e->user, std::move(e->held.front())});
            e->held.pop_front();
        }
        // Deliver locks the same mutex, so holding it here would deadlock. A stop requested during
        // the callbacks is seen by the next wait, whose condition is tested before it sleeps.
        lock.unlock();
        Deliver(out);
        lock.lock();
    }
}

// Needs the mutex held and returns with it held, but opens it for the join, since the thread must
// get it to leave its wait. What the caller looked up before may be out of date afterwards.
void StopOutput(std::unique_lock<std::mutex>& lock, Embedder& e) {
    e.stopOutput = true;
    e.wake.notify_all();
    if (e.output.joinable()) {
        lock.unlock();
        e.output.join();
        lock.lock();
    }
}

REZUVEVA_Error Create(bool live, const char* function, const char* text1, const char* text2,
                      TresilWrapEventCallback on_event, TresilWrapAudioCallback on_audio, void* user,
                      TresilWrapHandle* handle) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::int32_t code = Enter(s, function, Text(text1) + " " + Text(text2));
    // A scripted code wins over the check for a null handle.
    if (code == 0 && handle == nullptr) code = 2;
    if (code != 0) return code;
    auto e = std::make_unique<Embedder>();
    e->handle = s.nextHandle++;
    e->live = live;
    e->onEvent = on_event;
    e->onAudio = on_audio;
    e->user = user;
    *handle = e->handle;
    // Events go out after the handle is written and the embedder is in the map, so the callback
    // can already use the handle.
    const auto events = TakeEvents(s, function);
    s.embedders.emplace(e->handle, std::move(e));
    lock.unlock();
    Emit(on_event, user, events);
    return 0;
}

REZUVEVA_Error Destroy(const char* function, TresilWrapHandle* handle) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::int32_t code = Enter(s, function, handle == nullptr ? "(null)" : std::to_string(*handle));
    // Unlike in Create, the null check comes before the scripted code. A scripted code then leaves
    // the embedder alive and the caller's handle unchanged.
    if (handle == nullptr) return 2;
    if (code != 0) return code;
    const auto it = s.embedders.find(*handle);
    if (it == s.embedders.end()) return 4;
    StopOutput(lock, *it->second);
    // Looked up again, because another call may have destroyed the same handle while StopOutput
    // had the mutex open; `it` must not be used any more.
    Embedder* e = Find(s, *handle);
    if (e == nullptr) return 4;
    const auto events = TakeEvents(s, function);
    const TresilWrapEventCallback callback = e->onEvent;
    void* user = e->user;
    s.embedders.erase(*handle);
    *handle = 0;
    lock.unlock();
    // Before returning: the caller's object is still alive.
    Emit(callback, user, events);
    return 0;
}

}  // namespace

FAKE_EXPORT const char* TresilWrap_GetVersion(void) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // The answer of Enter is dropped: a scripted code has no effect here, but the call is counted
    // and logged.
    Enter(S(), "TresilWrap_GetVersion", "");
    return "fake-live 1.0";
}

FAKE_EXPORT const char* TresilWrap_File_GetVersion(void) {
    std::lock_guard<std::mutex> guard(S().mutex);
    Enter(S(), "TresilWrap_File_GetVersion", "");
    return "fake-file 1.0";
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_CreateDornLiveAudioEmbedder(const char* text1, const char* text2,
                                                                  TresilWrapEventCallback on_event,
                                                                  TresilWrapAudioCallback on_audio,
                                                                  void* user, TresilWrapHandle* handle) {
    return Create(true, "TresilWrap_CreateDornLiveAudioEmbedder", text1, text2, on_event, on_audio, user,
                  handle);
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_CreateDornFileAudioEmbedder(const char* text1, const char* text2,
                                                                  TresilWrapEventCallback on_event,
                                                                  TresilWrapAudioCallback on_audio,
                                                                  void* user, TresilWrapHandle* handle) {
    return Create(false, "TresilWrap_CreateDornFileAudioEmbedder", text1, text2, on_event, on_audio, user,
                  handle);
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_DestroyDornLiveAudioEmbedder(TresilWrapHandle* handle) {
    return Destroy("TresilWrap_DestroyDornLiveAudioEmbedder", handle);
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_DestroyDornFileAudioEmbedder(TresilWrapHandle* handle) {
    return Destroy("TresilWrap_DestroyDornFileAudioEmbedder", handle);
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameIDList(TresilWrapHandle handle, const char* const** names,
                                                           const std::uint64_t** ids, std::uint32_t* count) {
    return Call("TresilWrap_GetChannelNameIDList", handle, "", [&](Embedder& e) -> REZUVEVA_Error {
        if (names == nullptr || ids == nullptr || count == nullptr) return 2;
        // The lists handed out belong to the embedder and hold until the next list call on the
        // same handle, of either kind, or until its destruction. Reading the channels is covered
        // by the mutex that Call holds.
        e.names.clear();
        e.ids.clear();
        for (const auto& [name, id] : S().channels) {
            e.names.push_back(name);
            e.ids.push_back(id);
        }
        // Taken in a second pass, because a growing `names` could move its strings and leave
        // earlier pointers dangling.
        e.namePointers.clear();
        for (const std::string& name : e.names)
            e.namePointers.push_back(name.c_str());
        *names = e.namePointers.data();
        *ids = e.ids.data();
        *count = static_cast<std::uint32_t>(e.names.size());
        return 0;
    });
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameList(TresilWrapHandle handle, const char* const** names,
                                                         std::uint32_t* count, void*) {
    return Call("TresilWrap_GetChannelNameList", handle, "", [&](Embedder& e) -> REZUVEVA_Error {
        if (names == nullptr || count == nullptr) return 2;
        e.names.clear();
        for (const auto& channel : S().channels)
            e.names.push_back(channel.first);
        e.namePointers.clear();
        for (const std::string& name : e.names)
            e.namePointers.push_back(name.c_str());
        *names = e.namePointers.data();
        *count = static_cast<std::uint32_t>(e.names.size());
        return 0;
    });
}

// Defines an export that only counts, logs, applies its rule and sends events. `arguments` is the
// expression for the log, written with the parameter names that follow it; __VA_OPT__ drops the
// comma when there are no further parameters.
#define FAKE_PLAIN(name, arguments, ...)                                                                    \
    FAKE_EXPORT REZUVEVA_Error TresilWrap_##name(TresilWrapHandle handle __VA_OPT__(, ) __VA_ARGS__) {      \
        return Call("TresilWrap_" #name, handle, arguments, [](Embedder&) -> REZUVEVA_Error { return 0; }); \
    }

// A call with 24 logs "TresilWrap_SetBitsPerSample 24".
FAKE_PLAIN(SetBitsPerSample, std::to_string(bits), std::int32_t bits)
FAKE_PLAIN(SetChannels, std::to_string(channels), std::int32_t channels)
FAKE_PLAIN(SetChannelName, Text(name), const char* name)
FAKE_PLAIN(Initialize, "")
FAKE_PLAIN(ResynchronizeTimecode, "")
FAKE_PLAIN(SetReportPath, Text(folder), const char* folder)
FAKE_PLAIN(SetInputFileName, Text(name), const char* name)
FAKE_PLAIN(SetUniqueContentId, Text(id), const char* id)
FAKE_PLAIN(AddMetadata, Text(text), const char* text)
FAKE_PLAIN(SetFileDuration, std::to_string(seconds), std::int64_t seconds)
FAKE_PLAIN(SetReportStatus, std::to_string(completed) + " " + std::to_string(send), std::uint32_t completed,
           std::uint32_t send)
FAKE_PLAIN(EnableRecord, std::to_string(enable) + " " + Text(folder) + " " + std::to_string(options),
           std::uint32_t enable, const char* folder, std::uint32_t options)
FAKE_PLAIN(SetThreadCPUAffinity,
           std::to_string(thread) + " " + std::to_string(mask) + " " + std::to_string(group),
           std::uint32_t thread, std::uint64_t mask, std::uint32_t group)
FAKE_PLAIN(SetThreadPriority,
           std::to_string(thread) + " " + std::to_string(priority) + " " + std::to_string(policy),
           std::uint32_t thread, std::int32_t priority, std::uint32_t policy)
FAKE_PLAIN(SetMetadataFilePath, Text(path) + " " + std::to_string(format), const char* path,
           std::uint32_t format, void*)
FAKE_PLAIN(SendReport, Text(report) + " " + std::to_string(code), const char* report, std::int32_t code)

FAKE_EXPORT REZUVEVA_Error TresilWrap_SetFileOffset(TresilWrapHandle handle, double seconds) {
    char text[64];
    // %g keeps the log short: 1.5 gives "1.5" and 2.0 gives "2", where std::to_string would add
    // zeros.
    std::snprintf(text, sizeof text, "%g", seconds);
    return Call("TresilWrap_SetFileOffset", handle, text, [](Embedder&) -> REZUVEVA_Error { return 0; });
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_Finalize(TresilWrapHandle handle, const char** report) {
    return Call("TresilWrap_Finalize", handle, "", [&](Embedder& e) -> REZUVEVA_Error {
        // Kept in the embedder so that the pointer outlives the call; the next Finalize on this
        // handle replaces the text. The first handle, 0x1000, gives "fake report 4096".
        e.report = "fake report " + std::to_string(e.handle);
        if (report != nullptr) *report = e.report.c_str();
        return 0;
    });
}

FAKE_EXPORT REZUVEVA_Error TresilWrap_AddAudioBuffer(TresilWrapHandle handle, const std::int32_t* samples,
                                                     std::uint32_t bytes, std::uint64_t context) {
    // Follows the steps of Call but does them itself, because it also has audio to hand back once
    // the mutex is released. The policy decides whether a buffer returns now, later or not at all.
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::int32_t code =
        Enter(s, "TresilWrap_AddAudioBuffer", std::to_string(bytes) + " " + std::to_string(context));
    Embedder* e = Find(s, handle);
    if (e == nullptr) return 4;
    if (code == 0 && samples == nullptr) code = 2;
    // Only whole frames are accepted: 12 bytes are one and a half frames and answer 27.
    if (code == 0 && bytes % 8 != 0) code = 27;
    const auto events = TakeEvents(s, "TresilWrap_AddAudioBuffer");
    std::vector<Delivery> out;
    if (code == 0) {
        // Copied, so the caller may reuse its buffer after the return even when the chunk is held
        // back.
        Chunk chunk = Marked(samples, bytes / 4, context, s.offset);
        const std::uint64_t frames = bytes / 8;
        switch (s.policy) {
            case TRESILFAKE_LATENCY:
                // Started by the first buffer under this policy and kept until Destroy. The new
                // thread can do nothing before this call releases the mutex.
                if (!e->output.joinable()) e->output = std::thread(OutputLoop, e);
                e->heldFrames += frames;
                e->held.push_back(std::move(chunk));
                e->wake.notify_all();
                break;
            case TRESILFAKE_STALL:
                // Swallowed buffers are dropped for good and do not count as delivered.
                if (s.stallLeft > 0) {
                    --s.stallLeft;
                } else {
                    out.push_back({e->onAudio, e->user, std::move(chunk)});
                }
                break;
            case TRESILFAKE_BURST:
                e->held.push_back(std::move(chunk));
                // With a value of 3, two calls deliver nothing and the third delivers three chunks
                // in order. A value of 0 acts like 1.
                if (e->held.size() >= std::max<std::uint32_t>(s.policyValue, 1)) {
                    for (Chunk& held : e->held)
                        out.push_back({e->onAudio, e->user, std::move(held)});
                    e->held.clear();
                }
                break;
            // Recuts the stream into pieces of a fixed size. With a value of 3 and buffers of 4
            // frames, the first call delivers one piece and keeps 1 frame; the second has 5,
            // delivers one and keeps 2; the third has 6 and delivers two.
            case TRESILFAKE_ODD: {
                e->oddRest.insert(e->oddRest.end(), chunk.samples.begin(), chunk.samples.end());
                e->oddContexts.insert(e->oddContexts.end(), frames, chunk.context);
                const std::size_t cutFrames = std::max<std::uint32_t>(s.policyValue, 1);
                std::size_t usedFrames = 0;
                while (e->oddContexts.size() - usedFrames >= cutFrames) {
                    Chunk piece;
                    // A piece takes the context of its first frame, so one that spans two buffers
                    // carries the older context.
                    piece.context = e->oddContexts[usedFrames];
                    piece.samples.assign(e->oddRest.begin() + usedFrames * 2,
                                         e->oddRest.begin() + (usedFrames + cutFrames) * 2);
                    usedFrames += cutFrames;
                    out.push_back({e->onAudio, e->user, std::move(piece)});
                }
                // Removed in one go after the loop, as `usedFrames` indexes into the uncut vectors
                // until then.
                e->oddRest.erase(e->oddRest.begin(), e->oddRest.begin() + usedFrames * 2);
                e->oddContexts.erase(e->oddContexts.begin(), e->oddContexts.begin() + usedFrames);
                break;
            }
            default:
                // The echo policy, and a value without a case above, return the audio during the
                // call itself.
                out.push_back({e->onAudio, e->user, std::move(chunk)});
                break;
        }
    }
    const TresilWrapEventCallback callback = e->onEvent;
    void* user = e->user;
    lock.unlock();
    // On the caller's thread and before the return, events first and then audio.
    Emit(callback, user, events);
    Deliver(out);
    return code;
}

// ---- control ----------------------------------------------------------------------------------

FAKE_EXPORT void TresilFake_Reset(void) {
    // Embedders, with the audio they hold, and the next handle are not reset, so handles from
    // before remain valid.
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.rules.clear();
    s.counts.clear();
    s.events.clear();
    s.log.clear();
    s.channels = {{"Channel A", 1}, {"Channel B", 2}};
    s.policy = TRESILFAKE_ECHO;
    s.policyValue = 0;
    s.stallLeft = 0;
    s.offset = 0;
    s.deliveredFrames = 0;
}

FAKE_EXPORT void TresilFake_SetResult(const char* function, std::int32_t code, std::uint32_t call,
                                      std::int32_t once) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Replaces an earlier rule for the function but does not restart its count: after two calls, a
    // rule for call 1 with `once` set no longer matches until a reset.
    S().rules[Text(function)] = Rule{code, call, once != 0};
}

FAKE_EXPORT void TresilFake_SetChannelList(std::uint32_t count, const char* const* names,
                                           const std::uint64_t* ids) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().channels.clear();
    for (std::uint32_t i = 0; i < count; ++i)
        S().channels.emplace_back(Text(names[i]), ids[i]);
}

FAKE_EXPORT void TresilFake_ScriptEvent(const char* function, std::int32_t kind, std::int32_t code,
                                        const char* text) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Several events for one function are queued, and its next call sends them together in this
    // order.
    S().events.push_back({Text(function), kind, code, Text(text)});
}

FAKE_EXPORT std::int32_t TresilFake_EmitEvent(std::uint64_t handle, std::int32_t kind, std::int32_t code,
                                              const char* text) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Handle 0 stands for the newest embedder that still exists, the last one in the map as
    // handles ascend.
    Embedder* e =
        handle != 0 ? Find(s, handle) : (s.embedders.empty() ? nullptr : s.embedders.rbegin()->second.get());
    if (e == nullptr) return 4;
    const TresilWrapEventCallback callback = e->onEvent;
    void* user = e->user;
    lock.unlock();
    Emit(callback, user, {{"", kind, code, Text(text)}});
    return 0;
}

FAKE_EXPORT void TresilFake_SetAudioPolicy(std::int32_t policy, std::uint32_t value) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().policy = policy;
    S().policyValue = value;
    // Setting the stall policy again starts a new stall of `value` buffers.
    S().stallLeft = policy == TRESILFAKE_STALL ? value : 0;
    // A smaller value can make held audio due at once, so the output threads have to test again.
    for (auto& entry : S().embedders)
        entry.second->wake.notify_all();
}

FAKE_EXPORT void TresilFake_SetSampleOffset(std::int32_t offset) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Applies to buffers added from now on; held chunks already have their offset.
    S().offset = offset;
}

FAKE_EXPORT std::uint32_t TresilFake_CallLog(char* buffer, std::uint32_t capacity) {
    std::lock_guard<std::mutex> guard(S().mutex);
    std::string text;
    for (const std::string& line : S().log)
        text += line + "\n";
    if (buffer != nullptr && capacity > 0) {
        // Cut to fit, with room for the terminator. The result is the full length without it: a
        // log of 10 characters with capacity 8 copies 7 and returns 10, so a caller can ask with a
        // null buffer first and then pass that length plus one.
        const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<std::uint32_t>(text.size());
}

FAKE_EXPORT void TresilFake_ClearCallLog(void) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().log.clear();
}

FAKE_EXPORT std::uint32_t TresilFake_CallCount(const char* function) {
    std::lock_guard<std::mutex> guard(S().mutex);
    const auto it = S().counts.find(Text(function));
    return it == S().counts.end() ? 0 : it->second;
}

FAKE_EXPORT std::uint32_t TresilFake_LiveEmbedders(void) {
    std::lock_guard<std::mutex> guard(S().mutex);
    return static_cast<std::uint32_t>(S().embedders.size());
}

FAKE_EXPORT std::uint64_t TresilFake_DeliveredFrames(void) {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().deliveredFrames;
}

FAKE_EXPORT std::int32_t TresilFake_WaitDelivered(std::uint64_t frames, std::uint32_t timeout_ms) {
    State& s = S();
    // Compares the total since the last reset, not what arrives during the wait, so it returns 1
    // at once when that many frames were already delivered, and 0 when the time runs out.
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.delivered.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return s.deliveredFrames >= frames; })
               ? 1
               : 0;
}

// Every export has the type that the interface header gives it.
#define FAKE_CHECK_TYPE(name) static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name);
TRESILWRAP_FUNCTIONS(FAKE_CHECK_TYPE)
TRESILFAKE_FUNCTIONS(FAKE_CHECK_TYPE)
