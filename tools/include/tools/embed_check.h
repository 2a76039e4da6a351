#pragma once
// What the demo and the end-to-end test share: a music-like test signal, one run of PCM through
// the embedder library loaded by path exactly as a caller uses it, our own detector over the
// result, and the signal-to-noise ratio of the marking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Tones with slowly moving levels over shaped noise, interleaved 16-bit at 48 kHz (fixed seed).
std::vector<int16_t> MusicLike(double seconds, int32_t channels, uint32_t seed);

struct LibraryRun {
    int32_t status = 0;                 // 0, or the first failing call's status
    std::string failure;                // which call failed
    std::vector<int16_t> output;        // the listener's audio, in arrival order
    std::vector<std::string> messages;  // every listener message as "type code text"
};

// The same at 24 bits: samples in 4-byte containers, left-aligned (full scale 2^31).
struct LibraryRun24 {
    int32_t status = 0;
    std::string failure;
    std::vector<int32_t> output;
    std::vector<std::string> messages;
};

// Creates an embedder from configFolder (holding "embedder.json"), selects channel, initializes
// for 16-bit PCM of the given channel count, feeds pcm in buffers of framesPerBuffer frames,
// finalizes and destroys it.
LibraryRun EmbedThroughLibrary(const std::string& libraryPath, const std::string& configFolder,
                               const std::string& channel, const std::vector<int16_t>& pcm, int32_t channels,
                               int32_t framesPerBuffer);
// The same for 24-bit PCM in 4-byte containers.
LibraryRun24 EmbedThroughLibrary24(const std::string& libraryPath, const std::string& configFolder,
                                   const std::string& channel, const std::vector<int32_t>& pcm,
                                   int32_t channels, int32_t framesPerBuffer);

// A lock of the detector counts as a found mark once it held this long without a break (a single
// locked block is no evidence: degraded foreign marks lock for moments).
inline constexpr double kMinLockedSeconds = 1.0;

struct Detection {
    bool found = false;          // locked for kMinLockedSeconds, or up to the end of a shorter file
    double readySeconds = -1.0;  // the detector has seen enough audio to judge
    double foundSeconds = -1.0;  // where the lock that counted began
    double lockedShare = 0.0;    // the share of the file's blocks in which the detector was locked
};

// Runs a detecting core of the layer configuration (10, 13 or 18) with the key over the whole
// of pcm (16-bit, or 32-bit containers with full scale 2^31).
Detection FindMarks(int32_t layerConfiguration, int32_t key, const std::vector<int16_t>& pcm,
                    int32_t channels);
Detection FindMarks(int32_t layerConfiguration, int32_t key, const std::vector<int32_t>& pcm,
                    int32_t channels);

// The verdict over the detector's lock state per block of 512 frames at 48 kHz, and the first
// block (or -1) after which it was ready to judge.
Detection JudgeLocks(const std::vector<bool>& locked, std::ptrdiff_t firstReadyBlock);

// 10 log10(signal power / power of the difference), over the common length.
double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& marked);
double SnrDb(const std::vector<int32_t>& original, const std::vector<int32_t>& marked);

}  // namespace tools
