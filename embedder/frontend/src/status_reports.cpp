#include "frontend/status_reports.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "frontend/al_exception.h"

namespace TresilMedia {

namespace {

REZUVEVA_Error Send(IEmbedderListener* listener, int32_t type, REZUVEVA_Error code, const std::string& text) {
    if (listener == nullptr)
        return REZUVEVA_NoListener;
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

REZUVEVA_Error MapEngineError(int32_t engineCode) {
    switch (engineCode) {
    case 0: return REZUVEVA_OK;
    case -96: return REZUVEVA_NullPointer;
    case -94: return REZUVEVA_InvalidBufferSize;
    case -92: return REZUVEVA_InvalidBitsPerSample;
    case -91: return REZUVEVA_InvalidChannelCount;
    case -89: return REZUVEVA_InvalidPayload;
    case -88: return REZUVEVA_IdentifierTooLarge;
    case -87: return REZUVEVA_TimecodeTooLarge;
    case -80:
    case -79: return REZUVEVA_InvalidWatermarkSettings;
    case -73: return REZUVEVA_InvalidThreadPriority;
    case -69: return REZUVEVA_RecordFileFailed;
    case -99:
    case -98:
    case -97:
    case -95:
    case -93:
    case -85:
    case -83:
    case -82:
    case -81:
    case -78:
    case -77:
    case -76:
    case -75:
    case -71: return REZUVEVA_InternalError;
    default: return REZUVEVA_EngineFailure;
    }
}

REZUVEVA_Error MapException(IEmbedderListener* listener, REZUVEVA_Error defaultCode) {
    REZUVEVA_Error code = REZUVEVA_InternalError;
    std::string text = kUnknownExceptionText;
    // Classification must not let anything escape: building the texts can itself run out of memory.
    try {
        try {
            const std::exception_ptr current = std::current_exception();
            if (current)
                std::rethrow_exception(current);
        } catch (const REZUVEVA_Exception& e) {
            code = e.Code();
            text = e.what();
        } catch (const AL::Exception& e) {
            code = defaultCode;
            text = e.what();
        } catch (const std::bad_cast&) {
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
        return listener != nullptr ? code : REZUVEVA_NoListener;
    }
    return ReportError(listener, code, std::move(text));
}

bool IsValidUtf8(const char* text) {
    if (text == nullptr)
        return false;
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
            if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += continuation + 1;
    }
    return true;
}

}  // namespace TresilMedia
