// The processor compiled for the sse2 build (its instruction-set flags are on this file only).
#define QUIRAL_BUILD_NAMESPACE build_sse2
#define QUIRAL_BUILD_ENUM api::ProcessorBuild::kSse2
#include "processor_build.h"
