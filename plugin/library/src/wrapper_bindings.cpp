// Hands the plug-in's wrapper bindings (one per processor build) to the CPU-level choice when the
// library is loaded, before the host can call StaticInit.

#include "api/cpu_level.h"
#include "watermark/wrapper_binding.h"

namespace {

const bool kWrapperBindingsRegistered = [] {
    const auto bindings = watermark::ProcessorWrapperBindings();
    api::RegisterWrapperBindings(bindings);
    return true;
}();

}  // namespace
