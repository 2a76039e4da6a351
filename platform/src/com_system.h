#pragma once
// The system's own COM calls behind platform/com.h, whose counting is shared.

namespace platform::detail {

// True when the calling thread holds one more initialisation to give back.
bool systemComInitialize() noexcept;
void systemComUninitialize() noexcept;

}  // namespace platform::detail
