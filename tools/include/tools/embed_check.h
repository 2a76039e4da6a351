#pragma once
// What the demo and the end-to-end test share: a music-like test signal, one run of PCM through
// the embedder library loaded by path exactly as a caller uses it, our own detector over the
// result, and the signal-to-noise ratio of the marking.

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Tones with slowly moving levels over shaped noise, interleaved 16-bit at 48 kHz (fixed seed).
std::vector<int16_t> MusicLike(double seconds, int32_t channels, uint32_t seed);

struct LibraryRun {
    int32_t status = 0;         // 0, or the first failing call's status
    std::string failure;        // which call failed
    std::vector<int16_t> output;  // the listener's audio, in arrival order
    std::vector<std::string> messages;  // every listener message as "type code text"
};

// Creates an embedder from configFolder (holding "embedder.json"), selects channel, initializes
// for 16-bit PCM of the given channel count, feeds pcm in buffers of framesPerBuffer frames,
// finalizes and destroys it.
LibraryRun EmbedThroughLibrary(const std::string& libraryPath, const std::string& configFolder,
                               const std::string& channel, const std::vector<int16_t>& pcm, int32_t channels,
                               int32_t framesPerBuffer);

struct Detection {
    bool found = false;
    double readySeconds = -1.0;  // the detector has seen enough audio to judge
    double foundSeconds = -1.0;  // the detector locked onto our marks
};

// Runs a detecting core of the layer configuration (10, 13 or 18) with the key over pcm.
Detection FindMarks(int32_t layerConfiguration, int32_t key, const std::vector<int16_t>& pcm, int32_t channels);

// 10 log10(signal power / power of the difference), over the common length.
double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& marked);

}  // namespace tools
