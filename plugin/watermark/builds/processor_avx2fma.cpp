// The processor compiled for the avx2fma build (its instruction-set flags are on this file only).
#define QUIRAL_BUILD_NAMESPACE build_avx2fma
#define QUIRAL_BUILD_ENUM api::ProcessorBuild::kAvx2Fma
#include "processor_build.h"
