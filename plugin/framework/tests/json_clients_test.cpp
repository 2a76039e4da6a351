/*
 * Checks the plain C data exchanged with the host: metadata pairs ended by a null key, a
 * null-ended list of info texts and a heap copy of a text.
 */
#include "framework/json_clients.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace framework {
namespace {

using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(JsonClients, MetadataPairsKeepTheFirstValueOfEachKey) {
    struct Case {
        const char* name;
        std::vector<QuiralMetadataPair> pairs;  // ended by a null key
        Pairs expected;
    };
    const Case cases[] = {
        {"first wins", {{"a", "1"}, {"a", "2"}, {nullptr, "ignored"}}, {{"a", "1"}}},
        {"host order",
         {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {nullptr, nullptr}},
         {{"b", "1"}, {"a", "2"}, {"c", "4"}}},
        {"a null value asks for removal and wins as well",
         {{"k", nullptr}, {"k", "v"}, {nullptr, nullptr}},
         {{"k", std::nullopt}}},
        {"nothing after the end", {{nullptr, nullptr}, {"late", "x"}}, {}},
        {"empty texts are keys and values", {{"", ""}, {nullptr, nullptr}}, {{"", ""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CollectMetadataPairs(c.pairs.data()), c.expected) << c.name;
    // A null array counts as one without pairs.
    EXPECT_TRUE(CollectMetadataPairs(nullptr).empty());
}

TEST(JsonClients, MetadataInfoListHoldsTheSecondTextFirst) {
    // No descriptions give a null list instead of an empty one, and the free function has to
    // accept that null.
    EXPECT_EQ(NewMetadataInfoList({}), nullptr);
    FreeMetadataInfoList(nullptr);

    struct Description {
        std::string first;
        std::string second;
    };
    const std::vector<Description> descriptions = {{"f1", "s1"}, {"f2", ""}};
    char** list = NewMetadataInfoListOf(descriptions);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> texts;
    // The walk ends at the null pointer, not at an empty text: the "" of the second description is
    // a real entry. Two descriptions give four texts, which puts the end mark at index 4.
    for (char** it = list; *it != nullptr; ++it)
        texts.emplace_back(*it);
    EXPECT_EQ(texts, (std::vector<std::string>{"s1", "f1", "", "f2"}));
    EXPECT_EQ(list[4], nullptr);
    FreeMetadataInfoList(list);
}

TEST(JsonClients, HostCopyIsTerminated) {
    for (const std::string& text : {std::string(), std::string("{\"a\":1}"), std::string(5000, 'x')}) {
        char* copy = CopyTextForHost(text);
        EXPECT_EQ(std::string(copy), text);
        // Released with std::free, so the copy has to come from the malloc family and not from
        // new.
        std::free(copy);
    }
}

}  // namespace
}  // namespace framework
