#include "winregistry/error.h"

#include "platform/error_text.h"

namespace winregistry {

namespace {

// The system's text of an error, as one line: the message without its line break, else the number.
std::string systemText(std::uint32_t code) {
    std::string text = platform::systemErrorMessage(code).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace

std::string UnmarshalTypeError::text() const {
    const std::string into =
        Struct.empty() && Field.empty() ? "value" : "record field " + Struct + "." + Field;
    return "reg: cannot unmarshal " + Value + " into " + into + " of type " + Type;
}

Error Error::system(std::uint32_t code) {
    Error error;
    error.code_ = code;
    error.text_ = systemText(code);
    return error;
}

Error::Error(std::string message) : text_(std::move(message)) {}

Error::Error(UnmarshalTypeError typeError) : text_(typeError.text()), detail_(std::move(typeError)) {}

}  // namespace winregistry
