#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audioservice/buffered_log.h"
#include "audioservice/dyn_loader.h"
#include "audioservice/instance.h"
#include "audioservice/instance_trace.h"
#include "audioservice/service_log.h"
#include "crypto/secret_key.h"
#include "logcore/appender.h"
#include "platform/environment.h"
#include "platform/testing/recording_trace_sink.h"
#include "platform/text.h"
#include "vdriver_daemon.h"
#include "veldor/veldor_standin_control.h"

// What the instance tests wait on: a condition of what was logged or traced, never a sleep. A
// wait that outlasts kGiveUp fails the test instead of hanging it.
inline constexpr auto kGiveUp = std::chrono::seconds(20);

// The main logger's records, message and severity, with a wait for a condition on them.
class WaitingLog final : public logcore::IAppender {
  public:
    struct Line {
        int severity;
        std::string message;
    };

    void write(const logcore::Record& record) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back({record.severity, std::string(record.message)});
        }
        changed_.notify_all();
    }
    std::vector<Line> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t Count(const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_)
            n += line.message == message ? 1 : 0;
        return n;
    }
    // Until `message` has been logged `times` times.
    bool WaitFor(const std::string& message, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] {
            std::size_t n = 0;
            for (const auto& line : lines_)
                n += line.message == message ? 1 : 0;
            return n >= times;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
};

// An in-memory trace session with a wait for an event.
class WaitingTraceSink final : public platform::ITraceSink {
  public:
    using Event = platform::testing::RecordingTraceSink::Event;

    void write(std::string_view provider, const platform::TraceEvent& event) override {
        recorded_.write(provider, event);
        changed_.notify_all();
    }
    std::vector<Event> Events() const {
        std::vector<Event> out;
        for (const auto& entry : recorded_.entries())
            out.push_back(entry.event);
        return out;
    }
    bool WaitFor(const std::function<bool(const Event&)>& wanted) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] {
            for (const auto& entry : recorded_.entries())
                if (wanted(entry.event)) return true;
            return false;
        });
    }
    // Until `opcode` of `name` has been seen for `instName` `times` times.
    bool WaitFor(const std::string& name, std::uint8_t opcode, const std::string& instName,
                 std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return CountOf(name, opcode, instName) >= times; });
    }
    std::size_t CountOf(const std::string& name, std::uint8_t opcode, const std::string& instName) const {
        std::size_t n = 0;
        for (const auto& entry : recorded_.entries())
            n += entry.event.name == name && entry.event.opcode == opcode && entry.event.instName == instName
                     ? 1
                     : 0;
        return n;
    }

  private:
    platform::testing::RecordingTraceSink recorded_;
    mutable std::mutex mutex_;  // only for the waits: the recording sink has its own
    mutable std::condition_variable changed_;
};

// The stand-in driver (unpaced unless a test paces it), the stand-in processing library's variant
// that finds no plug-in beside it (so an operating instance negates its input), the service's
// loggers into WaitingLog, a trace session, a key file of the test's own, and instance threads at
// normal priority.
class ServiceTest : public VdriverDaemonTest {
  protected:
    void SetUp() override {
        VdriverDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Keep(std::string(audioservice::kNormalPrioritySetting));
        platform::setEnvironment(audioservice::kNormalPrioritySetting, "1");
        const std::filesystem::path keyFile = folder_ / "stored-secret.key";
        {
            std::ofstream out(keyFile, std::ios::binary);
            for (std::size_t i = 0; i < crypto::secretKeyFileSize; ++i)
                out.put(static_cast<char>(3 + 7 * i));
        }
        Keep(std::string(crypto::secretKeyFileSetting));
        platform::setEnvironment(crypto::secretKeyFileSetting, platform::utf8FromPath(keyFile));
        ASSERT_EQ(control().setPaced(false), 0u);

        ASSERT_TRUE(loader_.LoadProcessLibrary(platform::utf8ToUtf16(kLibraryPath))) << kLibraryPath;
        set_ = loader_.Module().function<std::remove_pointer_t<PFN_VeldorStandin_Set>>("VeldorStandin_Set");
        journal_ = loader_.Module().function<std::remove_pointer_t<PFN_VeldorStandin_Journal>>(
            "VeldorStandin_Journal");
        ASSERT_NE(set_, nullptr);
        ASSERT_NE(journal_, nullptr);

        log_ = std::make_shared<WaitingLog>();
        audioservice::ReplaceLogAppenders({log_, nullptr});
        audioservice::SetupMainLogger(logcore::kVerb, audioservice::LogTarget::kConsole);
        audioservice::StartLogFlushThread(flusher_, 2);
        trace_.emplace();
    }

    void TearDown() override {
        trace_.reset();
        audioservice::StopLogFlushThread(flusher_);
        audioservice::ReplaceLogAppenders({});
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            platform::setEnvironment(it->first, it->second);
        VdriverDaemonTest::TearDown();
    }

    // A session on the service's provider at level 5 for `keywords` (and the plain events).
    void Trace(std::uint64_t keywords) { trace_->Provider().enable(trace_sink_, 5, keywords); }

    std::string Journal() const {
        const std::uint32_t n = journal_(nullptr, 0);
        std::string text(n + 1, '\0');
        journal_(text.data(), n + 1);
        text.resize(n);
        return text;
    }

    void Keep(std::string name) {
        auto value = platform::getEnvironment(name);
        kept_.emplace_back(std::move(name), std::move(value));
    }

    static constexpr const char* kLibraryPath = VELDOR_VARIANTS_DIR "/without_converter/" VELDOR_LIBRARY_FILE;

    quiral::helper::CDynLoader loader_;
    PFN_VeldorStandin_Set set_ = nullptr;
    PFN_VeldorStandin_Journal journal_ = nullptr;
    std::shared_ptr<WaitingLog> log_;
    audioservice::LogFlushThread flusher_;
    std::optional<audioservice::CServiceTrace> trace_;
    WaitingTraceSink trace_sink_;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};
