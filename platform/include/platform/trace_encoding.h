#pragma once
// The TraceLogging self-describing event format: the provider metadata (provider traits), the
// event metadata (event name and the name and in-type of every field) and the field data, as
// the Win32 trace layer hands them to the system's event writer. Everything is built in fixed
// buffers of the caller, so that an audio thread can encode an event without allocating.
//
// Layout (all integers little-endian):
//   provider metadata: UINT16 size of the whole blob, then the provider name (UTF-8, NUL).
//   event metadata:    UINT16 size of the whole blob, UINT8 tags (0: none, a single byte),
//                      the event name (UTF-8, NUL), then per field its name (UTF-8, NUL)
//                      and UINT8 in-type (no out-type or tags: the chain bit stays clear).
//   field data:        the values in field order: an ANSI text as its bytes and a NUL, a UTF-16
//                      text as UTF-16LE units and a NUL unit, an unsigned 64-bit value as 8 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/trace.h"

namespace platform::tracelogging {

// In-types of the format (the field's binary encoding).
enum class InType : std::uint8_t {
    kUtf16String = 1,  // NUL-terminated UTF-16LE
    kAnsiString = 2,   // NUL-terminated 8-bit text
    kUInt64 = 10,
};
// Set on an in-type byte when an out-type byte follows; our fields never carry one.
inline constexpr std::uint8_t kInTypeChainFlag = 0x80;

// The use of one block of an event, as the system's data descriptor names it.
enum class BlockType : std::uint8_t {
    kData = 0,
    kEventMetadata = 1,
    kProviderMetadata = 2,
};

// A view of one block of an event.
struct Block {
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;
    BlockType type = BlockType::kData;
};

// One field of an event: its name, its type and its value (`text` as UTF-8 for both text
// types; `number` for kUInt64). The views must stay valid for the encode call only.
struct Field {
    std::string_view name;
    InType type = InType::kAnsiString;
    std::string_view text;
    std::uint64_t number = 0;
};

// A provider's metadata blob. [any-thread] immutable once assigned.
class ProviderMetadata {
  public:
    static constexpr std::size_t kCapacity = 128;

    // False (and empty) when the name holds a NUL or does not fit.
    bool assign(std::string_view providerName) noexcept;
    Block block() const noexcept { return {bytes_.data(), size_, BlockType::kProviderMetadata}; }

  private:
    std::array<std::uint8_t, kCapacity> bytes_{};
    std::uint16_t size_ = 0;
};

// One encoded event: its metadata and its field data. [audio-thread] no allocation.
class EncodedEvent {
  public:
    static constexpr std::size_t kMaxFields = 4;
    static constexpr std::size_t kMetadataCapacity = 256;
    static constexpr std::size_t kDataCapacity = 512;

    // False when a name holds a NUL, the names do not fit or there are too many fields; a text
    // value that does not fit is cut (at a whole character) and stays terminated.
    bool encode(std::string_view eventName, std::span<const Field> fields) noexcept;
    Block metadata() const noexcept { return {metadata_.data(), metadataSize_, BlockType::kEventMetadata}; }
    Block data() const noexcept { return {data_.data(), dataSize_, BlockType::kData}; }

  private:
    std::array<std::uint8_t, kMetadataCapacity> metadata_{};
    std::array<std::uint8_t, kDataCapacity> data_{};
    std::uint16_t metadataSize_ = 0;
    std::uint16_t dataSize_ = 0;
};

// The fields of a trace event in their fixed order: `inst_name` (ANSI or UTF-16, as the event
// says) when present, then `counter` when present. Returns how many were filled.
std::size_t fieldsOf(const TraceEvent& event, std::array<Field, 2>& fields) noexcept;

// ---- reading back ----

// One field read back: `value` holds the raw value bytes without the terminator.
struct DecodedField {
    std::string_view name;
    std::uint8_t inType = 0;
    std::string_view value;
    std::uint64_t number = 0;  // kUInt64 only
};

struct DecodedEvent {
    std::uint8_t tags = 0;
    std::string_view name;
    std::array<DecodedField, EncodedEvent::kMaxFields> fields{};
    std::size_t fieldCount = 0;
};

// The provider name of a provider metadata blob; false when the blob is malformed.
bool decodeProviderName(const std::uint8_t* data, std::size_t size, std::string_view& name) noexcept;
// Reads an event's metadata and its data back; false when either is malformed, a field has an
// in-type the layer never writes, or the data does not end with the last field. The views
// point into the blobs.
bool decodeEvent(Block metadata, Block data, DecodedEvent& event) noexcept;
// UTF-16LE bytes as UTF-8 into `out` (cut at a whole character when it does not fit); the length.
std::size_t utf8FromUtf16le(std::string_view bytes, std::span<char> out) noexcept;

}  // namespace platform::tracelogging
