// The texts a processor build logs when it is made.

#include <gtest/gtest.h>

#include <string>

#include "api/parameters.h"
#include "main_log_capture.h"
#include "watermark/processor.h"
#include "watermark/watermark_processing.h"

namespace {

using api::ProcessorBuild;

// Compares the instruction set text of the five builds with fixed strings, then constructs an SSE2
// processor and looks for the same text in the captured log. The table calls a plain function, so
// it covers builds this machine may be unable to run.
TEST(ProcessorLogTexts, EachBuildNamesItsInstructionSets) {
    struct Case {
        ProcessorBuild build;
        const char* text;
    };
    const Case cases[] = {
        {ProcessorBuild::kSse2, "SSE, SSE2"},
        {ProcessorBuild::kSse42, "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2"},
        {ProcessorBuild::kAvx, "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2"},
        {ProcessorBuild::kAvx2Fma, "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2"},
        {ProcessorBuild::kAvx512, "AVX512, FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.build));
        EXPECT_EQ(std::string(watermark::ProcessorBuildInstructionSets(c.build)), c.text);
    }

    // The line itself, from a build every x86-64 machine runs: no blank after the colon.
    auto capture = testing_support::MainLogCapture::Install();
    {
        // The processing object lives only in this block, so the lines of its construction and
        // destruction are in the capture before Take() reads them.
        api::CParameters parameters;
        watermark::CWatermarkProcessing processing(false, parameters, 64, 0, ProcessorBuild::kSse2);
        ASSERT_TRUE(processing.HasStages());
    }
    // Without this flag the test would pass when no matching line was logged, because the checks
    // in the loop would simply not run.
    bool found = false;
    for (const auto& line : capture->Take()) {
        if (line.text.find("Vectorize using :") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(line.severity, logcore::kVerb5);
        EXPECT_NE(line.text.find("Vectorize using :SSE, SSE2"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(found);
}

}  // namespace
