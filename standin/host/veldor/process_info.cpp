// QUIRAL_GetProcessInfo. The build compiles this file once per record variant:
// VELDOR_PROCESS_INFO 0 the right prefix, 1 a prefix the exports lack, 2 a null record,
// 3 a null prefix pointer.
#include "platform/library_export.h"
#include "veldor/veldor_abi.h"

#include <type_traits>

#ifndef VELDOR_PROCESS_INFO
#define VELDOR_PROCESS_INFO 0
#endif

namespace {

#if VELDOR_PROCESS_INFO == 1
constexpr const char* kPrefix = "absent_";
#elif VELDOR_PROCESS_INFO == 3
constexpr const char* kPrefix = nullptr;
#else
constexpr const char* kPrefix = "veldor_";
#endif

const QuiralProcessInfo kInfo = {sizeof(QuiralProcessInfo), 1, "quiral.veldor.nx", kPrefix, "1.0.0-standin"};

}  // namespace

PLATFORM_C_EXPORT const QuiralProcessInfo* QUIRAL_GetProcessInfo(void) {
#if VELDOR_PROCESS_INFO == 2
    return nullptr;
#else
    return &kInfo;
#endif
}

static_assert(std::is_same_v<decltype(&QUIRAL_GetProcessInfo), PFN_QUIRAL_GetProcessInfo>);
