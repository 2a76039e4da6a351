#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace winregistry {

// A value of the registry that could not be read into a record's field.
struct UnmarshalTypeError {
    std::string
        Value;         // what failed to read: "bool", "int", "uint", "float", "string", "slice", "map", a key
    std::string Type;  // the field's type
    std::string Struct;  // the record's type
    std::string Field;   // the field

    // "reg: cannot unmarshal <Value> into record field <Struct>.<Field> of type <Type>", or with
    // neither record nor field "reg: cannot unmarshal <Value> into value of type <Type>".
    std::string text() const;
};

// Why a load, a save or a deletion stopped: an operating-system error (its Win32 number and text),
// a type error of a load, or one of the marshaller's own texts. [any-thread] Plain value.
class Error {
  public:
    // The Win32 error `code` (not 0), with the system's text where this module knows it.
    static Error system(std::uint32_t code);
    explicit Error(std::string message);
    Error(UnmarshalTypeError typeError);

    // The Win32 number of an operating-system error, else 0.
    std::uint32_t code() const noexcept { return code_; }
    // The type error of a load, else null.
    const UnmarshalTypeError* typeError() const noexcept { return std::get_if<UnmarshalTypeError>(&detail_); }
    const std::string& text() const noexcept { return text_; }

  private:
    Error() = default;

    std::uint32_t code_ = 0;
    std::string text_;
    std::variant<std::monostate, UnmarshalTypeError> detail_;
};

// The result of every operation of this module: nothing on success.
using Status = std::optional<Error>;

// The marshaller's own error texts.
inline constexpr const char* needPointerError = "need a pointer";
inline constexpr const char* notStructError = "interface is not a struct";
inline constexpr const char* invalidStringError = "invalid string value";

}  // namespace winregistry
