// ctest-labels: concurrency
// Processor affinity and priority of the worker's threads through the platform's recording fake:
// which thread got which setting (set from the caller's thread), and how refusals are reported.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fake_embed_core.h"
#include "frontend/worker.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_thread_control.h"

namespace {

using AudioWM::AWM_SampleBuffer;
using AudioWM::Hybrid_C_Embedder;
using platform::PriorityClass;
using platform::ThreadError;
using platform::testing::FakeThreadControl;
using Op = FakeThreadControl::Op;

// Each test drives a real worker over a fake core while control_ records the thread calls it
// makes. The members the worker refers to are declared before worker_, so they are destroyed after
// it.
class WorkerThreadSettingsTest : public testing::Test {
  protected:
    void SetUp() override { previous_ = platform::installThreadControl(&control_); }
    void TearDown() override {
        // The worker goes first, while control_ is still installed. In the other order its threads
        // could still be ending while the global control already points elsewhere.
        worker_.reset();
        platform::installThreadControl(previous_);
    }

    // A running bypass worker that has passed one block, so that both threads are known.
    void StartWorker() {
        worker_ = std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
        worker_->SetStatusSink(&reports_);
        worker_->SetOutputSink(&output_);
        worker_->SetAudioFormat(48000.0f, 16, 2);
        worker_->SetBypass(true);
        worker_->SetResyncOff(true);
        ASSERT_EQ(worker_->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
        worker_->SetIdentifier(Int128(1));
        // Configure is the step after which settings are accepted; a worker without it refuses
        // them, as SettingsBeforeTheThreadsRunAreRefused shows.
        ASSERT_TRUE(worker_->Configure());
        AWM_SampleBuffer* buffer = nullptr;
        worker_->CreateSampleBuffer(&buffer, 512, 0);
        std::memset(buffer->GetData(), 0, 2048);
        worker_->AddSampleBuffer(buffer);
        worker_->ReleaseSampleBuffer(&buffer);
        // One block at the output proves that both threads have run. Reading the ids before that
        // could find one of them still unset.
        output_.WaitForBuffers(1);
        std::lock_guard lock(script_.mutex);
        embedding_ = script_.embeddingSystemId;
        outputThread_ = output_.SystemId();
        ASSERT_NE(embedding_, outputThread_);
    }

    // The successful and failed sets of one operation, as (thread acted on, value). Every one is
    // made on the caller's thread, whatever the worker threads are doing.
    std::vector<std::pair<uint32_t, int64_t>> SetsOf(Op op) const {
        // The list keeps the order of the calls, so comparing it with a literal also checks which
        // thread was set first. call.thread is the thread that made the call, call.target the
        // system id of the thread it acts on.
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (const auto& call : control_.callsOf(op)) {
            EXPECT_EQ(call.thread, std::this_thread::get_id());
            out.emplace_back(call.target, call.value);
        }
        return out;
    }

    // The process may use processors 0 to 7. A zero mask therefore comes out as 0xFF, and 0x300,
    // processors 8 and 9, lies outside.
    FakeThreadControl control_{0xFF};
    platform::IThreadControl* previous_ = nullptr;
    fake::CoreScript script_;
    fake::OutputCollector output_;
    fake::ReportCollector reports_;
    platform::testing::FakeClock clock_{1751328000LL * 1000000};
    std::unique_ptr<Hybrid_C_Embedder> worker_;
    uint32_t embedding_ = 0;
    uint32_t outputThread_ = 0;
};

TEST_F(WorkerThreadSettingsTest, AffinityMasksPerThread) {
    StartWorker();
    struct Case {
        uint64_t mask;
        uint8_t whole;
        int64_t embedding;
        int64_t output;
    };
    // With whole at 0 the set bits are shared out: the lower half goes to the embedding thread,
    // which also gets the odd one, and the rest to the output thread. 0b1011 has three bits, so
    // bits 0 and 1 go to embedding and bit 3 to output. With whole at 1 both get the full mask.
    const Case cases[] = {
        {0b1011, 0, 0b0011, 0b1000},
        {0b1011, 1, 0b1011, 0b1011},
        {0, 0, 0xFF, 0xFF},  // the process's mask for both
        {0b11110000, 0, 0b00110000, 0b11000000},
    };
    for (const auto& c : cases) {
        // Calls add up in the fake, so without this the second round would see four sets instead
        // of two.
        control_.clearCalls();
        EXPECT_EQ(worker_->SetThreadCPUAffinity(c.mask, c.whole), 0) << c.mask;
        const std::vector<std::pair<uint32_t, int64_t>> expected = {{embedding_, c.embedding},
                                                                    {outputThread_, c.output}};
        EXPECT_EQ(SetsOf(Op::kSetAffinityOf), expected) << c.mask;
        EXPECT_EQ(control_.stateOf(embedding_).affinity, uint64_t(c.embedding));
        EXPECT_EQ(control_.stateOf(outputThread_).affinity, uint64_t(c.output));
    }
}

TEST_F(WorkerThreadSettingsTest, AffinityRefusals) {
    StartWorker();
    // Processors outside the process's set: the system's invalid-parameter error.
    EXPECT_EQ(worker_->SetThreadCPUAffinity(0x300, 1), -1);
    EXPECT_TRUE(reports_.Has(0, 2, "Unable to use all processor defined by CPU mask. Check available CPUs"));
    ASSERT_EQ(SetsOf(Op::kSetAffinityOf).size(), 1u) << "the output thread is left alone";

    control_.clearCalls();
    // 0b11 lies within 0xFF, so this refusal can only come from the forced error, and it must give
    // a different text from the one for processors outside the set.
    control_.failWith(Op::kSetAffinityOf, ThreadError::kAccessDenied);
    EXPECT_EQ(worker_->SetThreadCPUAffinity(0b11, 1), -1);
    EXPECT_TRUE(reports_.Has(0, 2, "Unable to change thread affinity using affinity mask provided"));

    // Setting works again, which leaves reading the process's mask as the only failure. A zero
    // mask needs that reading, and the test asks only for one more report, whatever its text.
    control_.failWith(Op::kSetAffinityOf, ThreadError::kNone);
    control_.failWith(Op::kGetProcessAffinity, ThreadError::kAccessDenied);
    const auto before = reports_.Reports().size();
    EXPECT_EQ(worker_->SetThreadCPUAffinity(0, 0), -1);
    EXPECT_EQ(reports_.Reports().size(), before + 1);
}

TEST_F(WorkerThreadSettingsTest, PriorityValidityByProcessClass) {
    StartWorker();
    // report: 0 none, 8 refused by the validity test, 2 refused by the system. The background
    // values pass the test but act on the calling thread only, so the system refuses them for
    // another thread.
    struct Case {
        PriorityClass priorityClass;
        int32_t priority;
        int32_t report;
    };
    // The same number can pass or fail by class: 7 is refused under kNormal and accepted under
    // kRealtime, while 8 is refused under both.
    const Case cases[] = {
        {PriorityClass::kNormal, 2, 0},       {PriorityClass::kNormal, 15, 0},
        {PriorityClass::kNormal, -15, 0},     {PriorityClass::kNormal, 65536, 2},
        {PriorityClass::kNormal, 131072, 2},  {PriorityClass::kNormal, 7, 8},
        {PriorityClass::kNormal, -3, 8},      {PriorityClass::kNormal, 8, 8},
        {PriorityClass::kRealtime, 7, 0},     {PriorityClass::kRealtime, -7, 0},
        {PriorityClass::kRealtime, 8, 8},     {PriorityClass::kHigh, 4, 8},
        {PriorityClass::kRealtime, 65536, 2},
    };
    for (const auto& c : cases) {
        control_.clearCalls();
        control_.setPriorityClass(c.priorityClass);
        const auto reportsBefore = reports_.Reports().size();
        EXPECT_EQ(worker_->SetThreadPriority(c.priority), c.report == 0 ? 0 : -1) << c.priority;
        const auto sets = SetsOf(Op::kSetPriorityOf);
        const auto all = reports_.Reports();
        if (c.report == 0) {
            const std::vector<std::pair<uint32_t, int64_t>> expected = {{embedding_, c.priority},
                                                                        {outputThread_, c.priority}};
            EXPECT_EQ(sets, expected) << c.priority;
            EXPECT_EQ(all.size(), reportsBefore) << c.priority;
            continue;
        }
        // The test must stop here if no report was added, because back() would then read an
        // earlier case's report or an empty list.
        ASSERT_EQ(all.size(), reportsBefore + 1) << c.priority;
        EXPECT_EQ(all.back().code, c.report) << c.priority;
        // Code 8 is decided before a thread is touched; code 2 comes from the first set, after
        // which the second is not tried.
        if (c.report == 8) {
            EXPECT_TRUE(sets.empty()) << c.priority;
            EXPECT_EQ(all.back().text, "Invalid thread priority provided");
        } else {
            EXPECT_EQ(sets.size(), 1u) << c.priority;
            EXPECT_EQ(all.back().text, platform::threadErrorMessage(ThreadError::kInvalidParameter));
        }
    }
}

TEST_F(WorkerThreadSettingsTest, PriorityRefusals) {
    StartWorker();
    control_.failWith(Op::kGetProcessPriorityClass, ThreadError::kAccessDenied);
    EXPECT_EQ(worker_->SetThreadPriority(1), -1);
    EXPECT_TRUE(reports_.Has(0, 2, "Unable to get current process priority class"));

    control_.failWith(Op::kGetProcessPriorityClass, ThreadError::kNone);
    control_.failWith(Op::kSetPriorityOf, ThreadError::kAccessDenied);
    control_.clearCalls();
    // 15 passes the validity test, so the worker gets as far as setting the embedding thread,
    // where the forced error stops it.
    EXPECT_EQ(worker_->SetThreadPriority(15), -1);
    EXPECT_TRUE(reports_.Has(0, 2, platform::threadErrorMessage(ThreadError::kAccessDenied)));
    ASSERT_EQ(SetsOf(Op::kSetPriorityOf).size(), 1u) << "the output thread is left alone";
    EXPECT_EQ(SetsOf(Op::kSetPriorityOf)[0].first, embedding_);
}

TEST_F(WorkerThreadSettingsTest, SettingsBeforeTheThreadsRunAreRefused) {
    // A local worker that is never configured. The empty call list at the end shows that it
    // refuses without even asking for the process's mask or class.
    Hybrid_C_Embedder worker(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
    worker.SetStatusSink(&reports_);
    EXPECT_EQ(worker.SetThreadCPUAffinity(0b11, 1), -1);
    EXPECT_TRUE(reports_.Has(0, 7, "Embedder has not been initialized - Cannot change threads CPU affinity"));
    EXPECT_EQ(worker.SetThreadPriority(1), -1);
    EXPECT_TRUE(reports_.Has(0, 7, "Embedder has not been initialized - Cannot change threads priority"));
    EXPECT_TRUE(control_.calls().empty());
}

TEST_F(WorkerThreadSettingsTest, SettingsReachThreadsThatWaitForTheirFirstBuffer) {
    worker_ = std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
    worker_->SetStatusSink(&reports_);
    worker_->SetOutputSink(&output_);
    worker_->SetAudioFormat(48000.0f, 16, 2);
    worker_->SetResyncOff(true);
    ASSERT_EQ(worker_->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
    worker_->SetIdentifier(Int128(1));
    ASSERT_TRUE(worker_->Configure());
    EXPECT_EQ(worker_->SetThreadPriority(2), 0);
    EXPECT_EQ(worker_->SetThreadCPUAffinity(0b110, 0), 0);
    // This test does not fill embedding_ and outputThread_, which are still 0, so the ids must be
    // taken from the recorded calls.
    const auto sets = SetsOf(Op::kSetAffinityOf);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0].first, 0u);
    EXPECT_NE(sets[1].first, 0u);
    EXPECT_NE(sets[0].first, sets[1].first);
    EXPECT_EQ(sets[0].second, 0b010);
    EXPECT_EQ(sets[1].second, 0b100);
    // Priority was set by an earlier call, so finding it under these ids shows that both settings
    // reached the same two threads.
    EXPECT_EQ(control_.stateOf(sets[0].first).priority, 2);
    EXPECT_EQ(control_.stateOf(sets[1].first).priority, 2);
}

}  // namespace
