#pragma once
// What the plug-in interface's client, metadata and description entries need beyond the
// processing object: a client's bookkeeping, the host's copies of answers and lists, and the
// host's metadata pairs.
//
// Ownership: every text and list made here for the host is allocated with the C runtime
// (malloc, strdup) and freed only through the matching entry (FreeJsonAnswer, with free;
// FreeMetadataInfos, with FreeMetadataInfoList). Allocation failure throws std::bad_alloc
// after releasing whatever was already made, so nothing partly built reaches the host.

#include "api/plugin_abi.h"
#include "framework/settings_operations.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

// One JSON client of an instance: the state it was last sent or has set itself, built with
// the initial values of a new processing object's state, and whether its next "change" sends
// everything. Used only by that client's requests, which must not overlap.
template <class State>
struct CJsonClientState {
    State last;
    bool fullState = true;
};

// A malloc'ed, NUL-terminated copy of `text`.
char* CopyTextForHost(std::string_view text);

// The host's pairs up to the first null key, each key once with the first value given for it
// (a null value stays null: it asks for the key's removal), in the order the keys first came.
std::vector<std::pair<std::string, std::optional<std::string>>> CollectMetadataPairs(
    const QuiralMetadataPair* pairs);

// The metadata info list for the host: for each description {first, second} the two texts
// second first, each a strdup copy, then one null pointer; null for no description.
char** NewMetadataInfoList(const std::vector<std::pair<std::string_view, std::string_view>>& descriptions);
template <class Descriptions>  // records with the texts `first` and `second`
char** NewMetadataInfoListOf(const Descriptions& descriptions) {
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    texts.reserve(descriptions.size());
    for (const auto& d : descriptions)
        texts.emplace_back(d.first, d.second);
    return NewMetadataInfoList(texts);
}
// Frees every text up to the null pointer, then the array; null frees nothing.
void FreeMetadataInfoList(char** list) noexcept;

// The body of the host's SetMetadata: a value is set, a null value removes the key. A null
// key throws std::invalid_argument. `Processing` has SetMetadataValue and RemoveMetadataValue.
template <class Processing>
void SetMetadataEntry(Processing& processing, const char* key, const char* value) {
    if (key == nullptr) throw std::invalid_argument("null metadata key");
    if (value != nullptr) {
        processing.SetMetadataValue(key, value);
    } else {
        processing.RemoveMetadataValue(key);
    }
}

// The body of the host's SetMetadataMulti: the pairs (first value of a key wins) in one
// SetMetadataValues call. The host's texts are not kept.
template <class Processing>
void SetMetadataMultiEntry(Processing& processing, const QuiralMetadataPair* pairs) {
    processing.SetMetadataValues(CollectMetadataPairs(pairs));
}

// The body of the host's ProcessJson for one client of the processing object `owner`
// (CSettingsOperations' requirements) whose live state is `liveState`: runs the request,
// stores the changed flag as 0 or 1 when `changed` is given, and answers a malloc'ed copy.
// A null request throws std::invalid_argument (the entry's guard logs it and answers null).
template <class Forms, class Owner>
char* RunClientJson(Owner& owner, typename Forms::State& liveState,
                    CJsonClientState<typename Forms::State>& client, const char* request,
                    std::int32_t* changed) {
    if (request == nullptr) throw std::invalid_argument("null JSON request");
    const std::string_view text(request);  // not copied: the size limit comes first
    bool settingsChanged = false;
    CSettingsOperations<Forms, Owner> operations(owner, liveState);
    const std::string answer = operations.ProcessJson(text, client.last, client.fullState, settingsChanged);
    if (changed != nullptr) *changed = settingsChanged ? 1 : 0;
    return CopyTextForHost(answer);
}

}  // namespace framework
