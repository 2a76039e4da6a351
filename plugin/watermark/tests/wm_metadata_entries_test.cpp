// The metadata entries' work on a watermark processing object: what the host sends ends in
// the object's metadata store, the first value of a key in one call winning.
#include "watermark/watermark_processing.h"

#include "api/parameters.h"
#include "framework/json_clients.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace watermark {
namespace {

// A removed key is not the same as an absent one: it is still found in the store, with an empty
// value and `removed` set.
struct Expected {
    std::string key;
    std::optional<std::string> value;  // nullopt: no entry
    bool removed = false;
};

// An ASSERT in a helper leaves only the helper, so after a failure the calling test goes on with
// its next case.
void ExpectStore(const framework::CMetadataStore& store, const std::vector<Expected>& expected,
                 const char* name) {
    for (const Expected& e : expected) {
        const auto entry = store.Find(e.key);
        // Has to be fatal: the value is dereferenced below, which is valid only if both sides
        // agree that the entry exists.
        ASSERT_EQ(entry.has_value(), e.value.has_value()) << name << ": " << e.key;
        if (!entry) continue;
        EXPECT_EQ(entry->value, *e.value) << name << ": " << e.key;
        EXPECT_EQ(entry->removed, e.removed) << name << ": " << e.key;
    }
}

TEST(MetadataEntries, SetSeveralAndRemoveReachTheStore) {
    struct Call {
        const char* key;
        const char* value;
    };
    struct Case {
        const char* name;
        std::vector<Call> singles;              // SetMetadata calls, in order
        std::vector<QuiralMetadataPair> multi;  // one SetMetadataMulti, ended by a null key
        std::vector<Expected> expected;
    };
    // The first value wins only within one multi call, so "x" keeps "1" over the later "3";
    // separate single calls replace each other, as when "a" is set and then removed. "late" stands
    // after the null key and never reaches the store.
    const Case cases[] = {
        {"single set", {{"a", "1"}}, {{nullptr, nullptr}}, {{"a", "1"}, {"b", std::nullopt}}},
        {"null value removes", {{"a", "1"}, {"a", nullptr}}, {{nullptr, nullptr}}, {{"a", "", true}}},
        {"first wins", {}, {{"a", "1"}, {"a", "2"}, {nullptr, "x"}}, {{"a", "1"}}},
        {"several keys, removal in the same call",
         {{"gone", "v"}},
         {{"x", "1"}, {"gone", nullptr}, {"y", "2"}, {"x", "3"}, {nullptr, nullptr}, {"late", "4"}},
         {{"x", "1"}, {"y", "2"}, {"gone", "", true}, {"late", std::nullopt}}},
        {"the prefix up to the first dot is dropped",
         {{"p.q.r", "1"}},
         {{"s.t", "2"}, {nullptr, nullptr}},
         {{"q.r", "1"}, {"t", "2"}}},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that no entry carries over from the case before.
        api::CParameters parameters;
        CWatermarkProcessing processing(false, parameters, 64);
        for (const Call& call : c.singles)
            framework::SetMetadataEntry(processing, call.key, call.value);
        // Only a pointer is passed, without a length, so even a case that sends nothing needs its
        // null key as the end mark.
        framework::SetMetadataMultiEntry(processing, c.multi.data());
        ExpectStore(processing.MetadataStore(), c.expected, c.name);
    }
}

TEST(MetadataEntries, NullKeyThrowsAndTheInfoListIsEmpty) {
    api::CParameters parameters;
    CWatermarkProcessing processing(false, parameters, 64);
    // For a single entry a null key is an error, while in a multi call it ends the list.
    EXPECT_THROW(framework::SetMetadataEntry(processing, nullptr, "v"), std::invalid_argument);
    // A null array is accepted and adds nothing, as the empty name list below confirms.
    framework::SetMetadataMultiEntry(processing, nullptr);
    EXPECT_TRUE(processing.MetadataStore().ListUnflaggedNames().empty());
    // An empty list is handed out as a null pointer, so there is nothing to free here.
    EXPECT_EQ(framework::NewMetadataInfoListOf(processing.GetMetadataInfoList()), nullptr);
}

}  // namespace
}  // namespace watermark
