/*
 * Opens one plug-in instance and pushes interleaved audio through it, chunk by chunk, on a thread
 * of its own, while the caller may send JSON requests. StartAudio hands whole chunks to AudioLoop,
 * which copies each one through aligned buffers and times the call; Wait joins the thread and
 * hands out the result, so run_ belongs to the audio thread until that join. Terminate, Close and
 * the destructor join first as well, so the instance is not taken down under a running
 * ProcessAudio.
 */
#include "host/instance_runner.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "host/log_sink.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace host {

namespace {

// In bytes; the allocation and AlignedFree must pass the same value to operator new and delete.
constexpr std::size_t kAlignment = 64;

float* AlignedFloats(std::size_t count) {
    std::size_t bytes = count * sizeof(float);
    // Rounds up to whole alignment units: 3 floats are 12 bytes, and (12 + 63) / 64 * 64 gives 64.
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = ::operator new(bytes, std::align_val_t(kAlignment));  // throws std::bad_alloc
    std::memset(p, 0, bytes);
    return static_cast<float*>(p);
}

// Answers null for a non-object too, because FindMember asserts on one; lookups can thus be
// chained on untrusted shapes.
const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

void InstanceRunner::AlignedFree::operator()(float* p) const {
    ::operator delete(p, std::align_val_t(kAlignment));
}

// Gives call times as fractions of the time one chunk lasts, so 1.0 is a call as long as its
// chunk. With no calls or no frames the shares keep their defaults.
CallShares ShareOfChunk(const AudioRunResult& run, std::uint32_t framesPerChunk) {
    CallShares shares;
    if (run.callNanos.empty() || framesPerChunk == 0) return shares;
    std::vector<std::uint32_t> sorted = run.callNanos;
    std::sort(sorted.begin(), sorted.end());
    const double chunkNanos = double(framesPerChunk) * 1e9 / double(kSampleRate);
    const auto at = [&](double q) {
        // Rounds to the nearest rank: with 10 calls the median is index 0.5 * 9 + 0.5 = 5, and
        // 0.99 gives 9.41, cut to 9, the largest.
        const std::size_t i = std::min(sorted.size() - 1, std::size_t(q * double(sorted.size() - 1) + 0.5));
        return double(sorted[i]) / chunkNanos;
    };
    shares.median = at(0.5);
    shares.p99 = at(0.99);
    shares.max = double(sorted.back()) / chunkNanos;
    return shares;
}

std::unique_ptr<InstanceRunner> InstanceRunner::Open(const InstanceOptions& options, std::string* error) {
    PluginInstanceOptions created;
    created.pluginPath = options.pluginPath;
    created.framesPerChunk = options.framesPerChunk;
    created.storageFolder = options.storageFolder;
    created.parameters = options.parameters;
    created.instanceName = options.instanceName;
    created.logSeverity = options.logSeverity;
    created.log = options.log;
    std::unique_ptr<InstanceRunner> runner(new InstanceRunner());
    runner->plugin_ = PluginInstance::Create(created, error);
    // Create has already put the reason in *error.
    if (runner->plugin_ == nullptr) return nullptr;
    runner->frames_ = options.framesPerChunk;
    runner->plugin_->StartUpdate();
    // Without a client the instance still runs; Json, SetOn and Status then answer nothing.
    runner->client_ = runner->table().NewClient(runner->instance());

    // One chunk over all channels; the two buffers are reused for each chunk of each run.
    const std::size_t values = std::size_t(options.framesPerChunk) * kChannels;
    runner->inBuffer_.reset(AlignedFloats(values));
    runner->outBuffer_.reset(AlignedFloats(values));
    return runner;
}

InstanceRunner::~InstanceRunner() {
    // Destroying a joinable std::thread would end the process. The run is not cut short: this
    // waits for its last chunk.
    if (audio_.joinable()) audio_.join();
    Close();
}

std::string InstanceRunner::Json(std::string_view request, bool* changed) {
    return plugin_->Json(client_, request, changed);
}

bool InstanceRunner::SetOn(bool on) {
    const std::string answer = Json(on ? R"({"set":{"settings":{"wm":{"on":true}}}})"
                                       : R"({"set":{"settings":{"wm":{"on":false}}}})");
    // Tests only the start of the answer, so the empty answer of a missing client counts as
    // failure.
    return answer.rfind(R"({"OK":)", 0) == 0;
}

// Walks get, vu, settings, wm in the answer. An unparsable answer, the empty one included, or a
// missing step gives nullopt; a field that is absent or of another type just keeps its default.
std::optional<WatermarkStatus> InstanceRunner::Status() {
    const std::string answer = Json(R"({"get":{"vu":null}})");
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError()) return std::nullopt;
    const rapidjson::Value* vu = Member(doc, "get");
    if (vu != nullptr) vu = Member(*vu, "vu");
    const rapidjson::Value* settings = vu != nullptr ? Member(*vu, "settings") : nullptr;
    const rapidjson::Value* wm = settings != nullptr ? Member(*settings, "wm") : nullptr;
    if (wm == nullptr || !wm->IsObject()) return std::nullopt;
    WatermarkStatus status;
    if (const auto* v = Member(*wm, "status"); v != nullptr && v->IsString()) status.status = v->GetString();
    if (const auto* v = Member(*wm, "error"); v != nullptr && v->IsBool()) status.error = v->GetBool();
    if (const auto* v = Member(*wm, "display_error"); v != nullptr && v->IsBool())
        status.displayError = v->GetBool();
    if (const auto* v = Member(*wm, "cur_id"); v != nullptr && v->IsInt64()) status.curId = v->GetInt64();
    if (const auto* v = Member(*wm, "cur_channel"); v != nullptr && v->IsString())
        status.curChannel = v->GetString();
    if (const auto* v = Member(*wm, "channels_name"); v != nullptr && v->IsArray())
        for (const auto& name : v->GetArray())
            if (name.IsString()) status.channels.emplace_back(name.GetString());
    return status;
}

