#pragma once
// The whole system on a fresh root, as an operator meets it: the service program installs the
// driver package and the service under the service-control stand-in; the manager shows its page in
// headless Chromium, where an instance is added with a name and a port; its device plays a WAV
// file at real-time pace while watermarking is switched on through the manager's proxy to the
// instance's WebSocket; the page's card is photographed, the device's sink kept, the instance
// removed through the page, and everything stopped in order; then our detector reads the sink.
// Linux only: the stand-in driver's and the controller's daemons, and the browser, run here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/embed_check.h"

namespace systemroad {

// The programs the road runs, by path.
struct Programs {
    std::filesystem::path service;        // "VELDOR Virtual Audio Service"
    std::filesystem::path manager;        // tolm
    std::filesystem::path controller;     // the service-control stand-in's daemon
    std::filesystem::path driverPackage;  // VirtualAudioVeldor.inf
    std::filesystem::path embedDemo;      // writes the embedder's configuration
    std::filesystem::path node;           // Node.js, for the page driver; empty when not installed
    std::filesystem::path pageDriver;     // manager_page.mjs, with playwright-core beside the page
};

// The programs of this build (node as found on PATH when the build was configured).
Programs BuiltPrograms();

struct Options {
    // Gets manager.png, sink.wav (the copy of the device's sink) and, without an input, the input
    // made; the run's temporary folder goes below it and is removed at the end.
    std::filesystem::path outputFolder;
    std::filesystem::path input;  // a 48 kHz stereo WAV; empty: the music-like signal
    double seconds = 20.0;        // of the music-like signal
    std::string instanceName = "Studio";
    Programs programs;
    // Set by a signal: the run ends as after a failed step, everything it started stopped in order.
    const std::atomic<bool>* interrupted = nullptr;
};

// What the sink shows about the audio that went through the instance.
struct SinkReading {
    bool sourceFound = false;      // the input's first frames came out of the device
    std::size_t sourceStart = 0;   // the sink frame where they did
    std::size_t unchanged = 0;     // frames of the input that came out unchanged before the marking
    std::size_t blocks = 0;        // 64-frame blocks of the input from the first changed one on
    std::size_t markedBlocks = 0;  // ... within the marking's noise of the input, the plug-in's delay late
    std::size_t passedBlocks = 0;  // ... passed through unchanged (the embedder behind real time)
    double snrDb = 0.0;            // of the marked blocks against the input
    tools::Detection detection;    // our detector over the sink from the input's first frame on
};

struct Outcome {
    std::string skipped;  // why the road cannot run here (no browser, no page libraries)
    std::string failure;  // the first step that failed; empty when every step ran
    std::string instanceId;
    bool serviceStarted = false;    // the event log's start line
    bool instanceStopLine = false;  // the service's line for the instance's stop, at its removal
    bool serviceStopped = false;    // the controller reports the service stopped after "-K"
    bool cardLive = false;          // live meters and the marked channel on the card
    bool cardInScreenshot = false;
    std::string cardChannel;
    bool screenshotWritten = false;
    bool keyGone = false;     // after the removal through the page
    bool folderGone = false;  // the instance's storage folder
    bool cardGone = false;
    std::vector<std::string> eventLog;  // the service's event-log lines, "TYPE text"
    SinkReading sink;
};

// Runs every step, printing each with the lines an operator would look at; stops at the first
// failure but always ends what it started and removes the temporary folder. Changes this
// process's environment while it runs (the settings the programs inherit) and restores it.
Outcome RunRoad(const Options& options, std::ostream& out);

// The sink's audio against the input that the device played from `sourceStart` on; the marked
// audio lags the unchanged by the plug-in's delay. Samples are two channels, full scale 2^31.
SinkReading ReadSink(const std::vector<std::int32_t>& sink, const std::vector<std::int32_t>& input,
                     std::int32_t layerConfiguration, std::int32_t key);

}  // namespace systemroad
