// The processor compiled for the avx build (its instruction-set flags are on this file only).
#define QUIRAL_BUILD_NAMESPACE build_avx
#define QUIRAL_BUILD_ENUM api::ProcessorBuild::kAvx
#include "processor_build.h"
