/*
 * Tests CPU level selection, the counting in StaticInit, and the thread helpers. Processors are
 * described by flags turned into CPUID words, the wrapper is replaced by counting functions, and
 * thread control by a fake, so most outcomes do not depend on the machine. The bindings, counters
 * and reference count are shared by the whole process, which is why the counting test pairs its
 * StaticInit and StaticExit calls and the exit test runs in a child process.
 */
#include "api/cpu_level.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "api/library_entries.h"
#include "api/thread_helpers.h"
#include "log_capture.h"
#include "platform/testing/fake_thread_control.h"

namespace {

using api::ProcessorBuild;
using api::testing::Captured;
using api::testing::LogCapture;
namespace bits = platform::cpu_bits;

// One bit per feature, so a case can add features with | and take one away with & ~. The positions
// are private to this test; Features maps them to the real CPUID bits.
enum Feature : unsigned {
    kMmx = 1 << 0,
    kSse = 1 << 1,
    kSse2 = 1 << 2,
    kSse3 = 1 << 3,
    kSsse3 = 1 << 4,
    kSse41 = 1 << 5,
    kSse42 = 1 << 6,
    kAvx = 1 << 7,
    kFma = 1 << 8,
    kAvx2 = 1 << 9,
    kAvx512 = 1 << 10,
    kNoOsAvxState = 1 << 11,  // the OS has not enabled the AVX register state
};
constexpr unsigned kUpToSse42 = kMmx | kSse | kSse2 | kSse3 | kSsse3 | kSse41 | kSse42;
constexpr unsigned kUpToAvx2Fma = kUpToSse42 | kAvx | kFma | kAvx2;

// The CPUID words of a processor with the given features, decoded as the platform does.
platform::CpuFeatures Features(unsigned set) {
    platform::CpuFeatureWords w;
    // AVX2 and AVX-512F are reported in leaf 7, so the words must claim that leaf exists, even for
    // an empty set.
    w.maxLeaf = 7;
    auto on = [&](unsigned f) { return (set & f) != 0; };
    if (on(kMmx)) w.leaf1Edx |= bits::kLeaf1EdxMmx;
    if (on(kSse)) w.leaf1Edx |= bits::kLeaf1EdxSse;
    if (on(kSse2)) w.leaf1Edx |= bits::kLeaf1EdxSse2;
    if (on(kSse3)) w.leaf1Ecx |= bits::kLeaf1EcxSse3;
    if (on(kSsse3)) w.leaf1Ecx |= bits::kLeaf1EcxSsse3;
    if (on(kSse41)) w.leaf1Ecx |= bits::kLeaf1EcxSse41;
    if (on(kSse42)) w.leaf1Ecx |= bits::kLeaf1EcxSse42;
    if (on(kAvx)) w.leaf1Ecx |= bits::kLeaf1EcxAvx;
    if (on(kFma)) w.leaf1Ecx |= bits::kLeaf1EcxFma;
    if (on(kAvx2)) w.leaf7Ebx |= bits::kLeaf7EbxAvx2;
    if (on(kAvx512)) w.leaf7Ebx |= bits::kLeaf7EbxAvx512f;
    // A processor may have AVX while the OS does not save its registers; OSXSAVE and XCR0 tell
    // which. With kNoOsAvxState both stay clear, and a set holding AVX2 and FMA is expected to
    // come out as level 8, "sse42".
    if (!on(kNoOsAvxState)) {
        w.leaf1Ecx |= bits::kLeaf1EcxOsxsave;
        w.xcr0 = 0x1 | bits::kXcr0SseAvx | bits::kXcr0Avx512;
    }
    return platform::decodeCpuFeatures(w);
}

// The level follows the highest feature present, while the build that runs also needs the lower
// ones. Take kUpToAvx2Fma without SSE4.2: the level is 11 and names kAvx2Fma, the support check
// fails with "sse4.2", and the chosen build drops to kSse2. Without AVX instead, SSE4.2 is still
// there, so the choice drops only to kSse42.
TEST(CpuLevel, FromFeatureWords) {
    struct Case {
        const char* what;
        unsigned features;
        int level;
        const char* name;
        bool supported;
        // The one feature the support check reports; empty for supported cases.
        const char* missing;
        ProcessorBuild named;   // the build the level names
        ProcessorBuild chosen;  // the build that is run
    };
    // AVX2 without FMA is level 10 but runs the kAvx build, as the next build needs both. The case
    // without MMX still chooses kSse2 although it is unsupported, since there is no lower build to
    // fall back to.
    const Case cases[] = {
        {"nothing", 0, 1, "default", true, "", ProcessorBuild::kSse2, ProcessorBuild::kSse2},
        {"mmx", kMmx, 2, "mmx", true, "", ProcessorBuild::kSse2, ProcessorBuild::kSse2},
        {"sse2", kMmx | kSse | kSse2, 4, "sse2", true, "", ProcessorBuild::kSse2, ProcessorBuild::kSse2},
        {"sse4.1", kUpToSse42 & ~kSse42, 7, "sse41", true, "", ProcessorBuild::kSse2, ProcessorBuild::kSse2},
        {"sse4.2", kUpToSse42, 8, "sse42", true, "", ProcessorBuild::kSse42, ProcessorBuild::kSse42},
        {"avx", kUpToSse42 | kAvx, 9, "avx", true, "", ProcessorBuild::kAvx, ProcessorBuild::kAvx},
        {"avx and fma without avx2", kUpToSse42 | kAvx | kFma, 9, "avx", true, "", ProcessorBuild::kAvx,
         ProcessorBuild::kAvx},
        {"avx2 without fma", kUpToSse42 | kAvx | kAvx2, 10, "avx2", true, "", ProcessorBuild::kAvx,
         ProcessorBuild::kAvx},
        {"avx2 with fma", kUpToAvx2Fma, 11, "avx2+fma", true, "", ProcessorBuild::kAvx2Fma,
         ProcessorBuild::kAvx2Fma},
        {"avx-512", kUpToAvx2Fma | kAvx512, 12, "avx512f", true, "", ProcessorBuild::kAvx512,
         ProcessorBuild::kAvx512},
        {"virtual machine without sse4.2", kUpToAvx2Fma & ~kSse42, 11, "avx2+fma", false, "sse4.2",
         ProcessorBuild::kAvx2Fma, ProcessorBuild::kSse2},
        {"avx2 and fma without avx", kUpToAvx2Fma & ~kAvx, 11, "avx2+fma", false, "avx",
         ProcessorBuild::kAvx2Fma, ProcessorBuild::kSse42},
        {"avx-512 without fma", (kUpToAvx2Fma & ~kFma) | kAvx512, 12, "avx512f", false, "fma",
         ProcessorBuild::kAvx512, ProcessorBuild::kAvx},
        {"no mmx under sse2", kSse | kSse2, 4, "sse2", false, "mmx", ProcessorBuild::kSse2,
         ProcessorBuild::kSse2},
        {"avx state not enabled", kUpToAvx2Fma | kNoOsAvxState, 8, "sse42", true, "", ProcessorBuild::kSse42,
         ProcessorBuild::kSse42},
    };
    for (const auto& c : cases) {
        const platform::CpuFeatures features = Features(c.features);
        const int level = api::CpuLevelFromFeatures(features);
        EXPECT_EQ(level, c.level) << c.what;
        EXPECT_STREQ(api::CpuLevelName(level), c.name) << c.what;
        // The marker shows that the support check writes its output only when it fails.
        std::string missing = "untouched";
        EXPECT_EQ(api::CheckCpuSupportFor(level, features, missing), c.supported) << c.what;
        EXPECT_EQ(missing, c.supported ? std::string("untouched") : std::string(c.missing)) << c.what;
        EXPECT_EQ(api::BuildForLevel(level), c.named) << c.what;
        EXPECT_EQ(api::ChooseProcessorBuild(level, features), c.chosen) << c.what;
    }
}

TEST(CpuLevel, Names) {
    // The index is the level, so the order matters; level 0 is itself "invalid".
    const char* names[] = {"invalid", "default", "mmx", "sse",  "sse2",     "sse3",   "ssse3",
                           "sse41",   "sse42",   "avx", "avx2", "avx2+fma", "avx512f"};
    for (int level = 0; level <= 12; ++level)
        EXPECT_STREQ(api::CpuLevelName(level), names[level]) << level;
    // Values just past the end, far past it and below zero must not index outside the names.
    for (int level : {13, 14, 100, -1})
        EXPECT_STREQ(api::CpuLevelName(level), "invalid") << level;
}

// Asserts only what holds on any x86-64 machine: at least level 4, and the same answer when asked
// again. The text in missing depends on the processor and is not checked.
TEST(CpuLevel, ThisMachineIsComputedOnceAndSupported) {
    const int level = api::GetCpuLevel();
    EXPECT_GE(level, 4) << "x86-64 has SSE2";
    EXPECT_EQ(api::GetCpuLevel(), level);
    std::string missing;
    // Starts non-empty to prove that the call clears it.
    std::string detail = "x";
    api::CheckCpuSupport(missing, detail);
    EXPECT_EQ(detail, "");
}

// Wrapper bindings that count their calls; the open answer and a throw are chosen by the test.
std::array<int, api::kProcessorBuildCount> g_opens{};
std::array<int, api::kProcessorBuildCount> g_frees{};
bool g_openAnswer = true;
bool g_openThrows = false;
// Each build gets its own instantiation because a binding takes functions without arguments, so
// the build number has to be part of the function. The count goes up before the throw, so a load
// that throws is counted too.
template <int Build>
bool FakeOpen() {
    ++g_opens[Build];
    if (g_openThrows) throw std::runtime_error("Missing function in library");
    return g_openAnswer;
}
template <int Build>
void FakeFree() {
    ++g_frees[Build];
}

// Goes through three rounds: a load that succeeds, one that answers false, and one that throws.
// Each round returns the count to 0 with as many exits as calls, since the next round would
// otherwise get the stored answer instead of loading.
TEST(StaticInit, CountsFirstInitialisationsAndKeepsTheirAnswer) {
    const std::array<api::WrapperBinding, api::kProcessorBuildCount> bindings = {{
        {&FakeOpen<0>, &FakeFree<0>},
        {&FakeOpen<1>, &FakeFree<1>},
        {&FakeOpen<2>, &FakeFree<2>},
        {&FakeOpen<3>, &FakeFree<3>},
        {&FakeOpen<4>, &FakeFree<4>},
    }};
    api::RegisterWrapperBindings(bindings);
    LogCapture::Connect(4);
    // The selected build depends on the machine, so every slot is registered and the counts are
    // looked up by this index.
    const int selected = static_cast<int>(api::SelectedProcessorBuild());
    g_opens = {};

    g_openAnswer = true;
    EXPECT_EQ(api::StaticInit(), 1);
    EXPECT_EQ(api::StaticInit(), 1);
    EXPECT_EQ(g_opens[selected], 1) << "only the first call loads";
    api::StaticExit();
    api::StaticExit();
    EXPECT_EQ(g_frees[selected], 0) << "StaticExit unloads nothing";

    // Back at 0, the next call is a first initialisation; a failed one is kept too.
    g_openAnswer = false;
    EXPECT_EQ(api::StaticInit(), 0);
    EXPECT_EQ(api::StaticInit(), 0);
    // One load from the first round and one from the failed round; the second failing call
    // answered from the stored 0.
    EXPECT_EQ(g_opens[selected], 2);
    // Two calls failed but only one record appears, because the second neither loads nor logs.
    EXPECT_EQ(LogCapture::Take(),
              (std::vector<Captured>{{1, "Error creating the process instance, aborting"}}));
    api::StaticExit();
    api::StaticExit();

    // A throwing load stores 0: later calls do not answer the stale 1 of an earlier set-up.
    g_openAnswer = true;
    EXPECT_EQ(api::StaticInit(), 1);
    api::StaticExit();
    g_openThrows = true;
    EXPECT_EQ(api::StaticInit(), 0);
    // The fake would now succeed, as g_openAnswer is true, so a 0 from the next call can come only
    // from the stored result.
    g_openThrows = false;
    EXPECT_EQ(api::StaticInit(), 0);
    EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{
                                      {2, "StaticInit: unexpected exception: Missing function in library"},
                                  }));
    api::StaticExit();
    api::StaticExit();
    // The builds that were not selected must never have been opened.
    for (int build = 0; build < api::kProcessorBuildCount; ++build)
        if (build != selected) {
            EXPECT_EQ(g_opens[build], 0) << "build " << build;
        }
}

