/*
 * Checks how log records travel from a writing thread to the host. Main-logger records reach
 * LogCapture's callback at once, while audio-path records wait in a ring until a flush replays
 * them through a logger. Both ways keep the writer's thread instance name, which ends up as a
 * prefix of the text. The ring is tested alone with Collector behind the target logger, then the
 * whole path with LogCapture. Loggers and capture are process-wide, so each test that uses them
 * starts with Connect.
 */
#include "api/host_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

using api::testing::Captured;
using api::testing::LogCapture;

// The records a logger hands on, with the writer's context as the flushing thread saw it.
class Collector final : public logcore::IAppender {
  public:
    struct Entry {
        int severity;
        std::string message;
        std::string context;
        std::int64_t line;
        std::string function;
    };
    // Copies message and function into strings of its own, so an entry stays valid once the record
    // is gone.
    void write(const logcore::Record& record) override {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back({record.severity, std::string(record.message),
                            std::string(api::ThreadInstanceName()), record.line,
                            std::string(record.function)});
    }
    // Returns a copy taken under the lock, so a caller can walk it while another thread still
    // writes.
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

logcore::Record MakeRecord(int severity, std::string_view message) {
    logcore::Record record;
    record.severity = severity;
    record.line = 42;
    record.file = __FILE__;
    record.function = "AudioPath";
    record.message = message;
    return record;
}

TEST(HostLogAppender, PrefixesTheInstanceContext) {
    LogCapture::Connect(10);
    struct Case {
        const char* context;
        std::string message;
        std::string text;
    };
    // The prefix is added unless the text already begins with the whole of it: "[rx] hello" stays
    // as it is, "[rx" becomes "[rx] [rx", and an empty text becomes the prefix alone.
    const Case cases[] = {
        {"[rx] ", "hello", "[rx] hello"},
        {"[rx] ", "[rx] hello", "[rx] hello"},
        {"[rx] ", "[rx", "[rx] [rx"},
        {"[rx] ", "", "[rx] "},
        {"", "plain", "plain"},
        {"", "", ""},
        {"[rx] ", "\xE6\xB0\xB4\xE5\x8D\xB0 watermark", "[rx] \xE6\xB0\xB4\xE5\x8D\xB0 watermark"},
    };
    std::thread([&] {
        for (const auto& c : cases) {
            api::SetThreadInstanceName(c.context);
            api::Log(api::kMainLogger, logcore::kInfo, c.message);
            EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{{4, c.text}})) << c.context << c.message;
        }
    }).join();
}

TEST(LogRing, KeepsTheFirst1024InOrderAndDropsTheRest) {
    api::AsyncAppender ring;
    ring.write(MakeRecord(2, "before set-up"));
    ring.Setup();
    // Record 1024 is one too many for 1024 places. Severities cycle from 2 to 6, so record 7 has
    // 4, and all pass the target's limit of 10. Each temporary string dies after its write, so
    // only a copy of the text can come back at the flush.
    for (int i = 0; i < 1025; ++i)
        ring.write(MakeRecord(2 + i % 5, "record " + std::to_string(i)));

    auto collector = std::make_shared<Collector>();
    logcore::Logger target(0, 10);
    target.setAppenders({collector});
    ring.Flush(target);
    const auto entries = collector->entries();
    ASSERT_EQ(entries.size(), 1024u);
    for (int i = 0; i < 1024; ++i) {
        EXPECT_EQ(entries[i].message, "record " + std::to_string(i));
        EXPECT_EQ(entries[i].severity, 2 + i % 5);
        EXPECT_EQ(entries[i].line, 42);
        EXPECT_EQ(entries[i].function, "AudioPath");
    }
    // The ring is free again and keeps working after a full round.
    ring.write(MakeRecord(3, std::string(1000, 'x')));
    ring.Flush(target);
    ASSERT_EQ(collector->entries().size(), 1025u);
    EXPECT_EQ(collector->entries().back().message, std::string(1000, 'x'));
}

TEST(LogRing, ReplayHonoursTheTargetsMaximum) {
    api::AsyncAppender ring;
    ring.Setup();
    ring.write(MakeRecord(2, "error"));
    ring.write(MakeRecord(9, "verbose"));
    auto collector = std::make_shared<Collector>();
    // The ring was given no limit, so the target's 4 decides at the flush: 2 passes, 9 is dropped.
    logcore::Logger target(0, 4);
    target.setAppenders({collector});
    ring.Flush(target);
    ASSERT_EQ(collector->entries().size(), 1u);
    EXPECT_EQ(collector->entries()[0].message, "error");
}

