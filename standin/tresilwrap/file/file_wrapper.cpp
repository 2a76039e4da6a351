// The file stand-in: a small file-mode embedder behind the TresilWrap_ exports. It checks the
// file values with the wrapper's own codes, records them (Finalize reports them), and hands each
// buffer back unchanged on its own thread once kLatencyFrames further frames were added; Finalize
// hands back what is still held. Live creation is refused with 10.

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
#include "watermark/tresilwrap_abi.h"

// One mutex guards the handle map and the changing state of the embedders, and each embedder owns
// one output thread. A caller creates a file embedder, sets its values, initialises it and adds
// buffers; each added buffer is copied into a queue and the thread is woken. The thread takes due
// chunks off the queue under the mutex, then calls the audio callback with the mutex released.
// Finalize switches the queue to flushing, waits until it is empty and builds the report, and
// destroying the embedder stops and joins its thread. Every export returns 0 for success, apart
// from the two version texts.
#define FILE_EXPORT PLATFORM_C_EXPORT

namespace {

// Counted in stereo frames, not samples or bytes: 512 frames are 1024 samples or 4096 bytes.
constexpr std::uint64_t kLatencyFrames = 512;
constexpr std::size_t kMaxMetadata = 7;

// One added buffer with the caller's context value, which goes back unchanged with the samples.
// Samples are interleaved stereo, so samples.size() / 2 is the frame count.
struct Chunk {
    std::vector<std::int32_t> samples;
    std::uint64_t context = 0;
};

// The output thread holds a raw pointer to this object, so it must stay at one address and outlive
// that thread.
struct Embedder {
    TresilWrapEventCallback onEvent = nullptr;
    TresilWrapAudioCallback onAudio = nullptr;
    void* user = nullptr;
    bool initialised = false;
    std::int32_t bits = 0;
    std::int32_t channels = 0;
    std::string reportPath, inputFile, contentId, channelName;
    std::int64_t duration = 0;
    double offset = 0.0;
    // Kept in the order added, since the first entry has its own date check and the report lists
    // them in this order.
    std::vector<std::string> metadata;
    std::string reportStatus = "none";
    std::vector<std::string> names{"File Channel"};
    // Scratch array behind the name lists handed to callers. It points into the strings of names
    // and belongs to the embedder, so the pointers die with it.
    std::vector<const char*> namePointers;
    std::vector<std::uint64_t> ids{1};
    std::string report;
    std::deque<Chunk> held;
    // Always the sum of the frames in held: both are changed together under g_mutex, and the
    // latency test relies on it.
    std::uint64_t heldFrames = 0;
    bool flush = false;
    bool stop = false;
    // True while chunks already taken off held are in the callback. Without it an empty queue
    // would look finished while the last buffers were still being handed back.
    bool delivering = false;
    std::condition_variable wake;
    std::condition_variable drained;
    std::thread output;
};

// Not recursive, so code that holds it must not call an export that locks it again.
std::mutex g_mutex;
TresilWrapHandle g_next = 0x2000;
// The map is allocated once and never freed. At process exit no embedder is therefore destroyed
// with its thread still running, which would end the program through std::terminate. Callers hold
// g_mutex.
std::map<TresilWrapHandle, std::unique_ptr<Embedder>>& Embedders() {
    static auto* map = new std::map<TresilWrapHandle, std::unique_ptr<Embedder>>;
    return *map;
}

// The pointer is good only while g_mutex stays held, because destroying the handle erases the
// entry.
Embedder* Find(TresilWrapHandle handle) {
    const auto it = Embedders().find(handle);
    return it == Embedders().end() ? nullptr : it->second.get();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const char* text) {
    // Unsigned bytes keep the mask tests and shifts free of sign extension where char is signed.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned c = *p;
        int extra;
        std::uint32_t value;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        // A text cut off inside a sequence stops here: its terminating zero is not a continuation
        // byte, so nothing past the end is read. For C3 A9 the value becomes (3 << 6) | 0x29 =
        // 0xE9.
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            value = (value << 6) | (p[i] & 0x3F);
        }
        // Indexed by the number of continuation bytes. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

// A text value: 2 null, 3 empty, 31 not UTF-8.
REZUVEVA_Error CheckText(const char* text) {
    // The null test must come first, as the next one reads the first character.
    if (text == nullptr) return 2;
    if (*text == '\0') return 3;
    return IsUtf8(text) ? 0 : 31;
}

bool LeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD", optionally followed by " HH:MM:SS" or "THH:MM:SS", a real calendar date and time
// from 2006-01-01 00:00:00 on.
bool IsBroadcastDate(const char* text) {
    int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
    // %n stores how many characters were read and is not counted in the result. Demanding 10
    // refuses short forms: "2006-1-1" fills all three numbers but uses only 8.
    if (std::sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return false;
    const char* rest = text + used;
    if (*rest == ' ' || *rest == 'T') {
        int more = 0;
        if (std::sscanf(rest + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &more) != 3 || more != 8) return false;
        rest += 1 + more;
    }
    // Anything after the date or the time is refused, such as a trailing "Z".
    if (*rest != '\0') return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays.
    if (mo < 1 || mo > 12 || d < 1) return false;
    // 2024-02-29 passes because 28 + 1 days are allowed; 2023-02-29 does not.
    if (d > kDays[mo - 1] + (mo == 2 && LeapYear(y) ? 1 : 0)) return false;
    // The negative tests matter because %2d also accepts a sign, so "-1:00:00" gets through the
    // length check. Second 60 is refused.
    if (h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
    return y >= 2006;
}

// Runs without g_mutex, so the callback may call exports such as TresilWrap_AddAudioBuffer. The
// sample pointer is valid only during the callback, since out is freed afterwards. Size is passed
// in bytes, four per sample.
void Deliver(Embedder& e, std::vector<Chunk>& out) {
    for (Chunk& c : out) {
        if (e.onAudio != nullptr)
            e.onAudio(e.user, c.samples.data(), static_cast<std::uint32_t>(c.samples.size() * 4), c.context);
    }
}

// Body of the output thread. It holds g_mutex except while waiting and while delivering.
void OutputLoop(Embedder* e) {
    std::unique_lock<std::mutex> lock(g_mutex);
    while (true) {
        // The front chunk is due once the frames queued behind it reach the latency. With buffers
        // of 256 frames, the third makes 768 - 256 = 512, so the first goes out; the second then
        // has only 256 behind it and stays. Flushing makes every held chunk due.
        const auto due = [&] {
            return !e->held.empty() &&
                   (e->flush || e->heldFrames - e->held.front().samples.size() / 2 >= kLatencyFrames);
        };
        e->wake.wait(lock, [&] { return e->stop || due(); });
        // Stop wins over due chunks: what is still held when the embedder is destroyed is dropped,
        // not delivered.
        if (e->stop) return;
        std::vector<Chunk> out;
        while (due()) {
            e->heldFrames -= e->held.front().samples.size() / 2;
            out.push_back(std::move(e->held.front()));
            e->held.pop_front();
        }
        // Set before the lock is released, so that no waiter can see held empty and delivering
        // false while this batch is still going out.
        e->delivering = true;
        lock.unlock();
        Deliver(*e, out);
        lock.lock();
        e->delivering = false;
        e->drained.notify_all();
    }
}

// Runs body with g_mutex held, so the embedder cannot be destroyed meanwhile. The handle is looked
// up before body checks any argument: an unknown handle gives 4 even if the arguments are bad too.
template <class Body>
REZUVEVA_Error WithEmbedder(TresilWrapHandle handle, Body&& body) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Embedder* e = Find(handle);
    if (e == nullptr) return 4;
    return body(*e);
}

std::string Report(const Embedder& e) {
    std::string text = "report_path=" + e.reportPath + "\ninput_file=" + e.inputFile +
                       "\ncontent_id=" + e.contentId + "\nchannel=" + e.channelName +
                       "\nduration=" + std::to_string(e.duration);
    char offset[64];
    // 17 significant digits are enough to read the same double back; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(offset, sizeof offset, "%.17g", e.offset);
    text += std::string("\noffset=") + offset;
    for (const std::string& m : e.metadata)
        text += "\nmetadata=" + m;
    text += "\nstatus=" + e.reportStatus + "\n";
    return text;
}

}  // namespace

FILE_EXPORT const char* TresilWrap_GetVersion(void) {
    return "file-standin 1.0 (no live embedder)";
}
FILE_EXPORT const char* TresilWrap_File_GetVersion(void) {
    return "file-standin 1.0";
}

// Refused before any argument is looked at, and the handle output is left untouched.
FILE_EXPORT REZUVEVA_Error TresilWrap_CreateDornLiveAudioEmbedder(const char*, const char*,
                                                                  TresilWrapEventCallback,
                                                                  TresilWrapAudioCallback, void*,
                                                                  TresilWrapHandle*) {
    return 10;
}

FILE_EXPORT REZUVEVA_Error TresilWrap_CreateDornFileAudioEmbedder(const char*, const char*,
                                                                  TresilWrapEventCallback on_event,
                                                                  TresilWrapAudioCallback on_audio,
                                                                  void* user, TresilWrapHandle* handle) {
    if (handle == nullptr) return 2;
    if (on_audio == nullptr) return 20;
    std::lock_guard<std::mutex> guard(g_mutex);
    auto e = std::make_unique<Embedder>();
    e->onEvent = on_event;
    e->onAudio = on_audio;
    e->user = user;
    // Moving the unique_ptr into the map does not move the object, so raw stays correct for the
    // thread.
    Embedder* raw = e.get();
    *handle = g_next++;
    Embedders().emplace(*handle, std::move(e));
    // Started last, when the fields are set. The new thread first blocks on g_mutex, which is held
    // until this function returns.
    raw->output = std::thread(OutputLoop, raw);
    return 0;
}

// No live handle can exist, so any handle, even one of a file embedder, is answered as unknown.
FILE_EXPORT REZUVEVA_Error TresilWrap_DestroyDornLiveAudioEmbedder(TresilWrapHandle* handle) {
    return handle == nullptr ? 2 : 4;
}

// Must not be called from the audio callback, because the output thread would then join itself.
FILE_EXPORT REZUVEVA_Error TresilWrap_DestroyDornFileAudioEmbedder(TresilWrapHandle* handle) {
    if (handle == nullptr) return 2;
    std::unique_ptr<Embedder> e;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        const auto it = Embedders().find(*handle);
        if (it == Embedders().end()) return 4;
        e = std::move(it->second);
        // Once erased, the handle is unknown to all other exports, while the local e keeps the
        // object alive for the thread.
        Embedders().erase(it);
        e->stop = true;
        e->wake.notify_all();
    }
    // Joined after g_mutex is released, since the thread needs that mutex to see stop and return.
    // A delivery in progress is completed first.
    e->output.join();
    *handle = 0;
    return 0;
}

