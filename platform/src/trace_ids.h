#pragma once

#include "platform/trace.h"

namespace platform::detail {

// Our own activity-id generator: unique within the process, never all zero. [any-thread]
ActivityId generateActivityId() noexcept;

}  // namespace platform::detail
