/*
 * Computes how full the output ring is, opens a child trace activity and finds the path of the
 * module holding this code.
 */
#include "watermark/processor_shared.h"

#include "platform/dynlib.h"
#include "platform/utf8_path.h"

namespace watermark {

std::uint32_t OutputRingFill(std::uint32_t readIndex, std::uint32_t writeIndex) noexcept {
    // A write index below the read index has wrapped once: with a range of 100, read 90 and write
    // 10 give 10 + 100 - 90 = 20. Equal indices give 0.
    return writeIndex >= readIndex ? writeIndex - readIndex : writeIndex + kOutputRingIndexRange - readIndex;
}

std::uint32_t OutputRingFill(const std::atomic<std::uint32_t>& readIndex,
                             const std::atomic<std::uint32_t>& writeIndex) noexcept {
    const std::uint32_t r = readIndex.load(std::memory_order_acquire);
    const std::uint32_t w = writeIndex.load(std::memory_order_acquire);
    return OutputRingFill(r, w);
}

void BeginChildActivity(framework::CTraceActivity& activity) {
    activity.PushAndCreate();
}

std::filesystem::path GetOwnModulePath() {
    const auto path = platform::modulePathOf(reinterpret_cast<const void*>(&GetOwnModulePath));
    return path ? platform::pathFromUtf8(*path) : std::filesystem::path();
}

}  // namespace watermark