int g_exitFrees = 0;
void CountingFree() {
    // Prints instead of asserting: the unload happens while the child process exits, where the
    // parent can see only its error output. The running number makes a second unload visible as
    // #2.
    std::fprintf(stderr, "wrapper freed #%d\n", ++g_exitFrees);
}
bool OpenOk() {
    return true;
}

// Runs in the child process of the death test. One binding fills all the slots, so it does not
// matter which build the machine selects.
void InitTwiceExitTwiceInitThenExitProcess() {
    const api::WrapperBinding binding{&OpenOk, &CountingFree};
    const std::array<api::WrapperBinding, api::kProcessorBuildCount> bindings = {
        {binding, binding, binding, binding, binding}};
    api::RegisterWrapperBindings(bindings);
    api::StaticInit();
    api::StaticInit();
    api::StaticExit();
    api::StaticExit();
    api::StaticInit();  // a second first initialisation registers the exit action again
    // Marks the moment before exit, so the order of the output tells whether the unload came from
    // StaticExit or from the exit action.
    std::fprintf(stderr, "exiting\n");
    std::exit(0);
}

TEST(StaticInitDeathTest, WrapperIsUnloadedOnceAtProcessExit) {
    // This style starts the test binary afresh for the child, so its reference count begins at 0
    // and no exit action from the test above is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first unload must come right after the marker, which rules out one during StaticExit.
    // The absence of "#2" shows that the second registered exit action did nothing.
    const auto once = ::testing::AllOf(::testing::HasSubstr("exiting\nwrapper freed #1\n"),
                                       ::testing::Not(::testing::HasSubstr("#2")));
    EXPECT_EXIT(InitTwiceExitTwiceInitThenExitProcess(), ::testing::ExitedWithCode(0), once);
}

