#pragma once
// The processing library stand-in as the tests see it beside the binding: its files, its
// test-control functions (settings and call journal of one loaded copy), and loading it through
// the binding.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "procloader/procloader.h"
#include "veldor/veldor_standin_control.h"

namespace procloader::testing {

// The stand-in's file without its extension, and a variant's ("without_NewBus").
inline std::string StandinStem() {
    return VELDOR_LIBRARY_STEM;
}
inline std::string VariantStem(const std::string& variant) {
    return std::string(VELDOR_VARIANTS_DIR) + "/" + variant + "/quiral.veldor.nx";
}

inline Config StandinConfig(const std::string& stem = StandinStem()) {
    return Config{"Veldor.NX", stem, "veldor_", "veldor"};
}

// The test-control functions of the copy loaded from a path (the binding's copy: a library loads
// once per process).
struct Control {
    PFN_VeldorStandin_Set Set = nullptr;
    PFN_VeldorStandin_Journal Journal = nullptr;
    PFN_VeldorStandin_ClearJournal ClearJournal = nullptr;
    PFN_VeldorStandin_SendLogs SendLogs = nullptr;

    explicit Control(const std::string& path) {
        const platform::LoadResult loaded = platform::loadLibraryAt(path);
        EXPECT_TRUE(loaded) << loaded.error;
        if (!loaded) return;
        Set = loaded.library.function<int32_t(const char*, const char*)>("VeldorStandin_Set");
        Journal = loaded.library.function<uint32_t(char*, uint32_t)>("VeldorStandin_Journal");
        ClearJournal = loaded.library.function<void()>("VeldorStandin_ClearJournal");
        SendLogs =
            loaded.library.function<void(const int32_t*, uint32_t, const char*)>("VeldorStandin_SendLogs");
    }

    std::string JournalText() const {
        const std::uint32_t n = Journal(nullptr, 0);
        std::string text(n + 1, '\0');
        Journal(text.data(), n + 1);
        text.resize(n);
        return text;
    }
    // The journal's lines of these functions, in order.
    std::vector<std::string> Lines(std::initializer_list<std::string> functions) const {
        std::vector<std::string> lines;
        std::istringstream in(JournalText());
        for (std::string line; std::getline(in, line);)
            for (const std::string& f : functions)
                if (line.rfind(f + " ", 0) == 0) lines.push_back(line);
        return lines;
    }
};

// A loaded stand-in (or variant) with its control functions.
struct Loaded {
    std::shared_ptr<Process> process;
    std::unique_ptr<Control> control;
};

inline Loaded LoadStandin(const std::string& stem = StandinStem()) {
    Loaded loaded;
    Result<std::shared_ptr<Process>> result = Load(StandinConfig(stem));
    EXPECT_TRUE(result) << result.error().text();
    if (!result) return loaded;
    loaded.process = result.take();
    loaded.control = std::make_unique<Control>(loaded.process->GetLibraryPath());
    return loaded;
}

// The journal's form of a handle.
inline std::string HandleText(const void* handle) {
    std::ostringstream out;
    out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(handle);
    return out.str();
}

}  // namespace procloader::testing
