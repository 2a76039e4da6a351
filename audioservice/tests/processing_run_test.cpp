// ctest-labels: concurrency
// The processing run of the program, in this process, over the processing library's stand-in and
// the stand-in driver: its end by the console's interrupt, and its failures. One instance manager
// may exist in a process, and ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioservice/program.h"
#include "audioservice/service_log.h"
#include "crypto/secret_key.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "vdriver_daemon.h"

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

namespace {

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

// Keeps every record the main logger writes.
class RecordingAppender final : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override {
        std::lock_guard lock(lock_);
        lines_.emplace_back(record.severity, std::string(record.message));
        changed_.notify_all();
    }

    bool WaitFor(const std::string& message) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kPatience, [&] { return Has(message); });
    }

    // The severity of the first record with exactly `message`, or -1.
    int SeverityOf(const std::string& message) {
        std::lock_guard lock(lock_);
        for (const auto& [severity, text] : lines_)
            if (text == message) return severity;
        return -1;
    }

    std::string All() {
        std::lock_guard lock(lock_);
        std::string all;
        for (const auto& line : lines_)
            all += std::to_string(line.first) + " " + line.second + "\n";
        return all;
    }

  private:
    bool Has(const std::string& message) const {
        for (const auto& line : lines_)
            if (line.second.find(message) != std::string::npos) return true;
        return false;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> lines_;
};

std::u16string LibraryPath(const std::string& path) {
    return platform::utf8ToUtf16(path);
}

// Interrupts the process as a user's Ctrl+C would (Linux: a real SIGINT).
void Interrupt() {
#ifdef _WIN32
    platform::raiseConsoleControl(platform::ConsoleControl::kInterrupt);
#else
    ::kill(::getpid(), SIGINT);
#endif
}

class ProcessingRunTest : public VdriverDaemonTest {
  protected:
    void SetUp() override {
        VdriverDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        appender_ = std::make_shared<RecordingAppender>();
        audioservice::ReplaceLogAppenders({appender_, appender_});
    }

    void TearDown() override {
        platform::setEnvironment("QUIRAL_VELDOR_STANDIN", std::nullopt);
        VdriverDaemonTest::TearDown();
    }

    std::shared_ptr<RecordingAppender> appender_;
};

TEST_F(ProcessingRunTest, AnInterruptEndsTheRunWithZero) {
    // Until the run's own handler is in place, an interrupt is handed on again, so that the test
    // never depends on when the run installs it.
    platform::setConsoleControlHandler([](platform::ConsoleControl) {
        Interrupt();
        return true;
    });
    // The fresh root holds no stored-secret key yet: the elevated run makes it at its place.
    platform::setEnvironment(std::string(crypto::secretKeyFileSetting), std::nullopt);
    int code = -1;
    std::thread run([&] {
        code = audioservice::RunProcessing({9, false}, LibraryPath(VELDOR_LIBRARY_PATH));
    });
    ASSERT_TRUE(appender_->WaitFor("VELDOR.NX Version "));
    Interrupt();
    run.join();
    EXPECT_EQ(code, 0) << appender_->All();
    EXPECT_EQ(appender_->SeverityOf("Interrupt Caught, leaving"), logcore::kVerb5) << appender_->All();
#ifndef _WIN32
    // Only here is the default place the test's own: on Windows it is the machine's, and a test
    // running beside this one may have made the key first.
    EXPECT_EQ(appender_->SeverityOf("Created the stored-secret key file"), logcore::kInfo)
        << appender_->All();
#endif
    const crypto::SecretKeyLoad key = crypto::loadSecretKey();
    EXPECT_TRUE(key.key.has_value()) << key.error;
}

TEST_F(ProcessingRunTest, FailuresEndTheRunWithOne) {
    EXPECT_EQ(audioservice::RunProcessing({4, false}, u"quiral.none.so"), 1);
    EXPECT_EQ(appender_->SeverityOf("quiral.none.so can not be loaded"), logcore::kFatal) << appender_->All();
    // The library reads its settings at the first call into it.
    platform::setEnvironment("QUIRAL_VELDOR_STANDIN", "sample_rate=44100");
    EXPECT_EQ(audioservice::RunProcessing({4, false}, LibraryPath(VELDOR_LIBRARY_PATH)), 1);
    EXPECT_EQ(appender_->SeverityOf("The DLL has incompatible settings with this software"), logcore::kError)
        << appender_->All();
}

}  // namespace

int main(int argc, char** argv) {
    platform::startConsoleControl();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
