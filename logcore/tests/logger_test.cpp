/*
 * Checks a logger's severity filter, its appender list and the process-wide registry, all from a
 * single thread. Records go through Logger::write into small appenders that copy what they receive
 * into a vector shared with the test, which then compares order and content. The logger tests
 * build their own Logger on the stack and so do not affect one another. The registry tests use
 * loggers that live until the process ends, so their instance numbers must not have been created
 * before.
 */
#include "logcore/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using logcore::Record;

// Keeps copies of what it is given, tagged with its own name so that order across appenders shows.
class RecordingAppender : public logcore::IAppender {
  public:
    // Holds its own strings, so an entry stays valid after the write that delivered the record has
    // returned.
    struct Entry {
        std::string appender;
        int severity;
        std::string message;
        std::string file;
        std::string function;
        std::int64_t line;
        int instance;
        std::uint32_t threadId;
    };

    // Several appenders can share one sink, which puts their entries in a single sequence. The
    // sink also outlives an appender that a logger has released, so its entries can still be
    // checked.
    RecordingAppender(std::string name, std::shared_ptr<std::vector<Entry>> sink)
        : name_(std::move(name)), sink_(std::move(sink)) {}

    // Takes no lock, because the tests using it write from one thread.
    void write(const Record& r) override {
        sink_->push_back({name_, r.severity, std::string(r.message), std::string(r.file),
                          std::string(r.function), r.line, r.instance, r.threadId});
    }

  private:
    std::string name_;
    std::shared_ptr<std::vector<Entry>> sink_;
};

// Sets just what the filter and the order checks look at; the other fields keep their defaults.
Record recordAt(int severity, std::string_view message = "m") {
    Record r;
    r.severity = severity;
    r.message = message;
    return r;
}

TEST(Logger, WritesWhenSeverityIsAtMostTheMaximumAndNeverNone) {
    struct Case {
        int maximum;
        int severity;
        bool written;
    };
    // A higher number means a less severe record, and a record passes when its number is at most
    // the maximum. kNone is refused by a rule of its own and not by the comparison: at kInfo it
    // fails although -1 passes.
    const Case cases[] = {
        {logcore::kInfo, logcore::kFatal, true},
        {logcore::kInfo, logcore::kError, true},
        {logcore::kInfo, logcore::kInfo, true},
        {logcore::kInfo, logcore::kVerb, false},
        {logcore::kInfo, logcore::kDebug, false},
        {logcore::kInfo, logcore::kNone, false},
        {logcore::kNone, logcore::kFatal, false},
        {logcore::kNone, logcore::kNone, false},
        {logcore::kDebug, logcore::kDebug, true},
        {logcore::kDebug, logcore::kNone, false},
        {logcore::kVerb5, logcore::kVerb5, true},
        {logcore::kVerb4, logcore::kVerb5, false},
        {logcore::kFatal, logcore::kFatal, true},
        {logcore::kFatal, logcore::kError, false},
        // Off-scale values from outside follow the same comparison.
        {logcore::kDebug, 11, false},
        {logcore::kInfo, -1, true},
    };
    // A fresh logger and sink for each case, so that the sink's size speaks for this case alone.
    for (const auto& c : cases) {
        auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
        logcore::Logger logger(7, c.maximum);
        logger.addAppender(std::make_shared<RecordingAppender>("a", sink));
        SCOPED_TRACE("maximum " + std::to_string(c.maximum) + " severity " + std::to_string(c.severity));
        // write() asks checkSeverity() first and returns false without calling an appender if it
        // refuses, so the two answers and the sink must agree.
        EXPECT_EQ(logger.checkSeverity(c.severity), c.written);
        EXPECT_EQ(logger.write(recordAt(c.severity)), c.written);
        EXPECT_EQ(sink->size(), c.written ? 1u : 0u);
    }
}

// With kWritten the NONE records skip the comparison, while all others still follow it: at maximum
// kNone a fatal record is refused and a NONE record is written.
TEST(Logger, ALoggerThatWritesNoneRecordsPassesThemAtAnyMaximum) {
    struct Case {
        int maximum;
        int severity;
        bool written;
    };
    const Case cases[] = {
        {logcore::kNone, logcore::kNone, true},  {logcore::kInfo, logcore::kNone, true},
        {logcore::kDebug, logcore::kNone, true}, {logcore::kNone, logcore::kFatal, false},
        {logcore::kInfo, logcore::kVerb, false}, {logcore::kInfo, logcore::kInfo, true},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
        logcore::Logger logger(7, c.maximum, logcore::NoneRecords::kWritten);
        logger.addAppender(std::make_shared<RecordingAppender>("a", sink));
        SCOPED_TRACE("maximum " + std::to_string(c.maximum) + " severity " + std::to_string(c.severity));
        EXPECT_EQ(logger.write(recordAt(c.severity)), c.written);
        EXPECT_EQ(sink->size(), c.written ? 1u : 0u);
    }
}

