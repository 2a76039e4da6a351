/*
 * Supplies the default behaviour of a preset provider: reading and writing are refused with an
 * error, and the latest error is kept as a code with a message. Derived classes override the
 * stream methods and record their own failures through the same two setters.
 */
#include "api/preset_provider.h"

#include <cstring>

namespace api {

bool CPreset_Provider::IsReadOnly() const {
    return readOnly_;
}

std::unique_ptr<std::istream> CPreset_Provider::Read(const std::filesystem::path&, std::ios_base::openmode) {
    SetError(2);
    return nullptr;
}

std::unique_ptr<std::ostream> CPreset_Provider::Write(const std::filesystem::path&, std::ios_base::openmode) {
    SetError(2);
    return nullptr;
}

// The stored message is used for the JSON codes alone; codes outside the cases are put through
// strerror as system errors.
std::string CPreset_Provider::GetErrorText() const {
    switch (error_) {
        case kPresetErrorJsonSyntax:
        case kPresetErrorJsonStopped:
        case kPresetErrorJsonOther:
            return errorMessage_.empty() ? std::string("JSON Parsing error") : errorMessage_;
        case kPresetErrorEmpty:
            return "File is empty";
        default:
            return std::strerror(error_);
    }
}

bool CPreset_Provider::SetError(int system_error) {
    // Zero means success and leaves an earlier error in place.
    if (system_error == 0) return true;
    SetErrorInfo(system_error, std::strerror(system_error));
    return false;
}

void CPreset_Provider::SetErrorInfo(int code, std::string message) {
    error_ = code;
    errorMessage_ = std::move(message);
}

}  // namespace api
