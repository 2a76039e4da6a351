#pragma once
// A reader handler that hands every event on to a target (a document, or any handler of the same
// events) and stops the reader once arrays and objects nest deeper than a limit. The library's
// reader recurses once per level, so a document from outside with some tens of thousands of
// brackets would exhaust the stack; with this handler the reader ends in kParseErrorTermination.
// Each caller sets its own limit.

#include <rapidjson/rapidjson.h>

#include <cstdint>

namespace json {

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
        return target_.String(text, length, copy);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) { return target_.Key(text, length, copy); }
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

private:
    bool Enter() {
        if (++depth_ > maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    Target& target_;
    const unsigned maxDepth_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace json