TEST(Logger, ChangedMaximumTakesEffectOnTheNextRecord) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    logcore::Logger logger(3, logcore::kWarn);
    logger.addAppender(std::make_shared<RecordingAppender>("a", sink));
    EXPECT_FALSE(logger.write(recordAt(logcore::kVerb)));
    // Changes the filter of the existing logger; its appenders stay, so the second record lands in
    // the same sink.
    logger.setMaxSeverity(logcore::kVerb);
    EXPECT_EQ(logger.maxSeverity(), logcore::kVerb);
    EXPECT_TRUE(logger.write(recordAt(logcore::kVerb)));
    EXPECT_EQ(sink->size(), 1u);
}

TEST(Logger, AppendersReceiveEachRecordInListOrder) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    logcore::Logger logger(5, logcore::kDebug);
    logger.addAppender(std::make_shared<RecordingAppender>("first", sink));
    logger.addAppender(std::make_shared<RecordingAppender>("second", sink));
    // A null appender is ignored. If it were stored, the next write would call through a null
    // pointer.
    logger.addAppender(nullptr);
    logger.addAppender(std::make_shared<RecordingAppender>("third", sink));
    logger.write(recordAt(logcore::kInfo, "one"));
    logger.write(recordAt(logcore::kInfo, "two"));

    std::vector<std::string> seen;
    // Joining the two names gives entries such as "first:one", which show that a record reaches
    // the whole list before the next one starts.
    for (const auto& e : *sink) {
        seen.push_back(e.appender + ":" + e.message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first:one", "second:one", "third:one", "first:two",
                                              "second:two", "third:two"}));
}

TEST(Logger, ReplacingTheListDropsTheOldAppenders) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    logcore::Logger logger(5, logcore::kDebug);
    logger.addAppender(std::make_shared<RecordingAppender>("old", sink));
    // The null in the middle is removed and the others keep their order, so three items become a
    // list of two.
    logger.setAppenders({std::make_shared<RecordingAppender>("new2", sink), nullptr,
                         std::make_shared<RecordingAppender>("new1", sink)});
    EXPECT_EQ(logger.appenders().size(), 2u);
    logger.write(recordAt(logcore::kInfo, "x"));
    ASSERT_EQ(sink->size(), 2u);
    EXPECT_EQ((*sink)[0].appender, "new2");
    EXPECT_EQ((*sink)[1].appender, "new1");

    logger.setAppenders({});
    // The result says that the record passed the filter, not that anyone received it, so an empty
    // list still gives true.
    EXPECT_TRUE(logger.write(recordAt(logcore::kInfo, "nowhere")));
    EXPECT_EQ(sink->size(), 2u);
}

// setAppenders() waits for writes on other threads that may hold the old list and then frees it
// before it returns, so a caller can count on the old appenders being gone, unless it calls from
// inside a write.
TEST(Logger, ReplacedAppendersAreReleasedWhenTheReplacementReturns) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    logcore::Logger logger(5, logcore::kDebug);
    auto first = std::make_shared<RecordingAppender>("first", sink);
    // Observes the appender without keeping it alive. Together with the move below, this leaves
    // the logger's list as its sole owner.
    std::weak_ptr<RecordingAppender> watch = first;
    logger.addAppender(std::move(first));
    logger.write(recordAt(logcore::kInfo));
    logger.setAppenders({});
    EXPECT_TRUE(watch.expired());
}

// An appender that replaces its logger's list from inside its own write.
class ReplacingAppender : public logcore::IAppender {
  public:
    // Keeps a plain reference, so the logger must outlive this appender, as it does when its own
    // list holds it.
    ReplacingAppender(logcore::Logger& logger, logcore::AppenderList next)
        : logger_(logger), next_(std::move(next)) {}
    void write(const Record&) override {
        // Replaces the list once; later writes to this object do nothing.
        if (!done_) {
            done_ = true;
            // The calling thread is inside Logger::write here, so the logger sets the old list
            // aside instead of waiting for a write that cannot end. Freeing it at once could
            // destroy this very object in the middle of its call.
            logger_.setAppenders(next_);
        }
    }

  private:
    logcore::Logger& logger_;
    logcore::AppenderList next_;
    bool done_ = false;
};

TEST(Logger, AnAppenderMayReplaceTheListDuringItsWrite) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    logcore::Logger logger(5, logcore::kDebug);
    // Comes first in the list, so the replacement has already happened when the same write moves
    // on to "old".
    logger.addAppender(std::make_shared<ReplacingAppender>(
        logger, logcore::AppenderList{std::make_shared<RecordingAppender>("new", sink)}));
    logger.addAppender(std::make_shared<RecordingAppender>("old", sink));

    logger.write(recordAt(logcore::kInfo, "during"));
    logger.write(recordAt(logcore::kInfo, "after"));
    std::vector<std::string> seen;
    for (const auto& e : *sink) {
        seen.push_back(e.appender + ":" + e.message);
    }
    // The write in progress finishes with the list it started with.
    EXPECT_EQ(seen, (std::vector<std::string>{"old:during", "new:after"}));
}

