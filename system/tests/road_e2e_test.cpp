// ctest-labels: e2e
// The whole road on a fresh root: service, manager and page, processing library, plug-in, wrapper
// and embedder, at real-time pace (about 40 s). What an operator must be able to rely on: the mark
// is in the device's sink, the removal through the page takes the instance's key, folder and card
// away, the event log tells of the service's start and of the instance's stop, the service stops, and
// the screenshot shows the card.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "system/road.h"

namespace {

namespace fs = std::filesystem;

// A run's temporary folder ("run-<pid>") goes at its end, however it ended.
void ExpectNoRunFolderIn(const fs::path& output) {
    for (const auto& entry : fs::directory_iterator(output))
        EXPECT_NE(entry.path().filename().string().rfind("run-", 0), 0u) << "left behind: " << entry.path();
}

TEST(WholeSystem, AudioAddedThroughThePageComesOutMarkedAndTheRemovalLeavesNothing) {
    systemroad::Options options;
    options.outputFolder = fs::path(QUIRAL_TEST_BINARY_DIR) / "system-road-e2e";
    options.seconds = 20.0;
    options.programs = systemroad::BuiltPrograms();
    const systemroad::Outcome outcome = systemroad::RunRoad(options, std::cout);
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
    ASSERT_EQ(outcome.failure, "");

    const systemroad::SinkReading& sink = outcome.sink;
    EXPECT_TRUE(sink.sourceFound);
    EXPECT_GT(sink.markedBlocks, 0u) << sink.markedBlocks << " of " << sink.blocks << " blocks marked, "
                                     << sink.passedBlocks << " passed through";
    EXPECT_TRUE(sink.detection.found) << "locked for " << 100.0 * sink.detection.lockedShare << "%";

    EXPECT_TRUE(outcome.cardLive);
    EXPECT_TRUE(outcome.screenshotWritten);
    EXPECT_TRUE(outcome.cardInScreenshot) << "the card was in the page when it was taken";
    EXPECT_EQ(outcome.cardChannel, "Demo");

    EXPECT_TRUE(outcome.cardGone);
    EXPECT_TRUE(outcome.keyGone);
    EXPECT_TRUE(outcome.folderGone);
    EXPECT_TRUE(outcome.serviceStarted);
    EXPECT_TRUE(outcome.instanceStopLine);
    EXPECT_TRUE(outcome.serviceStopped);
    ExpectNoRunFolderIn(options.outputFolder);

    // The screenshot stays for a look; the audio goes.
    fs::remove(options.outputFolder / "sink.wav");
    fs::remove(options.outputFolder / "demo_input.wav");
}

// An interrupt (the demo's Ctrl+C) ends the run at its next wait as a failed step would: the
// service is stopped through the controller and the run's folder goes.
TEST(WholeSystem, AnInterruptEndsTheRunInOrder) {
    const std::atomic<bool> interrupted{true};
    systemroad::Options options;
    options.outputFolder = fs::path(QUIRAL_TEST_BINARY_DIR) / "system-road-interrupt";
    options.seconds = 1.0;
    options.programs = systemroad::BuiltPrograms();
    options.interrupted = &interrupted;
    std::ostringstream out;
    const systemroad::Outcome outcome = systemroad::RunRoad(options, out);
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
    EXPECT_EQ(outcome.failure, "interrupted") << out.str();
    EXPECT_NE(out.str().find("service program -K: exit code 0"), std::string::npos) << out.str();
    ExpectNoRunFolderIn(options.outputFolder);
    fs::remove_all(options.outputFolder);
}

}  // namespace
