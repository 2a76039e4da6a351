/*
 * Reads the raw CPUID and XCR0 words on x86, then turns them into feature flags in a second step
 * that runs no special instruction, so any set of words can be decoded. The AVX family needs both
 * the processor's bit and register state that the operating system has enabled.
 */
#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

CpuFeatureWords readCpuFeatureWords() noexcept {
    CpuFeatureWords w;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
        return w;
    }
    w.maxLeaf = a;
    if (w.maxLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        w.leaf1Ecx = c;
        w.leaf1Edx = d;
    }
    // Leaf 7 takes a subleaf in ECX, hence the count form. The test matters because a leaf above
    // the maximum can return another leaf's data.
    if (w.maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7Ebx = b;
        w.leaf7Ecx = c;
        w.leaf7Edx = d;
    }
    // XGETBV faults unless the OS has enabled XSAVE, which OSXSAVE reports.
    if ((w.leaf1Ecx & cpu_bits::kLeaf1EcxOsxsave) != 0) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
#endif
    return w;
}

CpuFeatures decodeCpuFeatures(const CpuFeatureWords& w) noexcept {
    using namespace cpu_bits;
    CpuFeatures f;
    f.mmx = (w.leaf1Edx & kLeaf1EdxMmx) != 0;
    f.sse = (w.leaf1Edx & kLeaf1EdxSse) != 0;
    f.sse2 = (w.leaf1Edx & kLeaf1EdxSse2) != 0;
    f.sse3 = (w.leaf1Ecx & kLeaf1EcxSse3) != 0;
    f.ssse3 = (w.leaf1Ecx & kLeaf1EcxSsse3) != 0;
    f.sse41 = (w.leaf1Ecx & kLeaf1EcxSse41) != 0;
    f.sse42 = (w.leaf1Ecx & kLeaf1EcxSse42) != 0;

    // The whole mask must match. One missing state bit turns off avx, fma, avx2 and avx512f
    // together, whatever the processor reports.
    const bool osAvx = (w.leaf1Ecx & kLeaf1EcxOsxsave) != 0 && (w.xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
    const bool osAvx512 = osAvx && (w.xcr0 & kXcr0Avx512) == kXcr0Avx512;
    const bool leaf7 = w.maxLeaf >= 7;
    f.avx = osAvx && (w.leaf1Ecx & kLeaf1EcxAvx) != 0;
    f.fma = osAvx && (w.leaf1Ecx & kLeaf1EcxFma) != 0;
    f.avx2 = osAvx && leaf7 && (w.leaf7Ebx & kLeaf7EbxAvx2) != 0;
    f.avx512f = osAvx512 && leaf7 && (w.leaf7Ebx & kLeaf7EbxAvx512f) != 0;
    return f;
}

}  // namespace platform