// The returned arrays belong to the embedder; the caller must not free them or use them after
// destroying it.
FILE_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameIDList(TresilWrapHandle handle, const char* const** names,
                                                           const std::uint64_t** ids, std::uint32_t* count) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (names == nullptr || ids == nullptr || count == nullptr) return 2;
        e.namePointers.clear();
        for (const std::string& n : e.names)
            e.namePointers.push_back(n.c_str());
        *names = e.namePointers.data();
        *ids = e.ids.data();
        *count = static_cast<std::uint32_t>(e.names.size());
        return 0;
    });
}

// 16 and 24 are accepted here, but initialising later demands 32.
FILE_EXPORT REZUVEVA_Error TresilWrap_SetBitsPerSample(TresilWrapHandle handle, std::int32_t bits) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (bits != 16 && bits != 24 && bits != 32) return 25;
        e.bits = bits;
        return 0;
    });
}

FILE_EXPORT REZUVEVA_Error TresilWrap_SetChannels(TresilWrapHandle handle, std::int32_t channels) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (channels <= 0) return 26;
        e.channels = channels;
        return 0;
    });
}

// Stores a copy, so the caller may free its text afterwards. A refused text leaves the earlier
// value in place.
#define FILE_TEXT_SETTER(name, field)                                                         \
    FILE_EXPORT REZUVEVA_Error TresilWrap_##name(TresilWrapHandle handle, const char* text) { \
        return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {                      \
            if (const REZUVEVA_Error code = CheckText(text)) return code;                     \
            e.field = text;                                                                   \
            return 0;                                                                         \
        });                                                                                   \
    }

