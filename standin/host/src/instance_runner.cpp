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

constexpr std::size_t kAlignment = 64;

float* AlignedFloats(std::size_t count) {
    std::size_t bytes = count * sizeof(float);
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = ::operator new(bytes, std::align_val_t(kAlignment));  // throws std::bad_alloc
    std::memset(p, 0, bytes);
    return static_cast<float*>(p);
}

const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

void InstanceRunner::AlignedFree::operator()(float* p) const { ::operator delete(p, std::align_val_t(kAlignment)); }

CallShares ShareOfChunk(const AudioRunResult& run, std::uint32_t framesPerChunk) {
    CallShares shares;
    if (run.callNanos.empty() || framesPerChunk == 0) return shares;
    std::vector<std::uint32_t> sorted = run.callNanos;
    std::sort(sorted.begin(), sorted.end());
    const double chunkNanos = double(framesPerChunk) * 1e9 / double(kSampleRate);
    const auto at = [&](double q) {
        const std::size_t i = std::min(sorted.size() - 1, std::size_t(q * double(sorted.size() - 1) + 0.5));
        return double(sorted[i]) / chunkNanos;
    };
    shares.median = at(0.5);
    shares.p99 = at(0.99);
    shares.max = double(sorted.back()) / chunkNanos;
    return shares;
}

std::unique_ptr<InstanceRunner> InstanceRunner::Open(const InstanceOptions& options, std::string* error) {
    auto fail = [error](std::string why) -> std::unique_ptr<InstanceRunner> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    std::unique_ptr<InstanceRunner> runner(new InstanceRunner());
    runner->plugin_ = PluginLibrary::Load(options.pluginPath);
    if (!runner->plugin_.valid()) return fail(runner->plugin_.error());
    const PluginFunctionTable& t = runner->plugin_.table();

    t.SetLogSeverity(options.logSeverity);
    t.SetLoggerCallback(options.log != nullptr ? options.log : &LogSink::Callback);
    runner->staticInit_ = t.StaticInit();
    runner->staticInitCalled_ = true;

    // The record carries the host's services; the plug-in keeps its address for the instance.
    runner->hostInfo_ = MakeHostRecord();
    FillServiceEntries(runner->hostInfo_);
    if (t.CheckCompatibility(&runner->hostInfo_) != 1) return fail("the plug-in refused the host record");

    QuiralParams* params = t.NewParameters();
    if (params == nullptr) return fail("NewParameters answered null");
    for (const auto& [key, value] : options.parameters) t.SetParameter(params, key.c_str(), value.c_str());
    const std::u16string storage = options.storageFolder.empty()
                                       ? std::u16string()
                                       : options.storageFolder.u16string();
    runner->frames_ = options.framesPerChunk;
    runner->instance_ = t.CreateInstance3(&runner->hostInfo_, "standin chain", options.instanceName.c_str(),
                                          "standin device", "standin-0", storage.empty() ? nullptr : storage.c_str(),
                                          params, options.framesPerChunk);
    // Instances keep their own copy of the parameters.
    t.FreeParameters(params);
    if (runner->instance_ == nullptr) return fail("CreateInstance3 answered null (see the plug-in's log)");

    runner->services_ = std::make_unique<CServiceContext>();
    t.StartUpdate(runner->instance_, runner->services_.get());
    runner->updating_ = true;
    // Without a client the instance still runs; Json, SetOn and Status then answer nothing.
    runner->client_ = t.NewClient(runner->instance_);

    const std::size_t values = std::size_t(options.framesPerChunk) * kChannels;
    runner->inBuffer_.reset(AlignedFloats(values));
    runner->outBuffer_.reset(AlignedFloats(values));
    return runner;
}

InstanceRunner::~InstanceRunner() {
    if (audio_.joinable()) audio_.join();
    Close();
}

std::string InstanceRunner::Json(std::string_view request, bool* changed) {
    if (client_ == nullptr) return {};
    const std::string text(request);
    std::int32_t changedFlag = 0;
    char* answer = table().ProcessJson(client_, text.c_str(), &changedFlag);
    if (changed != nullptr) *changed = changedFlag != 0;
    if (answer == nullptr) return {};
    std::string copy(answer);
    table().FreeJsonAnswer(answer);
    return copy;
}