TEST(Logger, BuiltRecordCarriesItsFieldsTimeAndThread) {
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    std::vector<logcore::Timestamp> times;
    // Needed because RecordingAppender does not keep the time.
    struct TimeAppender : logcore::IAppender {
        std::vector<logcore::Timestamp>* out;
        void write(const Record& r) override { out->push_back(r.time); }
    };
    auto timeAppender = std::make_shared<TimeAppender>();
    timeAppender->out = &times;

    logcore::Logger logger(9, logcore::kDebug);
    logger.addAppender(std::make_shared<RecordingAppender>("a", sink));
    logger.addAppender(timeAppender);
    // Taken on both sides of the write, so the record's own time must lie between the two.
    const auto before = logcore::timestampNow();
    EXPECT_TRUE(logger.write(logcore::kWarn, "file.cpp", 42, "fn", "text"));
    const auto after = logcore::timestampNow();

    ASSERT_EQ(sink->size(), 1u);
    const auto& e = (*sink)[0];
    EXPECT_EQ(e.severity, logcore::kWarn);
    EXPECT_EQ(e.file, "file.cpp");
    EXPECT_EQ(e.line, 42);
    EXPECT_EQ(e.function, "fn");
    EXPECT_EQ(e.message, "text");
    // The caller never passes the instance; write() stamps the logger's own number on its copy of
    // the record.
    EXPECT_EQ(e.instance, 9);
    EXPECT_EQ(e.threadId, logcore::currentThreadId());
    ASSERT_EQ(times.size(), 1u);
    // Joins both parts into one number, so that times compare correctly across a second: {5,
    // 999999} gives 5999999 and {6, 0} gives 6000000.
    auto micros = [](logcore::Timestamp t) { return t.seconds * 1000000 + t.microseconds; };
    EXPECT_GE(micros(times[0]), micros(before));
    EXPECT_LE(micros(times[0]), micros(after));
    // The fraction must stay from 0 to 999999, with whole seconds carried in the other field.
    EXPECT_GE(times[0].microseconds, 0);
    EXPECT_LT(times[0].microseconds, 1000000);
}

TEST(LoggerRegistry, CreatesEachInstanceOnceAndKeepsTheFirst) {
    // Before creation the lookup gives null, and log() turns that into false instead of failing.
    EXPECT_EQ(logcore::getLogger(20), nullptr);
    EXPECT_FALSE(logcore::log(20, logcore::kFatal, "f", 1, "g", "lost"));

    bool created = false;
    logcore::Logger& first = logcore::createLogger(20, logcore::kWarn, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(first.instance(), 20);
    EXPECT_EQ(logcore::getLogger(20), &first);

    // The second call returns the existing logger and ignores the kDebug it was given. It also
    // overwrites created, which still held true from the first call.
    logcore::Logger& second = logcore::createLogger(20, logcore::kDebug, &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(second.maxSeverity(), logcore::kWarn);

    // The registry's loggers keep their appenders after this test ends, so the sink is shared and
    // not a local vector.
    auto sink = std::make_shared<std::vector<RecordingAppender::Entry>>();
    first.addAppender(std::make_shared<RecordingAppender>("a", sink));
    EXPECT_TRUE(logcore::log(20, logcore::kError, "f", 1, "g", "kept"));
    EXPECT_FALSE(logcore::log(20, logcore::kInfo, "f", 1, "g", "filtered"));
    ASSERT_EQ(sink->size(), 1u);
    EXPECT_EQ((*sink)[0].message, "kept");

    // The rule for NONE records is fixed by the first creation, like the maximum.
    logcore::createLogger(21, logcore::kWarn, logcore::NoneRecords::kWritten);
    // Logger 21 writes to the same sink as logger 20, so the final size of 2 is "kept" from one
    // and "none" from the other.
    logcore::getLogger(21)->addAppender(std::make_shared<RecordingAppender>("b", sink));
    logcore::createLogger(21, logcore::kWarn, logcore::NoneRecords::kDropped, &created);
    EXPECT_FALSE(created);
    EXPECT_TRUE(logcore::log(21, logcore::kNone, "f", 1, "g", "none"));
    EXPECT_FALSE(logcore::log(20, logcore::kNone, "f", 1, "g", "dropped"));
    EXPECT_EQ(sink->size(), 2u);
}

TEST(LoggerRegistry, RefusesNumbersOutOfRange) {
    // Valid numbers run from 0 to kMaxLoggerInstances - 1, so the first two values lie just
    // outside either end.
    for (int instance : {-1, logcore::kMaxLoggerInstances, 1000}) {
        // Creation throws because it has no logger to return, while lookup and log() report the
        // same numbers through null and false.
        EXPECT_THROW(logcore::createLogger(instance, logcore::kInfo), std::out_of_range) << instance;
        EXPECT_EQ(logcore::getLogger(instance), nullptr) << instance;
        EXPECT_FALSE(logcore::log(instance, logcore::kFatal, "", 0, "", "x")) << instance;
    }
}

}  // namespace
