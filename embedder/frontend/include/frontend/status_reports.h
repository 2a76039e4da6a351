#pragma once
// The helpers that report every failure twice: as the returned status and as a message to the
// listener; the conversions of engine codes and caught exceptions into status values.

#include <exception>
#include <string>
#include <utility>

#include "frontend/error_codes.h"

namespace TresilMedia {

// An exception that carries its own status and text.
class REZUVEVA_Exception : public std::exception {
  public:
    REZUVEVA_Exception(REZUVEVA_Error code, std::string text) : code_(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    REZUVEVA_Error Code() const { return code_; }

  private:
    REZUVEVA_Error code_;
    std::string text_;
};

// Send an error (type 2), warning (1) or information (0, code 0) message on the calling thread.
// Each answers its code (ReportInfo 0), or 20 without sending anything when listener is null.
REZUVEVA_Error ReportError(IEmbedderListener* listener, REZUVEVA_Error code, std::string text);
REZUVEVA_Error ReportWarning(IEmbedderListener* listener, REZUVEVA_Error code, std::string text);
REZUVEVA_Error ReportInfo(IEmbedderListener* listener, std::string text);

// Status for a (negative) engine code; sends nothing.
REZUVEVA_Error MapEngineError(int32_t engineCode);

// Text of the error sent for an exception that is not a standard one.
inline constexpr const char* kUnknownExceptionText = "Unknown exception (Internal error)";

// Call inside a catch handler: classifies the exception being handled, sends the error message
// and answers its status. defaultCode is used for AL::Exception and its kinds. Never throws
// an exception of its own making.
REZUVEVA_Error MapException(IEmbedderListener* listener, REZUVEVA_Error defaultCode);

// The library's UTF-8 test of a zero-terminated text (over-long forms and code points above
// U+10FFFF pass; encoded surrogates do not). A null text fails.
bool IsValidUtf8(const char* text);

}  // namespace TresilMedia