// The name is not compared with the channel list; any non-empty UTF-8 text is taken.
FILE_TEXT_SETTER(SetChannelName, channelName)
FILE_TEXT_SETTER(SetReportPath, reportPath)
FILE_TEXT_SETTER(SetInputFileName, inputFile)
FILE_TEXT_SETTER(SetUniqueContentId, contentId)

FILE_EXPORT REZUVEVA_Error TresilWrap_AddMetadata(TresilWrapHandle handle, const char* text) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (const REZUVEVA_Error code = CheckText(text)) return code;
        // Seven texts fit and the eighth gets 115. A text that fails the checks is not stored, so
        // after a refused date the next call is tested as the first one again.
        if (e.metadata.size() >= kMaxMetadata) return 115;
        // The first metadata text is metadata 3, the broadcast date.
        if (e.metadata.empty() && !IsBroadcastDate(text)) return 111;
        e.metadata.emplace_back(text);
        return 0;
    });
}

FILE_EXPORT REZUVEVA_Error TresilWrap_SetFileDuration(TresilWrapHandle handle, std::int64_t seconds) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (seconds <= 0) return 30;
        e.duration = seconds;
        return 0;
    });
}

// Unlike the duration, zero is allowed.
FILE_EXPORT REZUVEVA_Error TresilWrap_SetFileOffset(TresilWrapHandle handle, double seconds) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (!(seconds >= 0.0)) return 112;  // NaN too
        e.offset = seconds;
        return 0;
    });
}

