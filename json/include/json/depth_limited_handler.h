#pragma once
// Parsing of JSON texts from outside (requests, state files, metadata, configuration files).
//
// A reader handler that hands every event on to a target (a document, or any handler of the same
// events) and stops the reader once arrays and objects nest deeper than a limit, or once a decoded
// string is not valid UTF-8. The library's reader recurses once per level, so a document from
// outside with some tens of thousands of brackets would exhaust the stack; with this handler the
// reader ends in kParseErrorTermination. The reader's own encoding check sees the raw bytes only:
// a lone low surrogate written as a \u escape (\uDC00) decodes to bytes that are no UTF-8, which
// the handler's check of every decoded string refuses.
//
// ParseOutsideText runs the reader with both checks over a stream bounded by the text's length
// (a text that ends inside a multi-byte sequence cannot make the check read past its end).
// Each caller sets its own limit.

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogate code points, nothing
// above U+10FFFF. A zero byte is a character like any other.
inline bool IsValidUtf8(const char* text, std::size_t length) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    while (p != end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int tail = 0;
        unsigned char low = 0x80;  // range of the first continuation byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            tail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            tail = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            tail = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < tail) return false;
        if (*p < low || *p > high) return false;
        for (int i = 1; i < tail; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += tail;
    }
    return true;
}

template <class Target>
class DepthLimitedHandler {
  public:
    using Ch = typename Target::Ch;

    // Borrows target for its own lifetime; at most maxDepth containers may be open at once.
    DepthLimitedHandler(Target& target, unsigned maxDepth) : target_(target), maxDepth_(maxDepth) {}

    bool Null() { return target_.Null(); }
    bool Bool(bool value) { return target_.Bool(value); }
    bool Int(int value) { return target_.Int(value); }
    bool Uint(unsigned value) { return target_.Uint(value); }
    bool Int64(std::int64_t value) { return target_.Int64(value); }
    bool Uint64(std::uint64_t value) { return target_.Uint64(value); }
    bool Double(double value) { return target_.Double(value); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return target_.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
        return Decoded(text, length) && target_.String(text, length, copy);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
        return Decoded(text, length) && target_.Key(text, length, copy);
    }
    bool StartObject() { return Enter() && target_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return target_.EndObject(members);
    }
    bool StartArray() { return Enter() && target_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return target_.EndArray(elements);
    }

    // True once the limit stopped the reader (which then reports kParseErrorTermination).
    bool TooDeep() const noexcept { return tooDeep_; }
    // True once a decoded string that is no UTF-8 stopped the reader (kParseErrorTermination).
    bool BadText() const noexcept { return badText_; }

  private:
    bool Enter() {
        if (++depth_ > maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool Decoded(const Ch* text, rapidjson::SizeType length) {
        if (IsValidUtf8(text, length)) return true;
        badText_ = true;
        return false;
    }

    Target& target_;
    const unsigned maxDepth_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
    bool badText_ = false;
};

// How ParseOutsideText ended.
struct OutsideParse {
    rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;  // the reader's, or as below
    std::size_t offset = 0;                                       // byte offset of the error in the text
    bool tooDeep = false;  // nesting beyond the limit (code kParseErrorTermination)

    bool Ok() const noexcept { return code == rapidjson::kParseErrorNone; }
};

// Parses the whole of `text` into `document` (a rapidjson document: the parse goes through its
// Populate, so on failure it keeps its previous value) with encoding validation and `maxDepth`.
// A decoded string that is no UTF-8 is reported as kParseErrorStringInvalidEncoding; a zero byte
// inside the text, which the stream reads as its end, as kParseErrorDocumentRootNotSingular.
// `extraFlags` are added to the reader's flags (the defaults, strict, plus encoding validation).
template <unsigned extraFlags = 0, class Document>
OutsideParse ParseOutsideText(std::string_view text, Document& document, unsigned maxDepth) {
    using Encoding = typename Document::EncodingType;
    using Allocator = typename Document::AllocatorType;
    OutsideParse outcome;
    auto generator = [&](Document& target) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::GenericReader<Encoding, Encoding, Allocator> reader;
        DepthLimitedHandler<Document> handler(target, maxDepth);
        const rapidjson::ParseResult result =
            reader.template Parse<rapidjson::kParseValidateEncodingFlag | extraFlags>(stream, handler);
        if (result.IsError()) {
            outcome.code = handler.BadText() ? rapidjson::kParseErrorStringInvalidEncoding : result.Code();
            outcome.offset = result.Offset();
            outcome.tooDeep = handler.TooDeep();
        } else if (stream.Tell() != text.size()) {
            outcome.code = rapidjson::kParseErrorDocumentRootNotSingular;
            outcome.offset = stream.Tell();
        }
        return outcome.Ok();
    };
    document.Populate(generator);
    return outcome;
}

}  // namespace json
