#include "winregistry/error.h"

#include <string_view>

namespace winregistry
{

namespace
{

// The system's texts of the errors the registry layer answers.
std::string systemText(std::uint32_t code)
{
    struct Known
    {
        std::uint32_t code;
        std::string_view text;
    };
    static constexpr Known known[] = {
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {87, "The parameter is incorrect."},
        {259, "No more data is available."},
        {1009, "The configuration registry database is corrupt."},
        {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, "
               "or write out, or flush, one of the files that contain the system's image of the registry."},
        {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {1629, "The data is of the wrong type."},
        {1630, "Data of this type is not supported."},
    };
    for (const auto& entry : known)
        if (entry.code == code)
            return std::string(entry.text);
    return "Windows error " + std::to_string(code);
}

}  // namespace

std::string UnmarshalTypeError::text() const
{
    const std::string into = Struct.empty() && Field.empty() ? "value" : "record field " + Struct + "." + Field;
    return "reg: cannot unmarshal " + Value + " into " + into + " of type " + Type;
}

Error Error::system(std::uint32_t code)
{
    Error error;
    error.code_ = code;
    error.text_ = systemText(code);
    return error;
}

Error::Error(std::string message) : text_(std::move(message)) {}

Error::Error(UnmarshalTypeError typeError) : text_(typeError.text()), detail_(std::move(typeError)) {}

}  // namespace winregistry
