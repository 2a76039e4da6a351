// The library's plain exports: each forwards to its twin in the namespace.
#include "frontend/embedder_interface.h"

extern "C" {

// C linkage keeps the exported name unmangled. Arguments and status pass through unchecked, with
// result ahead of third.
TresilMedia::REZUVEVA_Error TresilMedia_CreateDornLiveAudioEmbedder(
    const char* configurationFolder, const char* configurationSource,
    TresilMedia::IEmbedderListener* listener, TresilMedia::IDornLiveAudioEmbedder** result,
    const char* third) {
    return TresilMedia::CreateDornLiveAudioEmbedder(configurationFolder, configurationSource, listener,
                                                    result, third);
}

TresilMedia::REZUVEVA_Error TresilMedia_DestroyDornLiveAudioEmbedder(
    TresilMedia::IDornLiveAudioEmbedder** embedder) {
    // The next line dereferences embedder, so a null address must be answered here; a null object
    // stored at that address is still passed on.
    if (embedder == nullptr) return TresilMedia::REZUVEVA_WrongObject;
    return TresilMedia::DestroyDornLiveAudioEmbedder(*embedder);
}

const char* TresilMedia_GetVersion() {
    return TresilMedia::GetVersion();
}

}  // extern "C"