// 0 also stands for having no instance.
int InstanceRunner::EstimatedDelay() const {
    return instance() != nullptr ? table().GetEstimatedDelay(instance()) : 0;
}

// The thread holds spans, not copies of the samples: the caller keeps both buffers alive and
// leaves them alone until the run is joined. Empty input is accepted and makes a run of zero
// chunks.
void InstanceRunner::StartAudio(std::span<const float> input, std::span<float> output, Pacing pacing) {
    // A thread that has finished stays joinable, so even a completed run needs its Wait before the
    // next one starts.
    if (audio_.joinable()) throw std::logic_error("an audio run is in progress");
    const std::size_t chunkValues = std::size_t(frames_) * kChannels;
    // If a chunk held 960 values, 2880 would pass as three chunks and 1000 would throw.
    if (input.size() % chunkValues != 0 || output.size() != input.size())
        throw std::invalid_argument("audio runs take whole chunks, output as long as input");
    run_ = AudioRunResult{};
    run_.callNanos.assign(input.size() / chunkValues, 0);  // sized here: the audio thread allocates nothing
    // Reset before the thread exists, so it cannot wipe out progress of the new run.
    chunksDone_.store(0, std::memory_order_release);
    audio_ = std::thread([this, input, output, pacing] { AudioLoop(input, output, pacing); });
}

AudioRunResult InstanceRunner::Wait() {
    if (audio_.joinable()) audio_.join();
    // Moves the result out, so the call times can be fetched once per run.
    return std::move(run_);
}

void InstanceRunner::AudioLoop(std::span<const float> input, std::span<float> output, Pacing pacing) {
    using Clock = std::chrono::steady_clock;
    platform::IThreadControl& control = platform::threadControl();
    control.setName("audio");
    // The service runs its audio threads time-critical; without the privilege the thread stays normal.
    (void)control.setPriority(platform::thread_priority::kTimeCritical);
    // Paced runs sleep between chunks of a few hundred microseconds: a wake-up late by the
    // system's default slack would be late by a sizeable part of a chunk.
    platform::preferPreciseWakeUps();

    const std::size_t chunkValues = std::size_t(frames_) * kChannels;
    const std::size_t chunks = input.size() / chunkValues;
    const PluginFunctionTable& t = table();
    QuiralInstance* const inst = instance();
    float* in = inBuffer_.get();
    float* out = outBuffer_.get();
    const bool paced = pacing.speed > 0.0;
    // Speed 2 halves the period: 480 frames at a rate of 48000 would be due every 5 ms. The 1.0
    // for unpaced runs avoids dividing by zero.
    const auto chunkPeriod =
        std::chrono::duration<double>(double(frames_) / double(kSampleRate) / (paced ? pacing.speed : 1.0));
    const double cpuStart = platform::processCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::uint64_t late = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        // Runs on the audio thread outside the timed call: its time is missing from callNanos but
        // counts towards lateness and wallSeconds.
        if (pacing.beforeChunk) pacing.beforeChunk(c);
        std::memcpy(in, input.data() + c * chunkValues, chunkValues * sizeof(float));
        const Clock::time_point before = Clock::now();
        t.ProcessAudio(inst, in, out);
        const Clock::time_point after = Clock::now();
        // Clamped to 32 bits, so a call longer than about 4.29 s is recorded as that maximum.
        run_.callNanos[c] = std::uint32_t(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count(), UINT32_MAX));
        std::memcpy(output.data() + c * chunkValues, out, chunkValues * sizeof(float));
        // Stored after the output copy with release order: a reader that acquires the count c + 1
        // may read the output up to chunk c.
        chunksDone_.store(c + 1, std::memory_order_release);
        if (paced) {
            // Chunk c + 1 is due one period after chunk c was: deadlines are absolute, so a late
            // chunk is counted and the next ones catch up instead of drifting.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(chunkPeriod * double(c + 1));
            // With a 5 ms period, the chunk with c = 2 is late when it ends over 15 ms after the
            // start. sleep_until then returns at once.
            if (Clock::now() > due) ++late;
            std::this_thread::sleep_until(due);
        }
    }
    // Plain writes are enough here, since the join makes them visible to whoever reads run_
    // afterwards.
    run_.chunks = chunks;
    run_.lateChunks = late;
    run_.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run_.processCpuSeconds = platform::processCpuSeconds() - cpuStart;
}

int InstanceRunner::Terminate() {
    if (audio_.joinable()) audio_.join();
    return plugin_->Terminate();
}

// May run twice, by hand and from the destructor: client_ is nulled here and the calls on plugin_
// guard themselves.
void InstanceRunner::Close() {
    if (audio_.joinable()) audio_.join();
    // Null when Open failed in Create and the half-made runner is being destroyed.
    if (plugin_ == nullptr) return;
    plugin_->StopUpdate();
    if (client_ != nullptr) {
        // The client goes before the instance it was made from, which plugin_->Close deletes.
        table().DeleteClient(client_);
        client_ = nullptr;
    }
    plugin_->Close();
}

}  // namespace host