FILE_EXPORT REZUVEVA_Error TresilWrap_Initialize(TresilWrapHandle handle) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (e.initialised) return 23;
        // Values never set are still 0 and end here too. The frame arithmetic elsewhere relies on
        // this format: two samples of four bytes, 8 bytes a frame.
        if (e.bits != 32 || e.channels != 2) return 24;
        e.initialised = true;
        return 0;
    });
}

FILE_EXPORT REZUVEVA_Error TresilWrap_AddAudioBuffer(TresilWrapHandle handle, const std::int32_t* samples,
                                                     std::uint32_t bytes, std::uint64_t context) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (!e.initialised) return 21;
        if (samples == nullptr) return 2;
        // Only whole stereo frames are taken: 4096 bytes are 512 frames, 4100 bytes are refused.
        // Zero bytes with a non-null pointer queue an empty chunk, whose context still comes back
        // in order.
        if (bytes % 8 != 0) return 27;
        e.held.push_back({std::vector<std::int32_t>(samples, samples + bytes / 4), context});
        e.heldFrames += bytes / 8;
        e.wake.notify_all();
        return 0;
    });
}

// A known handle gets 81 whatever its state.
FILE_EXPORT REZUVEVA_Error TresilWrap_ResynchronizeTimecode(TresilWrapHandle handle) {
    return WithEmbedder(handle, [](Embedder&) -> REZUVEVA_Error { return 81; });
}

FILE_EXPORT REZUVEVA_Error TresilWrap_SetReportStatus(TresilWrapHandle handle, std::uint32_t completed,
                                                      std::uint32_t send) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        // Gives "completed", "completed sent", "aborted" or "aborted sent"; without this call the
        // report says "none".
        e.reportStatus = std::string(completed != 0 ? "completed" : "aborted") + (send != 0 ? " sent" : "");
        return 0;
    });
}

// Hands back everything still held before it returns.
FILE_EXPORT REZUVEVA_Error TresilWrap_Finalize(TresilWrapHandle handle, const char** report) {
    // A unique_lock is needed because the wait below releases the mutex, letting the output thread
    // take and deliver chunks. Calling this from the audio callback would wait for that same
    // callback to end.
    std::unique_lock<std::mutex> lock(g_mutex);
    Embedder* e = Find(handle);
    if (e == nullptr) return 4;
    if (!e->initialised) return 21;
    // Cleared before the wait, so that buffers added meanwhile are refused with 21 and the queue
    // can run empty.
    e->initialised = false;
    e->flush = true;
    e->wake.notify_all();
    e->drained.wait(lock, [&] { return e->held.empty() && !e->delivering; });
    // Kept in the embedder so that the returned pointer outlives this call; it holds until the
    // next Finalize or the destruction of the embedder.
    e->report = Report(*e);
    if (report != nullptr) *report = e->report.c_str();
    return 0;
}

FILE_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameList(TresilWrapHandle handle, const char* const** names,
                                                         std::uint32_t* count, void*) {
    return WithEmbedder(handle, [&](Embedder& e) -> REZUVEVA_Error {
        if (names == nullptr || count == nullptr) return 2;
        e.namePointers.clear();
        for (const std::string& n : e.names)
            e.namePointers.push_back(n.c_str());
        *names = e.namePointers.data();
        *count = static_cast<std::uint32_t>(e.names.size());
        return 0;
    });
}

// Not offered by the file stand-in: answered with 10 for a known handle.
#define FILE_REFUSED(name, ...)                                                          \
    FILE_EXPORT REZUVEVA_Error TresilWrap_##name(TresilWrapHandle handle, __VA_ARGS__) { \
        return WithEmbedder(handle, [](Embedder&) -> REZUVEVA_Error { return 10; });     \
    }

// The arguments are types without names, as no value is read. They must match the ABI header
// exactly, or the static_assert at the end of the file stops the build.
FILE_REFUSED(EnableRecord, std::uint32_t, const char*, std::uint32_t)
FILE_REFUSED(SetThreadCPUAffinity, std::uint32_t, std::uint64_t, std::uint32_t)
FILE_REFUSED(SetThreadPriority, std::uint32_t, std::int32_t, std::uint32_t)
FILE_REFUSED(SetMetadataFilePath, const char*, std::uint32_t, void*)
FILE_REFUSED(SendReport, const char*, std::int32_t)

#define FILE_CHECK_TYPE(name) static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name);
TRESILWRAP_FUNCTIONS(FILE_CHECK_TYPE)
