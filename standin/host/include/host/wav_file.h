#pragma once
// WAV files for the stand-in host's runs: read as interleaved floats, written back in the sample
// format the input had (libsndfile does the conversion and clipping).

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct WavAudio {
    std::vector<float> samples;  // interleaved, full scale +-1
    std::int32_t channels = 0;
    std::int32_t sampleRate = 0;
    std::int32_t format = 0;  // libsndfile's format word of the file read; 0: 16-bit PCM WAV when written
};

// False with the reason in *error when the file cannot be read.
bool ReadWav(const std::string& path, WavAudio& audio, std::string* error);
bool WriteWav(const std::string& path, const WavAudio& audio, std::string* error);

}  // namespace host
