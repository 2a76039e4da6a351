#pragma once

#include <cstdint>
#include <string>

// The product record: the names, keys and page settings that everything the manager touches is
// derived from. Built into the program as one constant; the program entry copies it, sets the
// title and hands the copy by value to the manager's start-up.

namespace tolm {

// The scale of the VU meters on the page's instance cards, in decibels on the meter scale.
struct VuInOut {
    std::string Channels;  // channel labels separated by "|"
    std::int64_t Min = 0;
    std::int64_t Max = 0;
    std::int64_t StepMinor = 0;
    std::int64_t StepMajor = 0;
    std::int64_t InValueWarnth = 0;  // input level from which the meter shows its warning colour

    friend bool operator==(const VuInOut&, const VuInOut&) = default;
};

struct ProductInfo {
    std::string RegistryKey;     // below the maker's key; the instance store and both settings stores
    std::string AppName;         // the manager's folder and window-state file; the page's product name
    std::string Title;           // empty in the constant; the entry sets it
    std::string ServiceName;     // the service whose status the manager watches
    std::string ServiceProgram;  // relative to the working folder; started with "-a" and "-r"
    std::string EventSource;     // event-log source the event viewer filters on
    std::string Version;         // shown in the page's About box
    std::int64_t PortBase = 0;   // first HTTP port the page proposes for a new instance
    tolm::VuInOut VuInOut;
    bool Castrel = false;  // the cards show the streaming plug-in's block
    bool Tresil = false;   // the cards show the watermark block

    friend bool operator==(const ProductInfo&, const ProductInfo&) = default;
};

// The constant built into the program.
inline ProductInfo builtInProductInfo() {
    return ProductInfo{
        .RegistryKey = "VELDOR.NX",
        .AppName = "VELDOR.NX TOLM",
        .Title = "",
        .ServiceName = "QUIRAL VELDOR.NX drv",
        .ServiceProgram = "./VELDOR Virtual Audio Service.exe",
        .EventSource = "VELDOR.NX.drv",
        .Version = "2.0.0",
        .PortBase = 40000,
        .VuInOut =
            {.Channels = "L|R", .Min = -36, .Max = 0, .StepMinor = 3, .StepMajor = 6, .InValueWarnth = -9},
        .Castrel = true,
        .Tresil = true};
}

}  // namespace tolm