// Swaps in a fake thread control for each test. The installed control is shared by the process and
// fake_ dies with the fixture, so TearDown must put the previous one back or later code would use
// a destroyed object.
class ThreadHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = platform::installThreadControl(&fake_);
        LogCapture::Connect(4);
    }
    void TearDown() override { platform::installThreadControl(previous_); }

    platform::testing::FakeThreadControl fake_{0xF};
    platform::IThreadControl* previous_ = nullptr;
};

// Values set through the helpers are read back from the fake, and the empty log shows that success
// leaves no record.
TEST_F(ThreadHelpers, SucceedSilently) {
    EXPECT_TRUE(api::SetCurrentThreadPriority(2));
    EXPECT_EQ(api::GetCurrentThreadPriority(), 2);
    EXPECT_TRUE(api::SetThreadAffinity(0x3));
    EXPECT_EQ(api::GetThreadAffinity(), 0x3u);
    EXPECT_TRUE(api::JoinMmcssProAudio());
    EXPECT_TRUE(LogCapture::Take().empty());
}

// Makes one operation fail at a time and checks both the helper's answer and its log record.
// SetThreadAffinity appears twice because it can fail at reading the current mask or at setting
// the new one, with a different message for each.
TEST_F(ThreadHelpers, FailuresAreLoggedAtError) {
    using Op = platform::testing::FakeThreadControl::Op;
    const auto refused = platform::ThreadError::kAccessDenied;
    struct Case {
        Op failing;
        std::function<void()> call;
        const char* message;  // null: no record
    };
    const Case cases[] = {
        {Op::kGetPriority, [] { EXPECT_EQ(api::GetCurrentThreadPriority(), 0); },
         "Failed to get thread priority"},
        {Op::kSetPriority, [] { EXPECT_FALSE(api::SetCurrentThreadPriority(15)); }, nullptr},
        {Op::kGetAffinity, [] { EXPECT_EQ(api::GetThreadAffinity(), 0u); }, "Failed to get thread affinity"},
        {Op::kGetAffinity, [] { EXPECT_FALSE(api::SetThreadAffinity(1)); }, "Failed to get thread affinity"},
        {Op::kSetAffinity, [] { EXPECT_FALSE(api::SetThreadAffinity(1)); }, "Failed to set thread affinity"},
        {Op::kJoinProAudio, [] { EXPECT_FALSE(api::JoinMmcssProAudio()); }, "Failed to join MMCSS Pro Audio"},
    };
    for (const auto& c : cases) {
        fake_.failWith(c.failing, refused);
        c.call();
        // The failure is lifted before the next case. Otherwise the refused affinity read would
        // still be active when the set-affinity case runs, and that case would log the wrong
        // message.
        fake_.failWith(c.failing, platform::ThreadError::kNone);
        // A null message expects an empty log: a refused priority change is silent.
        const auto expected = c.message ? std::vector<Captured>{{2, c.message}} : std::vector<Captured>{};
        EXPECT_EQ(LogCapture::Take(), expected) << (c.message ? c.message : "set priority");
    }
}

}  // namespace
