/*
 * Delivers errors, warnings and information to the embedder's listener and translates engine codes
 * and exceptions into the library's own error codes. The three report functions go through Send,
 * which hands the code back so that a caller can report and return in one statement. MapException
 * turns the exception being handled into a code and text and reports it the same way. IsValidUtf8
 * stands apart and checks the byte structure of a text.
 */
#include "frontend/status_reports.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "frontend/al_exception.h"
#include "frontend/engine_codes.h"

namespace TresilMedia {

namespace {

// Without a listener the original code is lost and REZUVEVA_NoListener is returned instead. The
// message only points into text, so a listener that needs the text after OnMessage returns must
// copy it.
REZUVEVA_Error Send(IEmbedderListener* listener, int32_t type, REZUVEVA_Error code, const std::string& text) {
    if (listener == nullptr) return REZUVEVA_NoListener;
    const EmbedderMessage message{type, int32_t(code), text.c_str()};
    listener->OnMessage(&message);
    return code;
}

}  // namespace

REZUVEVA_Error ReportError(IEmbedderListener* listener, REZUVEVA_Error code, std::string text) {
    return Send(listener, kMessageError, code, text);
}

REZUVEVA_Error ReportWarning(IEmbedderListener* listener, REZUVEVA_Error code, std::string text) {
    return Send(listener, kMessageWarning, code, text);
}

REZUVEVA_Error ReportInfo(IEmbedderListener* listener, std::string text) {
    return Send(listener, kMessageInfo, REZUVEVA_OK, text);
}

// Several engine codes share one result, so the mapping cannot be reversed. Listed internal
// conditions become REZUVEVA_InternalError, while a code not listed here becomes
// REZUVEVA_EngineFailure.
REZUVEVA_Error MapEngineError(int32_t engineCode) {
    switch (engineCode) {
        case tresilmedia::kEngineOk:
            return REZUVEVA_OK;
        case tresilmedia::kEngineNullPointer:
            return REZUVEVA_NullPointer;
        case tresilmedia::kEngineInvalidBufferSize:
            return REZUVEVA_InvalidBufferSize;
        case tresilmedia::kEngineBitsNotSupported:
            return REZUVEVA_InvalidBitsPerSample;
        case tresilmedia::kEngineInvalidChannels:
            return REZUVEVA_InvalidChannelCount;
        case tresilmedia::kEngineInvalidPayloadSize:
            return REZUVEVA_InvalidPayload;
        case tresilmedia::kEngineInvalidId:
            return REZUVEVA_IdentifierTooLarge;
        case tresilmedia::kEngineInvalidTimecode:
            return REZUVEVA_TimecodeTooLarge;
        case tresilmedia::kEngineInvalidQuality:
        case tresilmedia::kEngineInvalidPilotToneStrength:
            return REZUVEVA_InvalidWatermarkSettings;
        case tresilmedia::kEngineWorkerThreadSetting:
            return REZUVEVA_InvalidThreadPriority;
        case tresilmedia::kEngineRecordFileFailed:
            return REZUVEVA_RecordFileFailed;
        case tresilmedia::kEngineInternalError:
        case tresilmedia::kEngineNotCreated:
        case tresilmedia::kEngineListenerNotSet:
        case tresilmedia::kEngineEmptyBuffer:
        case tresilmedia::kEngineSampleRateNotSupported:
        case tresilmedia::kEngineKeyNotSet:
        case tresilmedia::kEngineInvalidParameters:
        case tresilmedia::kEngineNoAudioParameters:
        case tresilmedia::kEngineSetParametersFailed:
        case tresilmedia::kEngineSetupFailed:
        case tresilmedia::kEngineWorkerCall:
        case tresilmedia::kEngineWorkerSetup:
        case tresilmedia::kEngineWorkerReport3:
        case tresilmedia::kEngineNotStarted:
            return REZUVEVA_InternalError;
        default:
            return REZUVEVA_EngineFailure;
    }
}

// Call this from inside a catch block. Elsewhere there is no current exception, nothing is
// rethrown, and the internal error with the unknown-exception text is reported.
REZUVEVA_Error MapException(IEmbedderListener* listener, REZUVEVA_Error defaultCode) {
    REZUVEVA_Error code = REZUVEVA_InternalError;
    std::string text = kUnknownExceptionText;
    // Classification must not let anything escape: building the texts can itself run out of memory.
    try {
        try {
            const std::exception_ptr current = std::current_exception();
            if (current) std::rethrow_exception(current);
        } catch (const REZUVEVA_Exception& e) {
            // The code is set before the text is copied, so it is already right if the copy
            // throws.
            code = e.Code();
            text = e.what();
        } catch (const AL::Exception& e) {
            // Only this exception type takes the caller's default code.
            code = defaultCode;
            text = e.what();
        } catch (const std::bad_cast&) {
            // This type and std::bad_alloc derive from std::exception, so their handlers must
            // stand before the general one.
            code = REZUVEVA_WrongObject;
            text = "Invalid Object used (Internal error)";
        } catch (const std::bad_alloc&) {
            code = REZUVEVA_OutOfMemory;
            text = "Unable to allocate memory";
        } catch (const std::exception& e) {
            code = REZUVEVA_InternalError;
            text = e.what();
        } catch (...) {
            code = REZUVEVA_InternalError;
            text = kUnknownExceptionText;
        }
    } catch (...) {
        // Gives the same result as ReportError would, but sends no message, since building the
        // text has failed.
        return listener != nullptr ? code : REZUVEVA_NoListener;
    }
    return ReportError(listener, code, std::move(text));
}

bool IsValidUtf8(const char* text) {
    // Null is refused, while an empty string skips the loop and is valid.
    if (text == nullptr) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = std::strlen(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        std::size_t continuation;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            // This test must come before the general three-byte branch, which would accept the
            // lead byte 0xED. ED A0 80 is refused here; ED 9F BF goes on, because 9F & A0 is 80.
            continuation = 1;
        } else if (lead == 0xED && i + 1 < length && (bytes[i + 1] & 0xA0) == 0xA0) {
            return false;  // encoded surrogate
        } else if ((lead & 0xF0) == 0xE0) {
            continuation = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            continuation = 3;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= continuation; ++k) {
            // A sequence cut off by the end of the text fails on the index test before a byte past
            // the end is read.
            if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += continuation + 1;
    }
    return true;
}

}  // namespace TresilMedia