TEST(LogRing, ReplayedRecordsCarryTheirWritersInstance) {
    api::AsyncAppender ring;
    ring.Setup();
    // Joins before it returns, so the records enter the ring in call order and their threads are
    // gone by the flush; the names have to travel with the records.
    auto writer = [&](const char* name, const char* message) {
        std::thread([&] {
            api::SetThreadInstanceName(name);
            ring.write(MakeRecord(2, message));
        }).join();
    };
    writer("[one] ", "from one");
    writer("[two] ", "from two");
    writer("", "from nobody");

    auto collector = std::make_shared<Collector>();
    logcore::Logger target(0, 10);
    target.setAppenders({collector});
    std::thread([&] {
        api::SetThreadInstanceName("[flusher] ");
        ring.Flush(target);
        // The flush puts each writer's name on the flushing thread while it replays, so it has to
        // give that thread its own name back.
        EXPECT_EQ(api::ThreadInstanceName(), "[flusher] ");
    }).join();
    const auto entries = collector->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].context, "[one] ");
    EXPECT_EQ(entries[1].context, "[two] ");
    EXPECT_EQ(entries[2].context, "");
}

TEST(HostLogging, AudioPathRecordsReachTheHostAtTheFlushUnderTheirInstance) {
    LogCapture::Connect(4);
    auto instance = [](const char* name, const char* message) {
        std::thread([=] {
            api::ScopedInstanceName context(name);
            api::Log(api::kAudioLogger, logcore::kError, message);
        }).join();
    };
    instance("[rx] ", "underrun");
    instance("[tx] ", "[tx] already named");
    instance("[tx] ", "second from tx");
    EXPECT_TRUE(LogCapture::Take().empty()) << "nothing reaches the host before the flush";
    std::thread([] {
        // The flush runs under "[timer] ", which must not show in the texts; the names come from
        // the threads that logged, which have ended by now.
        api::ScopedInstanceName context("[timer] ");
        api::FlushLogRing();
    }).join();
    EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{
                                      {2, "[rx] underrun"},
                                      {2, "[tx] already named"},
                                      {2, "[tx] second from tx"},
                                  }));
}

TEST(HostLogging, SeverityFollowsBothLoggers) {
    LogCapture::Connect(4);
    struct Case {
        int maximum;
        int severity;
        bool delivered;
    };
    // The limit is inclusive: with 7, severity 7 passes and 8 does not. A delivered case counts 2,
    // one record straight from the main logger and one from the ring at the flush.
    const Case cases[] = {{4, 4, true},  {4, 5, false}, {7, 7, true},
                          {7, 8, false}, {2, 3, false}, {0, 1, false}};
    for (const auto& c : cases) {
        api::SetLogSeverity(c.maximum);
        EXPECT_EQ(api::RememberedLogSeverity(), c.maximum);
        ASSERT_NE(logcore::getLogger(api::kAudioLogger), nullptr);
        EXPECT_EQ(logcore::getLogger(api::kMainLogger)->maxSeverity(), c.maximum);
        EXPECT_EQ(logcore::getLogger(api::kAudioLogger)->maxSeverity(), c.maximum);
        api::Log(api::kMainLogger, c.severity, "main");
        api::Log(api::kAudioLogger, c.severity, "audio");
        api::FlushLogRing();
        const auto got = LogCapture::Take();
        EXPECT_EQ(got.size(), c.delivered ? 2u : 0u) << c.maximum << "/" << c.severity;
    }
    // The last case left the process-wide limit at 0, which would silence later tests.
    api::SetLogSeverity(4);
}

TEST(HostLogging, StreamMacroSkipsDroppedRecords) {
    LogCapture::Connect(3);
    int built = 0;
    auto expensive = [&] {
        ++built;
        return "text";
    };
    // kInfo is 4 and the limit 3, so the macro must not even evaluate the operands; only the kWarn
    // line below calls expensive().
    PLUGIN_LOG(api::kMainLogger, logcore::kInfo) << expensive();
    PLUGIN_LOG(api::kMainLogger, logcore::kWarn) << expensive() << ' ' << 12;
    EXPECT_EQ(built, 1);
    EXPECT_EQ(LogCapture::Take(), (std::vector<Captured>{{3, "text 12"}}));
    LogCapture::Connect(4);
}

}  // namespace
