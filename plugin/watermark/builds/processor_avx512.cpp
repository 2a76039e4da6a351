// The processor compiled for the avx512 build (its instruction-set flags are on this file only).
#define QUIRAL_BUILD_NAMESPACE build_avx512
#define QUIRAL_BUILD_ENUM api::ProcessorBuild::kAvx512
#include "processor_build.h"
