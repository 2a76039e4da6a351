#include "dsp/build_version.h"

#include <string>

const char* GetProductVersion() {
    return "9.0.0";
}

const char* GetBuildRevision() {
    return "45695058";
}

const char* GetBuildString() {
    // Built once (thread-safe static) so callers on several embedders never
    // see a buffer being rewritten under them; at most 255 characters.
    static const std::string text = [] {
        std::string t = std::string(GetProductVersion()) + "." + GetBuildRevision() +
                        " - Build: " + "Mar 22 2024" + " " + "17:41:23";
        if (t.size() > 255) t.resize(255);
        return t;
    }();
    return text.c_str();
}
