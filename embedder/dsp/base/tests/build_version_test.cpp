/*
 * Pins the version texts exactly; the build string repeats version and revision, so they change
 * together.
 */
#include "dsp/build_version.h"

#include <gtest/gtest.h>

TEST(BuildVersion, Texts) {
    EXPECT_STREQ(GetProductVersion(), "9.0.0");
    EXPECT_STREQ(GetBuildRevision(), "45695058");
    EXPECT_STREQ(GetBuildString(), "9.0.0.45695058 - Build: Mar 22 2024 17:41:23");
    EXPECT_EQ(GetBuildString(), GetBuildString());  // one text, never rebuilt
}
