#include "platform/file_size_limit.h"

namespace platform {

// Windows limits no file's size per process: the object stays inactive.
ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t) noexcept {}

ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;

}  // namespace platform
