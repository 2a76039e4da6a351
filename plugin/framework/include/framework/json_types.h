#pragma once
// The JSON value types of the plug-in and the flags word of its member operations.
//
// Every value lives on the C heap (CrtAllocator), so a value owns its contents and can be
// moved between documents freely. Member names that the plug-in adds are references to
// its constant key texts; such a text must outlive every document it is put into.

#include <rapidjson/document.h>

#include <cstdint>

namespace framework {

using JsonEncoding = rapidjson::UTF8<>;
using JsonAllocator = rapidjson::CrtAllocator;
using JsonValue = rapidjson::GenericValue<JsonEncoding, JsonAllocator>;
using JsonDocument = rapidjson::GenericDocument<JsonEncoding, JsonAllocator, JsonAllocator>;

// The allocator every value uses. CrtAllocator is stateless: one shared object serves all
// threads.
JsonAllocator& JsonAlloc();

// Bits of the flags word passed down unchanged through every level of a JSON form; all
// other bits pass through the member operations untouched.
inline constexpr std::uint32_t JSON_ONLY_PRESENT = 0x01;    // write only members the target names
inline constexpr std::uint32_t JSON_REQUIRE_OBJECT = 0x08;  // a null object fails a read
inline constexpr std::uint32_t JSON_NEST_ERRORS = 0x100;    // a failing member is nested, not fatal

}  // namespace framework
