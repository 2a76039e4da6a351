/*
 * Owns one embedder handle of the wrapper library and forwards calls to it through the slot's
 * function table. The calls go in order: create, set parameters, initialize, feed audio, finalize,
 * destroy. Before forwarding, the library pointer is read from the slot again and the handle is
 * checked, so a call without either returns an error code and never reaches the library. Events
 * and audio come back through two C functions that turn the user pointer into the object again.
 * Finalizing and destroying first wait until busy_ has dropped to zero.
 */
#include "watermark/wrapper_embedder.h"

#include <chrono>
#include <thread>

namespace watermark {

WrapperEmbedder::~WrapperEmbedder() {
    // Goes first because destroying the handle may still bring callbacks, which must not run into
    // an object that is being torn down.
    dropCallbacks_.store(true, std::memory_order_release);
    // Without a handle or a library there is nothing to give back, and the wait inside Destroy is
    // avoided as well.
    if (HasHandle() && slot_->Library() != nullptr) Destroy();
}

// Both the library and a handle are needed; either one missing gives null, which the callers turn
// into code 2.
const WrapperLibrary* WrapperEmbedder::Bound() const noexcept {
    const WrapperLibrary* lib = slot_->Library();
    return lib != nullptr && HasHandle() ? lib : nullptr;
}

REZUVEVA_Error WrapperEmbedder::Create(bool live, const char* text1, const char* text2) {
    const WrapperLibrary* lib = slot_->Library();
    if (lib == nullptr) return 1;
    const auto create =
        live ? lib->TresilWrap_CreateDornLiveAudioEmbedder : lib->TresilWrap_CreateDornFileAudioEmbedder;
    // A library without the wanted mode's creator gives the same code 1 as no library at all.
    if (create == nullptr) return 1;
    TresilWrapHandle handle = 0;
    // The library keeps this object's address as the user pointer for its callbacks, so the object
    // must stay where it is while the handle lives.
    const REZUVEVA_Error code = create(text1, text2, &EventTrampoline, &AudioTrampoline, this, &handle);
    if (code == 0) {
        live_ = live ? 1 : 0;
        // The handle is stored last and only on success. Once it is visible, live_ already tells
        // which destroy function belongs to it.
        handle_.store(handle, std::memory_order_release);
    }
    return code;
}

REZUVEVA_Error WrapperEmbedder::CreateLiveEmbedder(const char* text1, const char* text2) {
    return Create(true, text1, text2);
}

REZUVEVA_Error WrapperEmbedder::CreateFileEmbedder(const char* text1, const char* text2) {
    return Create(false, text1, text2);
}

REZUVEVA_Error WrapperEmbedder::Initialize() {
    const WrapperLibrary* lib = Bound();
    if (lib == nullptr) return 2;
    const REZUVEVA_Error code = lib->TresilWrap_Initialize(handle_.load());
    // A failed initialisation also clears the mark, so a later Finalize answers 21 without calling
    // the library.
    initialised_.store(code == 0 ? 1 : 0, std::memory_order_release);
    return code;
}

// Raises closing_ before looking at busy_; the other order would let work begin between the look
// and the mark. It polls every 100 microseconds with no time limit, so a thread that itself keeps
// busy_ above zero would wait here forever.
void WrapperEmbedder::CloseHandshake() noexcept {
    closing_.exchange(1);
    while (busy_.load() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

REZUVEVA_Error WrapperEmbedder::Finalize(const char** report) {
    const WrapperLibrary* lib = Bound();
    if (lib == nullptr) return 2;
    // Checked after the handle, so an embedder that was never created gives 2 and one created but
    // not initialised gives 21.
    if (initialised_.load() == 0) return 21;
    CloseHandshake();
    // Cleared before the library is called, so even a finalize that fails is not repeated: the
    // next call answers 21.
    initialised_.store(0, std::memory_order_release);
    // The caller's pointer is emptied first, so a failing call does not leave an old address in
    // it. A null report is passed on as it is.
    if (report != nullptr) *report = nullptr;
    return lib->TresilWrap_Finalize(handle_.load(), report);
}

REZUVEVA_Error WrapperEmbedder::Destroy() {
    // Leaves before the handshake, so no time is spent waiting when the library is already gone.
    // The handle is kept in that case.
    if (slot_->Library() == nullptr) return 1;
    CloseHandshake();
    // The exchange lets one caller have the handle; a second Destroy finds 0 and returns 2, so the
    // library sees each handle once.
    TresilWrapHandle taken = handle_.exchange(0, std::memory_order_acq_rel);
    // The slot is read again: the exit routine may have released the library meanwhile.
    const WrapperLibrary* lib = slot_->Library();
    if (taken == 0 || lib == nullptr) return 2;
    // The destroy function must match the creator that made the handle, which live_ remembers. It
    // receives the address of the local copy, as the member is already 0.
    return live_ != 0 ? lib->TresilWrap_DestroyDornLiveAudioEmbedder(&taken)
                      : lib->TresilWrap_DestroyDornFileAudioEmbedder(&taken);
}

// Expands to a declaration and two returns, so it has to be the whole body of a method. It also
// needs at least one argument after the function name, because a comma always follows the handle.
#define WATERMARK_FORWARD(function, ...) \
    const WrapperLibrary* lib = Bound(); \
    if (lib == nullptr) return 2;        \
    return lib->function(handle_.load(), __VA_ARGS__)

REZUVEVA_Error WrapperEmbedder::SetBitsPerSample(std::int32_t bits) {
    WATERMARK_FORWARD(TresilWrap_SetBitsPerSample, bits);
}
REZUVEVA_Error WrapperEmbedder::SetChannels(std::int32_t count) {
    WATERMARK_FORWARD(TresilWrap_SetChannels, count);
}
REZUVEVA_Error WrapperEmbedder::GetChannelNameList(const char* const** names, std::uint32_t* count,
                                                   void* reserved) {
    WATERMARK_FORWARD(TresilWrap_GetChannelNameList, names, count, reserved);
}
REZUVEVA_Error WrapperEmbedder::GetChannelNameIDList(const char* const** names, const std::uint64_t** ids,
                                                     std::uint32_t* count) {
    WATERMARK_FORWARD(TresilWrap_GetChannelNameIDList, names, ids, count);
}
REZUVEVA_Error WrapperEmbedder::SetChannelName(const char* name) {
    WATERMARK_FORWARD(TresilWrap_SetChannelName, name);
}
REZUVEVA_Error WrapperEmbedder::EnableRecord(std::uint32_t enable, const char* folder,
                                             std::uint32_t options) {
    WATERMARK_FORWARD(TresilWrap_EnableRecord, enable, folder, options);
}
REZUVEVA_Error WrapperEmbedder::SetThreadCPUAffinity(std::uint32_t thread, std::uint64_t mask,
                                                     std::uint32_t group) {
    WATERMARK_FORWARD(TresilWrap_SetThreadCPUAffinity, thread, mask, group);
}
REZUVEVA_Error WrapperEmbedder::SetThreadPriority(std::uint32_t thread, std::int32_t priority,
                                                  std::uint32_t policy) {
    WATERMARK_FORWARD(TresilWrap_SetThreadPriority, thread, priority, policy);
}
REZUVEVA_Error WrapperEmbedder::AddMetadata(const char* text) {
    WATERMARK_FORWARD(TresilWrap_AddMetadata, text);
}
REZUVEVA_Error WrapperEmbedder::SetFileOffset(double offset) {
    WATERMARK_FORWARD(TresilWrap_SetFileOffset, offset);
}
REZUVEVA_Error WrapperEmbedder::SetUniqueContentId(const char* id) {
    WATERMARK_FORWARD(TresilWrap_SetUniqueContentId, id);
}
REZUVEVA_Error WrapperEmbedder::SetMetadataFilePath(const char* path, std::uint32_t format, void* reserved) {
    WATERMARK_FORWARD(TresilWrap_SetMetadataFilePath, path, format, reserved);
}
REZUVEVA_Error WrapperEmbedder::SetFileDuration(std::int64_t duration) {
    WATERMARK_FORWARD(TresilWrap_SetFileDuration, duration);
}
REZUVEVA_Error WrapperEmbedder::SetReportPath(const char* folder) {
    WATERMARK_FORWARD(TresilWrap_SetReportPath, folder);
}
REZUVEVA_Error WrapperEmbedder::SetInputFileName(const char* name) {
    WATERMARK_FORWARD(TresilWrap_SetInputFileName, name);
}
REZUVEVA_Error WrapperEmbedder::SetReportStatus(std::uint8_t completed, std::uint8_t send) {
    // The two byte-sized flags are widened to the 32-bit values handed to the wrapper.
    WATERMARK_FORWARD(TresilWrap_SetReportStatus, static_cast<std::uint32_t>(completed),
                      static_cast<std::uint32_t>(send));
}
REZUVEVA_Error WrapperEmbedder::SendReport(const char* report, std::int32_t code) {
    WATERMARK_FORWARD(TresilWrap_SendReport, report, code);
}
REZUVEVA_Error WrapperEmbedder::AddAudioBuffer(const std::int32_t* samples, std::uint32_t bytes,
                                               std::uint64_t context) {
    WATERMARK_FORWARD(TresilWrap_AddAudioBuffer, samples, bytes, context);
}
REZUVEVA_Error WrapperEmbedder::ResynchronizeTimecode() {
    // Written out by hand because this entry point takes the handle alone, which WATERMARK_FORWARD
    // cannot express.
    const WrapperLibrary* lib = Bound();
    if (lib == nullptr) return 2;
    return lib->TresilWrap_ResynchronizeTimecode(handle_.load());
}

#undef WATERMARK_FORWARD

// Runs on the wrapper's thread. It has C linkage so that its address fits the wrapper's callback
// type, and the user pointer must be the one that Create handed over.
extern "C" void EventTrampoline(void* user, const TresilWrapEvent* event) {
    if (user == nullptr || event == nullptr) return;
    auto* embedder = static_cast<WrapperEmbedder*>(user);
    // Asked before OnEvent, so an object whose destructor has begun is no longer called.
    if (embedder->CallbacksDropped()) return;
    try {
        embedder->OnEvent(*event);
    } catch (...) {
        // Nothing may unwind into the wrapper's thread.
    }
}

extern "C" void AudioTrampoline(void* user, const std::int32_t* samples, std::uint32_t bytes,
                                std::uint64_t context) {
    if (user == nullptr) return;
    auto* embedder = static_cast<WrapperEmbedder*>(user);
    // The same gate as for events. The samples pointer is passed to OnAudio unchecked.
    if (embedder->CallbacksDropped()) return;
    try {
        embedder->OnAudio(samples, bytes, context);
    } catch (...) {
        // Nothing may unwind into the wrapper's thread.
    }
}

}  // namespace watermark
