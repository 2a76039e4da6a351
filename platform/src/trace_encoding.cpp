/*
 * Writes trace events into fixed buffers as two blocks, one describing the names and types and one
 * holding the values, and reads such blocks back. The two run in step: the n-th type in the
 * metadata tells how to read the n-th value, so encoder and decoder must agree on order and
 * layout. Every metadata block starts with its own total size in little-endian order, filled in
 * last on writing and checked first on reading. Overlong values are shortened at a character
 * boundary, while names that do not fit make the encoding fail. Decoded names and values are views
 * into the caller's blocks.
 */
#include "platform/trace_encoding.h"

#include <cstring>

namespace platform::tracelogging {

namespace {

constexpr std::string_view kInstName = "inst_name";
constexpr std::string_view kCounter = "counter";

// Storing byte by byte gives little-endian order on every machine and needs no alignment: 300 is
// stored as 2C 01.
void putU16(std::uint8_t* at, std::uint16_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t getU16(const std::uint8_t* at) noexcept {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// Appends bytes to a fixed buffer; remembers when something did not fit.
class Writer {
  public:
    Writer(std::uint8_t* data, std::size_t capacity) noexcept : data_(data), capacity_(capacity) {}

    // The subtraction cannot wrap, because size_ grows only after this check has passed.
    bool room(std::size_t n) const noexcept { return capacity_ - size_ >= n; }
    void byte(std::uint8_t b) noexcept { bytes(&b, 1); }
    // Writes everything or nothing. A later, shorter write may still succeed after a refusal, but
    // full_ stays set, so the caller can check once at the end.
    void bytes(const void* p, std::size_t n) noexcept {
        if (!room(n)) {
            full_ = true;
            return;
        }
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    // A name or a text of a name position: refused when it holds a NUL.
    bool name(std::string_view text) noexcept {
        // A NUL inside would end the name early for the reader and shift all that follows.
        if (text.find('\0') != std::string_view::npos) {
            return false;
        }
        bytes(text.data(), text.size());
        byte(0);
        return !full_;
    }
    std::size_t size() const noexcept { return size_; }
    bool full() const noexcept { return full_; }

  private:
    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool full_ = false;
};

// The next code point of UTF-8 text; malformed input gives U+FFFD and skips one byte.
char32_t nextCodePoint(std::string_view text, std::size_t& at) noexcept {
    const auto b0 = static_cast<unsigned char>(text[at]);
    std::size_t length = b0 < 0x80           ? 1
                         : (b0 >> 5) == 0x6  ? 2
                         : (b0 >> 4) == 0xE  ? 3
                         : (b0 >> 3) == 0x1E ? 4
                                             : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return U'\uFFFD';
    }
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // From here on the sequence has the right shape and is skipped whole even if its value is
    // refused: C0 80 decodes to 0, below the 0x80 needed for two bytes, and gives one U+FFFD.
    at += length;
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return U'\uFFFD';
    }
    return cp;
}

// An ANSI text, cut to what fits before its NUL (never inside a UTF-8 sequence).
void putAnsi(Writer& w, std::string_view text) noexcept {
    std::size_t keep = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = at;
        nextCodePoint(text, next);
        // Nothing has been written yet, so the room must cover all bytes kept so far, this
        // character and the NUL. With 6 bytes free, "abcd" and a two-byte character need 7, so the
        // text ends after "abcd".
        if (!w.room(keep + (next - at) + 1)) {
            break;
        }
        keep += next - at;
        at = next;
    }
    w.bytes(text.data(), keep);
    w.byte(0);
}

void putUtf16(Writer& w, std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t cp = nextCodePoint(text, at);
        std::uint8_t units[4];
        std::size_t n = 2;
        if (cp < 0x10000) {
            putU16(units, static_cast<std::uint16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            putU16(units, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            putU16(units + 2, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
            n = 4;
        }
        // The two extra bytes are kept for the terminator, and testing a surrogate pair as one
        // piece keeps it from being split.
        if (!w.room(n + 2)) {
            break;
        }
        w.bytes(units, n);
    }
    w.byte(0);
    w.byte(0);
}

bool knownInType(std::uint8_t inType) noexcept {
    return inType == static_cast<std::uint8_t>(InType::kUtf16String) ||
           inType == static_cast<std::uint8_t>(InType::kAnsiString) ||
           inType == static_cast<std::uint8_t>(InType::kUInt64);
}

// A NUL-terminated name at `at` within [0, end); false when it runs past the end.
bool readName(const std::uint8_t* data, std::size_t end, std::size_t& at, std::string_view& name) noexcept {
    const void* nul = std::memchr(data + at, 0, end - at);
    if (nul == nullptr) {
        return false;
    }
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (data + at));
    name = std::string_view(reinterpret_cast<const char*>(data + at), length);
    at += length + 1;
    return true;
}

}  // namespace

bool ProviderMetadata::assign(std::string_view providerName) noexcept {
    // The size stays 0 until all is written, so a failed call leaves no stale block from an
    // earlier one.
    size_ = 0;
    Writer w(bytes_.data(), bytes_.size());
    w.byte(0);
    w.byte(0);  // the size, set below
    if (!w.name(providerName)) {
        return false;
    }
    // The size counts its own two bytes and the NUL: a three-letter name gives 2 + 3 + 1 = 6.
    size_ = static_cast<std::uint16_t>(w.size());
    putU16(bytes_.data(), size_);
    return true;
}

// Both sizes stay 0 unless everything succeeds. An event "e" with the single number field
// "counter" takes 3 + 2 + 8 + 1 = 14 bytes of metadata and 8 of data.
bool EncodedEvent::encode(std::string_view eventName, std::span<const Field> fields) noexcept {
    metadataSize_ = 0;
    dataSize_ = 0;
    if (fields.size() > kMaxFields) {
        return false;
    }
    Writer meta(metadata_.data(), metadata_.size());
    meta.byte(0);
    meta.byte(0);  // the size, set below
    meta.byte(0);  // no event tags
    if (!meta.name(eventName)) {
        return false;
    }
    Writer data(data_.data(), data_.size());
    for (const Field& field : fields) {
        if (!meta.name(field.name)) {
            return false;
        }
        meta.byte(static_cast<std::uint8_t>(field.type));
        switch (field.type) {
            case InType::kAnsiString:
                putAnsi(data, field.text);
                break;
            case InType::kUtf16String:
                putUtf16(data, field.text);
                break;
            case InType::kUInt64: {
                std::uint8_t le[8];
                for (int k = 0; k < 8; ++k) {
                    le[k] = static_cast<std::uint8_t>(field.number >> (8 * k));
                }
                data.bytes(le, sizeof le);
                break;
            }
        }
        if (data.full()) {
            return false;  // only a value that cannot even hold its terminator gets here
        }
    }
    // The type byte of the last field has no later name() call to report that it did not fit, so
    // it is caught here.
    if (meta.full()) {
        return false;
    }
    metadataSize_ = static_cast<std::uint16_t>(meta.size());
    putU16(metadata_.data(), metadataSize_);
    dataSize_ = static_cast<std::uint16_t>(data.size());
    return true;
}

// Fields that are not set are left out rather than written empty. Only as many entries as the
// returned count are filled; the others keep what they held.
std::size_t fieldsOf(const TraceEvent& event, std::array<Field, 2>& fields) noexcept {
    std::size_t n = 0;
    if (event.instName) {
        fields[n++] = Field{
            kInstName, event.instNameText == TraceText::kUtf16 ? InType::kUtf16String : InType::kAnsiString,
            *event.instName, 0};
    }
    if (event.counter) {
        fields[n++] = Field{kCounter, InType::kUInt64, {}, *event.counter};
    }
    return n;
}

bool decodeProviderName(const std::uint8_t* data, std::size_t size, std::string_view& name) noexcept {
    // Three bytes are the least possible: the size and the NUL of an empty name. The stored size
    // must match the block exactly.
    if (data == nullptr || size < 3 || getU16(data) != size) {
        return false;
    }
    std::size_t at = 2;
    return readName(data, size, at, name) && at <= size;
}

// The result is cleared first but may be partly filled when the answer is false, so it counts only
// after true. Its views need both blocks to stay alive.
bool decodeEvent(Block metadata, Block data, DecodedEvent& event) noexcept {
    event = DecodedEvent{};
    const std::uint8_t* m = metadata.data;
    const std::size_t mEnd = metadata.size;
    // The smallest event has two size bytes, one tag byte and the NUL of an empty name.
    if (m == nullptr || mEnd < 4 || getU16(m) != mEnd) {
        return false;
    }
    event.tags = m[2];
    if ((event.tags & 0x80) != 0) {
        return false;  // a chained tag: never written by this layer
    }
    std::size_t at = 3;
    if (!readName(m, mEnd, at, event.name)) {
        return false;
    }
    std::size_t dAt = 0;
    const std::size_t dEnd = data.size;
    while (at < mEnd) {
        if (event.fieldCount == event.fields.size()) {
            return false;
        }
        DecodedField& field = event.fields[event.fieldCount++];
        // A name must be followed by its type byte, so a block that ends right after the name is
        // refused.
        if (!readName(m, mEnd, at, field.name) || at >= mEnd) {
            return false;
        }
        field.inType = m[at++];
        if (!knownInType(field.inType)) {
            return false;
        }
        const char* base = reinterpret_cast<const char*>(data.data);
        if (field.inType == static_cast<std::uint8_t>(InType::kUInt64)) {
            // dAt does not pass dEnd, since each branch checks before it advances, so the
            // subtraction cannot wrap.
            if (dEnd - dAt < 8) {
                return false;
            }
            // Starts at the highest byte, which is stored last: 2C 01 followed by six zeros gives
            // 0x012C = 300.
            for (int k = 7; k >= 0; --k) {
                field.number = (field.number << 8) | data.data[dAt + static_cast<std::size_t>(k)];
            }
            field.value = std::string_view(base + dAt, 8);
            dAt += 8;
        } else if (field.inType == static_cast<std::uint8_t>(InType::kAnsiString)) {
            const void* nul = dAt < dEnd ? std::memchr(data.data + dAt, 0, dEnd - dAt) : nullptr;
            if (nul == nullptr) {
                return false;
            }
            const auto length =
                static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (data.data + dAt));
            field.value = std::string_view(base + dAt, length);
            dAt += length + 1;
        } else {
            // Moves in whole units, because a single zero byte is no end: "A" is stored as 41 00.
            // `length` counts bytes, without the two of the terminator.
            std::size_t length = 0;
            while (true) {
                if (dEnd - dAt - length < 2) {
                    return false;
                }
                if (getU16(data.data + dAt + length) == 0) {
                    break;
                }
                length += 2;
            }
            field.value = std::string_view(base + dAt, length);
            dAt += length + 2;
        }
    }
    // Data left over means that the two blocks do not belong together.
    return dAt == dEnd;
}

// Returns the number of bytes written and adds no terminator. An odd last byte is ignored.
std::size_t utf8FromUtf16le(std::string_view bytes, std::span<char> out) noexcept {
    std::size_t n = 0;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        char32_t cp = getU16(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
        if (cp >= 0xD800 && cp <= 0xDBFF && at + 3 < bytes.size()) {
            const char32_t low = getU16(reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        // A joined pair is at least 0x10000 by now, so only unpaired surrogates are caught here.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = U'\uFFFD';
        }
        char encoded[4];
        std::size_t length = 0;
        if (cp < 0x80) {
            encoded[length++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            encoded[length++] = static_cast<char>(0xC0 | (cp >> 6));
            encoded[length++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            encoded[length++] = static_cast<char>(0xE0 | (cp >> 12));
            encoded[length++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            encoded[length++] = static_cast<char>(0xF0 | (cp >> 18));
            encoded[length++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        // Stops before a character that does not fit whole, so the output does not end inside a
        // sequence.
        if (out.size() - n < length) {
            break;
        }
        std::memcpy(out.data() + n, encoded, length);
        n += length;
    }
    return n;
}

}  // namespace platform::tracelogging
