#pragma once
// The COM calls of the wrapper binding, counted process-wide so that tests can check the balance
// of every binding path (platform/com.h does the work on each system).

#include "platform/com.h"

namespace watermark {

using ComCallCounts = platform::ComCallCounts;

// Calls since the process started.
inline ComCallCounts ComCounts() noexcept { return platform::comCallCounts(); }

} // namespace watermark
