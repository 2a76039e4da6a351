// The processor compiled for the sse42 build (its instruction-set flags are on this file only).
#define QUIRAL_BUILD_NAMESPACE build_sse42
#define QUIRAL_BUILD_ENUM api::ProcessorBuild::kSse42
#include "processor_build.h"