bool InstanceRunner::SetOn(bool on) {
    const std::string answer =
        Json(on ? R"({"set":{"settings":{"wm":{"on":true}}}})" : R"({"set":{"settings":{"wm":{"on":false}}}})");
    return answer.rfind(R"({"OK":)", 0) == 0;
}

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
    if (const auto* v = Member(*wm, "display_error"); v != nullptr && v->IsBool()) status.displayError = v->GetBool();
    if (const auto* v = Member(*wm, "cur_id"); v != nullptr && v->IsInt64()) status.curId = v->GetInt64();
    if (const auto* v = Member(*wm, "cur_channel"); v != nullptr && v->IsString()) status.curChannel = v->GetString();
    if (const auto* v = Member(*wm, "channels_name"); v != nullptr && v->IsArray())
        for (const auto& name : v->GetArray())
            if (name.IsString()) status.channels.emplace_back(name.GetString());
    return status;
}

int InstanceRunner::EstimatedDelay() const { return instance_ != nullptr ? table().GetEstimatedDelay(instance_) : 0; }

void InstanceRunner::StartAudio(std::span<const float> input, std::span<float> output, Pacing pacing) {
    if (audio_.joinable()) throw std::logic_error("an audio run is in progress");
    const std::size_t chunkValues = std::size_t(frames_) * kChannels;
    if (input.size() % chunkValues != 0 || output.size() != input.size())
        throw std::invalid_argument("audio runs take whole chunks, output as long as input");
    run_ = AudioRunResult{};
    run_.callNanos.assign(input.size() / chunkValues, 0);  // sized here: the audio thread allocates nothing
    chunksDone_.store(0, std::memory_order_release);
    audio_ = std::thread([this, input, output, pacing] { AudioLoop(input, output, pacing); });
}

AudioRunResult InstanceRunner::Wait() {
    if (audio_.joinable()) audio_.join();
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
    float* in = inBuffer_.get();
    float* out = outBuffer_.get();
    const bool paced = pacing.speed > 0.0;
    const auto chunkPeriod = std::chrono::duration<double>(double(frames_) / double(kSampleRate) /
                                                           (paced ? pacing.speed : 1.0));
    const double cpuStart = platform::processCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::uint64_t late = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        if (pacing.beforeChunk) pacing.beforeChunk(c);
        std::memcpy(in, input.data() + c * chunkValues, chunkValues * sizeof(float));
        const Clock::time_point before = Clock::now();
        t.ProcessAudio(instance_, in, out);
        const Clock::time_point after = Clock::now();
        run_.callNanos[c] =
            std::uint32_t(std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count(),
                                                 UINT32_MAX));
        std::memcpy(output.data() + c * chunkValues, out, chunkValues * sizeof(float));
        chunksDone_.store(c + 1, std::memory_order_release);
        if (paced) {
            // Chunk c + 1 is due one period after chunk c was: deadlines are absolute, so a late
            // chunk is counted and the next ones catch up instead of drifting.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(chunkPeriod * double(c + 1));
            if (Clock::now() > due) ++late;
            std::this_thread::sleep_until(due);
        }
    }
    run_.chunks = chunks;
    run_.lateChunks = late;
    run_.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run_.processCpuSeconds = platform::processCpuSeconds() - cpuStart;
}

int InstanceRunner::Terminate() {
    if (instance_ == nullptr || terminated_) return terminateResult_;
    if (audio_.joinable()) audio_.join();
    terminated_ = true;
    terminateResult_ = table().TerminateInstance(instance_);
    return terminateResult_;
}

void InstanceRunner::Close() {
    if (audio_.joinable()) audio_.join();
    if (!plugin_.valid()) return;
    const PluginFunctionTable& t = table();
    if (instance_ != nullptr && updating_) {
        t.StopUpdate(instance_);
        t.TerminateUpdate(instance_);
        updating_ = false;
    }
    // Only after TerminateUpdate: the plug-in has released every object of the services.
    services_.reset();
    if (client_ != nullptr) {
        t.DeleteClient(client_);
        client_ = nullptr;
    }
    if (instance_ != nullptr) {
        // DeleteInstance terminates an instance that Terminate did not.
        t.DeleteInstance(instance_);
        instance_ = nullptr;
    }
    if (staticInitCalled_) {
        t.StaticExit();
        staticInitCalled_ = false;
    }
}

}  // namespace host
