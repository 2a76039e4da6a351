// Audio files as the stand-in host's runner reads them (through libsndfile, by path): the input is
// written to one file of this process, which is removed at exit.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "host/wav_file.h"

namespace {

struct ScratchFile {
    ScratchFile() {
        const char* folder = std::getenv("TMPDIR");
        path = std::string(folder != nullptr ? folder : "/tmp") + "/quiral-fuzz-wav-" +
               std::to_string(::getpid()) + ".wav";
    }
    ~ScratchFile() { std::remove(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchFile scratch;
    std::FILE* file = std::fopen(scratch.path.c_str(), "wb");
    fuzz::Require(file != nullptr, "the scratch file opens");
    fuzz::Require(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
                  "the scratch file is written");
    host::WavAudio audio;
    std::string error;
    if (host::ReadWav(scratch.path, audio, &error)) {
        fuzz::Require(audio.channels > 0 && audio.samples.size() % std::size_t(audio.channels) == 0,
                      "whole frames are read");
    }
    return 0;
}
