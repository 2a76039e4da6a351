#include "framework/json_parse.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace framework {

namespace {

// Forwards the reader's events to the document and refuses to open a container beyond the
// nesting limit, which stops the recursive reader before the stack is at risk.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(JsonDocument& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(std::int64_t i) { return doc_.Int64(i); }
    bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
        return doc_.RawNumber(str, length, copy);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return doc_.String(str, length, copy);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        return doc_.Key(str, length, copy);
    }
    bool StartObject() { return Enter() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        --depth_;
        return doc_.EndObject(count);
    }
    bool StartArray() { return Enter() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --depth_;
        return doc_.EndArray(count);
    }

private:
    bool Enter() { return ++depth_ <= kJsonMaxNesting; }

    JsonDocument& doc_;
    unsigned depth_ = 0;
};

}  // namespace

bool ParseJsonText(std::string_view text, JsonDocument& doc, JsonParseError* error) {
    bool parsed = false;
    JsonParseError failure;
    auto generator = [&](JsonDocument& target) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::GenericReader<JsonEncoding, JsonEncoding, JsonAllocator> reader;
        DepthLimitedHandler handler(target);
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
        if (result.IsError()) {
            failure = {result.Code(), result.Offset()};
        } else if (stream.Tell() != text.size()) {
            // The stream reads a zero byte as its end; the document is the whole text.
            failure = {rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell()};
        } else {
            parsed = true;
        }
        return parsed;
    };
    doc.Populate(generator);
    if (error != nullptr) *error = failure;
    return parsed;
}

}  // namespace framework
