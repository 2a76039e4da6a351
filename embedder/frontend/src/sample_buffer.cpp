#include "frontend/sample_buffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace AudioWM {

AWM_SampleBufferAlloc::AWM_SampleBufferAlloc(int32_t type, int32_t frames, int32_t channels)
    : frames_(frames), channels_(channels) {
    switch (type) {
        case 0:
            bytesPerSample_ = 2;
            break;
        case 1:
        case 2:
            bytesPerSample_ = 4;
            break;
        default:
            throw std::runtime_error("Invalid stream type used");
    }
    if (frames < 0 || channels < 0) throw std::bad_alloc();
    // Both factors below 2^31 and a width of 4 cannot overflow 64 bits.
    const uint64_t bytes = uint64_t(frames) * uint64_t(channels) * uint64_t(bytesPerSample_);
    if (bytes > SIZE_MAX) throw std::bad_alloc();
    capacityBytes_ = std::size_t(bytes);
    // malloc(0) may answer null; keep a valid pointer for empty buffers.
    data_ = std::malloc(capacityBytes_ == 0 ? 1 : capacityBytes_);
    if (data_ == nullptr) throw std::bad_alloc();
}

AWM_SampleBufferAlloc::~AWM_SampleBufferAlloc() {
    std::free(data_);
}

}  // namespace AudioWM
