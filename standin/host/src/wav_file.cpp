/*
 * Reads and writes whole audio files through libsndfile, as interleaved float samples. ReadWav
 * stores the file's format code in the WavAudio, and WriteWav uses it again, so audio read,
 * processed and written keeps its sample format. Both return false on failure and fill the error
 * text if the caller wants one.
 */
#include "host/wav_file.h"

#include <sndfile.h>

namespace host {

bool ReadWav(const std::string& path, WavAudio& audio, std::string* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // No handle exists after a failed open; a null argument asks libsndfile for the error of
        // that open.
        if (error != nullptr) *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    audio.channels = info.channels;
    audio.sampleRate = info.samplerate;
    audio.format = info.format;
    audio.samples.assign(std::size_t(info.frames) * std::size_t(info.channels), 0.0f);
    const sf_count_t read = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    // A file can hold less than its header promises: 900 of 1000 stereo frames read leave 1800
    // samples, not 2000 with silence at the end.
    audio.samples.resize(std::size_t(read) * std::size_t(info.channels));
    return true;
}

bool WriteWav(const std::string& path, const WavAudio& audio, std::string* error) {
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.sampleRate;
    // Audio that did not come from a file has format 0 and is written as 16-bit PCM.
    info.format = audio.format != 0 ? audio.format : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        if (error != nullptr) *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Integer formats clip instead of wrapping at full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Only whole frames count: 7 samples in 2 channels make 3 frames, and the last sample is left
    // out.
    const auto frames = sf_count_t(audio.samples.size() / std::size_t(audio.channels));
    const bool ok = sf_writef_float(file, audio.samples.data(), frames) == frames;
    // The error text belongs to the open handle, so it is fetched before the close.
    if (!ok && error != nullptr) *error = path + ": " + sf_strerror(file);
    sf_close(file);
    return ok;
}

}  // namespace host
