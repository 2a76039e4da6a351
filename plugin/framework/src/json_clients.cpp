/*
 * Copies texts across a C interface: metadata pairs come in as an array that ends at a null key,
 * and descriptions go out as one flat, null-terminated list of strings. List and strings are taken
 * from the C heap, so FreeMetadataInfoList, which releases both with free, is their counterpart.
 */
#include "framework/json_clients.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

namespace framework {

char* CopyTextForHost(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::vector<std::pair<std::string, std::optional<std::string>>> CollectMetadataPairs(
    const QuiralMetadataPair* pairs) {
    std::vector<std::pair<std::string, std::optional<std::string>>> collected;
    if (pairs == nullptr) return collected;
    std::unordered_set<std::string_view> seen;  // views into the host's texts, valid for the call
    for (const QuiralMetadataPair* p = pairs; p->Key != nullptr; ++p) {
        // The first entry of a repeated key wins: a=1, b=2, a=3 gives a=1, b=2, in that order.
        if (!seen.insert(p->Key).second) continue;
        collected.emplace_back(p->Key,
                               p->Value == nullptr ? std::nullopt : std::optional<std::string>(p->Value));
    }
    return collected;
}

char** NewMetadataInfoList(const std::vector<std::pair<std::string_view, std::string_view>>& descriptions) {
    if (descriptions.empty()) return nullptr;
    // Two slots per description plus the closing null: 3 descriptions take 7.
    const std::size_t count = 2 * descriptions.size() + 1;
    auto** list = static_cast<char**>(std::calloc(count, sizeof(char*)));
    if (list == nullptr) throw std::bad_alloc();
    std::size_t at = 0;
    try {
        for (const auto& [first, second] : descriptions) {
            // The pair's second text goes in front of its first, and readers of the list depend on
            // that order.
            list[at++] = CopyTextForHost(second);
            list[at++] = CopyTextForHost(first);
        }
    } catch (...) {
        FreeMetadataInfoList(list);  // the calloc'ed rest is null, so the walk ends there
        throw;
    }
    return list;
}

void FreeMetadataInfoList(char** list) noexcept {
    if (list == nullptr) return;
    for (char** it = list; *it != nullptr; ++it)
        std::free(*it);
    std::free(list);
}

}  // namespace framework
