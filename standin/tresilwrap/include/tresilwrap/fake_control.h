/*
 * Looks up a set of C functions in an already loaded library and offers them as methods with C++
 * types. One macro list drives both the pointer fields and their lookup, so the two cannot drift
 * apart. Binding happens once in the constructor, and callers check valid() before using any other
 * method, since those call through the pointers untested. The methods are const because they
 * change the state of the loaded library, not of this object.
 */
#pragma once
// Test side of the fake wrapper's control interface: binds the TresilFake_ exports of one loaded
// copy of the fake (the copy the plug-in loaded, reached by loading the same path again).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dynlib.h"
#include "tresilwrap/fake_control_abi.h"

namespace tresilwrap::testing {

// Keeps only function pointers, not the library itself, so the library must stay loaded for as
// long as this object is used.
class FakeControl {
  public:
    // Binds every control function; valid() is false when one is missing.
    explicit FakeControl(const platform::DynamicLibrary& library) {
        // An invalid library skips every lookup. After the first missing name the remaining ones
        // are skipped as well, and their pointers stay null.
        bool all = library.valid();
#define TRESILFAKE_BIND(name)                                                 \
    if (all) {                                                                \
        name##_ = library.function<std::remove_pointer_t<PFN_##name>>(#name); \
        all = name##_ != nullptr;                                             \
    }
        TRESILFAKE_FUNCTIONS(TRESILFAKE_BIND)
#undef TRESILFAKE_BIND
        valid_ = all;
    }

    bool valid() const {
        return valid_;
    }

    void Reset() const {
        TresilFake_Reset_();
    }
    void SetResult(const char* function, std::int32_t code, std::uint32_t call = 1, bool once = false) const {
        TresilFake_SetResult_(function, code, call, once ? 1 : 0);
    }
    // Splits the pairs into two arrays with matching indexes: {"A", 1}, {"B", 2} becomes names A,
    // B and ids 1, 2 with count 2. Both arrays are local and end with this call.
    void SetChannelList(std::initializer_list<std::pair<const char*, std::uint64_t>> channels) const {
        std::vector<const char*> names;
        std::vector<std::uint64_t> ids;
        for (const auto& [name, id] : channels) {
            names.push_back(name);
            ids.push_back(id);
        }
        TresilFake_SetChannelList_(static_cast<std::uint32_t>(names.size()), names.data(), ids.data());
    }
    void ScriptEvent(const char* function, std::int32_t kind, std::int32_t code, const char* text) const {
        TresilFake_ScriptEvent_(function, kind, code, text);
    }
    std::int32_t EmitEvent(std::uint64_t handle, std::int32_t kind, std::int32_t code,
                           const char* text) const {
        return TresilFake_EmitEvent_(handle, kind, code, text);
    }
    void SetAudioPolicy(std::int32_t policy, std::uint32_t value = 0) const {
        TresilFake_SetAudioPolicy_(policy, value);
    }
    void SetSampleOffset(std::int32_t offset) const {
        TresilFake_SetSampleOffset_(offset);
    }
    // The call log as lines without their '\n'.
    std::vector<std::string> CallLog() const {
        // Asks for the length with no buffer first, then fetches the text. The extra character
        // leaves room for a terminator, and the resize cuts the string to the length the second
        // call returns.
        std::string text(TresilFake_CallLog_(nullptr, 0) + 1, '\0');
        text.resize(TresilFake_CallLog_(text.data(), static_cast<std::uint32_t>(text.size())));
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Each line ends at its '\n', so "a\nb\n" gives "a" and "b" with no empty last line. Text
        // after the last '\n' would be left out.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    void ClearCallLog() const {
        TresilFake_ClearCallLog_();
    }
    std::uint32_t CallCount(const char* function) const {
        return TresilFake_CallCount_(function);
    }
    std::uint32_t LiveEmbedders() const {
        return TresilFake_LiveEmbedders_();
    }
    std::uint64_t DeliveredFrames() const {
        return TresilFake_DeliveredFrames_();
    }
    // Turns the C result into a bool: any nonzero value is true.
    bool WaitDelivered(std::uint64_t frames, std::uint32_t timeout_ms) const {
        return TresilFake_WaitDelivered_(frames, timeout_ms) != 0;
    }

  private:
    bool valid_ = false;
// Each pointer starts null, which keeps it defined when binding stops early.
#define TRESILFAKE_FIELD(name) PFN_##name name##_ = nullptr;
    TRESILFAKE_FUNCTIONS(TRESILFAKE_FIELD)
#undef TRESILFAKE_FIELD
};

}  // namespace tresilwrap::testing
