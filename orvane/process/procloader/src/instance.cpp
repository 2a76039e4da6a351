/*
 * Wraps the library's C handles for instances, JSON clients and web servers in objects that
 * release them in a workable order. createInstance2 makes the native instance, hands over the
 * initial metadata, starts the update loop on a thread of its own and returns the object once the
 * library reports ready. An instance lists the servers made from it, and they point back at it
 * without owning it, so either side must cut that link when it ends. Audio is copied through two
 * buffers that belong to the library, one chunk at a time.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "objects.h"
#include "plog/plog.h"
#include "procloader/preset_callbacks.h"

namespace procloader {
namespace {

using namespace std::chrono_literals;

// The largest chunk ProcessAudio hands through, in bytes.
constexpr std::size_t kMaxChunkBytes = 268435456;
constexpr auto kReadyWait = 3s;
constexpr auto kFileModeReadyWait = 20s;  // a file-mode instance opens its files first
// Handed to the library once per server, and Close stops the servers one after another.
constexpr auto kServerStopTimeout = 2s;

// Whole milliseconds (truncated), as the library's 32-bit argument.
std::int32_t millisecondsOf(std::chrono::nanoseconds duration) {
    // The clamp keeps a long duration from wrapping: 30 days are 2592000000 ms, which a bare cast
    // would turn into -1702967296 and which becomes 2147483647 here. 1.9 ms becomes 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

class InstanceImpl;

// Refers to a server by the library's id. There is no destructor that stops it: the server ends
// through Stop, called by the holder or by the owning instance's Close.
class WebServerImpl final : public WebServer {
  public:
    WebServerImpl(const ProcessRecord& p, VeldorServerId id, InstanceImpl* owner)
        : p_(p), id_(id), owner_(owner) {}

    std::pair<bool, bool> Status() override {
        if (p_.webserver_func.Webserver_Status == nullptr) return {false, false};
        // The sign has to be tested before the bits: -1 has all bits set and would read as both
        // ports running.
        const std::int32_t bits = calls::webserver_Status(p_.webserver_func.Webserver_Status, id_);
        // A negative answer (an id the library does not know) is no running port.
        if (bits < 0) return {false, false};
        return {(bits & VELDOR_WEBSERVER_HTTP) != 0, (bits & VELDOR_WEBSERVER_HTTPS) != 0};
    }

    // Defined below InstanceImpl, because it calls removeServer and needs the complete type.
    Error Stop(std::chrono::nanoseconds timeout) override;

    VeldorServerId id() const { return id_; }
    // The instance is gone or no longer lists this server.
    void detach() { owner_ = nullptr; }

  private:
    ProcessRecord p_;
    VeldorServerId id_;
    // Not owned. Null for a server made without an instance and after detach; Stop then has no
    // list to update.
    InstanceImpl* owner_;
};

// Owns the native client. Close clears the pointer, so the destructor does not delete it a second
// time after an explicit Close.
class ClientImpl final : public Client {
  public:
    ClientImpl(const ProcessRecord& p, VeldorClient* client) : p_(p), client_(client) {}
    ~ClientImpl() override { Close(); }

    void Close() override {
        if (client_ == nullptr) return;
        calls::deleteClient(p_.client_func.DeleteClient, client_);
        client_ = nullptr;
    }

    std::pair<std::string, bool> ProcessJSONString(const std::string& json) override {
        std::int32_t flag = 0;
        // The answer is the library's memory, so it is copied first and then given back through
        // the library's own free function. A null answer becomes an empty string, and the flag
        // counts as set only when it is exactly 1.
        char* answer = calls::processJson(p_.client_func.ProcessJson, client_, json.c_str(), &flag);
        std::string copy = answer != nullptr ? answer : "";
        if (answer != nullptr) calls::freeJsonAnswer(p_.client_func.FreeJsonAnswer, answer);
        return {std::move(copy), flag == 1};
    }

  private:
    ProcessRecord p_;
    VeldorClient* client_;
};

// Owns the native instance, its update thread and the list of its servers. The destructor goes
// through Close, which joins the thread; destroying a std::thread that is still joinable would end
// the program.
class InstanceImpl final : public Instance {
  public:
    InstanceImpl(const ProcessRecord& p, std::shared_ptr<Parameters> params, VeldorInstance* inst)
        : p_(p), inst_(inst), params_(std::move(params)) {}
    ~InstanceImpl() override { Close(); }

    std::span<float> BufferInFloats() override { return {GetBufferIn(), bufferFloats()}; }
    std::span<float> BufferOutFloats() override { return {GetBufferOut(), bufferFloats()}; }

    void Close() override {
        if (inst_ == nullptr) return;
        // Stopping a server takes it off the list: walk a copy.
        const std::vector<std::shared_ptr<WebServerImpl>> servers = web_;
        for (const auto& server : servers)
            (void)server->Stop(kServerStopTimeout);
        // What is still listed here could not be stopped. Its holder may keep the object longer
        // than this instance, so the back pointer is cleared before it dangles.
        for (const auto& server : web_)
            server->detach();
        web_.clear();
        // The order matters: the thread runs inside the library until StopUpdateThread ends the
        // loop, so joining earlier would block, and ExitProcess must wait until the thread no
        // longer uses the instance.
        calls::stopUpdateThread(f().StopUpdateThread, inst_);
        if (update_.joinable()) update_.join();
        calls::exitProcess(f().ExitProcess, inst_);
        inst_ = nullptr;
    }

    float* GetBufferIn() override { return calls::getBuffer(f().GetBufferIn, inst_); }
    float* GetBufferOut() override { return calls::getBuffer(f().GetBufferOut, inst_); }

    std::uint32_t GetChunkFrames() override {
        // The fallback fits an instance made through InitProcess2, since createInstance2 accepts
        // nothing but the library's default size on that path.
        if (f().GetProcessChunkFrames != nullptr)
            return static_cast<std::uint32_t>(calls::getProcessChunkFrames(f().GetProcessChunkFrames, inst_));
        return calls::getUnsigned(p_.basic_func.GetChunkSizeInFrames);
    }

    std::int32_t GetEstimatedDelay() override {
        return calls::getEstimatedDelay(f().GetEstimatedDelay, inst_);
    }
    VeldorInstance* Native() const override { return inst_; }

    Result<std::unique_ptr<Client>> NewClient() override {
        VeldorClient* client = calls::newClient(p_.client_func.NewClient, inst_);
        if (client == nullptr) return Error::of(kFailedText);
        return std::unique_ptr<Client>(std::make_unique<ClientImpl>(p_, client));
    }

    Error PresetManager_InformChange(const std::string& name, PresetChange_Kind kind) override {
        if (f().PresetManager_InformChange == nullptr) return Error::of(kMissingFunctionText);
        // Allocated with malloc because informChange takes the copy over and frees it with the C
        // allocator; it must not be freed here. The extra byte holds the terminating NUL.
        char* copy = static_cast<char*>(std::malloc(name.size() + 1));
        if (copy == nullptr) return Error::of(kFailedText);
        std::memcpy(copy, name.c_str(), name.size() + 1);
        presets::informChange(f().PresetManager_InformChange, inst_, copy, kind);
        return Error();
    }

    void ProcessAudio(Reader& reader, Writer& writer) override;

    void ProcessAudioInPlace() override { calls::processAudio(f().ProcessAudio, inst_); }

    Error SaveState() override {
        if (f().SaveState == nullptr) return Error::of(kMissingFunctionText);
        if (calls::saveState(f().SaveState, inst_) < 0) return Error::of(kFailedText);
        return Error();
    }

    bool Terminate() override {
        // True also covers the cases where nothing was asked of the library: a closed instance or
        // a library without the function.
        if (inst_ == nullptr || f().TerminateProcess == nullptr) return true;
        return calls::terminateProcess(f().TerminateProcess, inst_) == 0;
    }

    Result<std::shared_ptr<WebServer>> Webserver(std::uint32_t httpPort, std::uint32_t httpsPort) override {
        if (p_.webserver_func.Webserver == nullptr) return Error::of(kMissingFunctionText);
        const VeldorServerId id = calls::webserver(p_.webserver_func.Webserver, httpPort, httpsPort, inst_);
        if (id == -1) return Error::of(kFailedText);
        auto server = std::make_shared<WebServerImpl>(p_, id, this);
        // The list shares ownership, so Close can still stop the server after the caller has
        // dropped its pointer.
        web_.push_back(server);
        return std::shared_ptr<WebServer>(server);
    }

    Error SetMetadata(const std::string& key, const std::string& value) override {
        if (f().SetMetadata == nullptr) return Error::of(kMissingFunctionText);
        calls::setMetadata(f().SetMetadata, inst_, key.c_str(), value.c_str());
        return Error();
    }

    std::map<std::string, std::string> GetMetadataInfos() override;

    // The update loop on a thread of its own, until StopUpdateThread ends it.
    void startUpdateThread(std::uint32_t argument) {
        // Captures the function and the handle by value, not this, so the thread reads no member
        // of the object.
        update_ = std::thread([start = f().StartUpdateThread, inst = inst_, argument] {
            calls::startUpdateThread(start, inst, argument);
        });
    }

    Error waitUpdateThreadReady(std::chrono::nanoseconds duration) {
        if (calls::waitUpdateThreadReady(f().WaitUpdateThreadReady, inst_, millisecondsOf(duration)) != 0)
            return Error::of(kTimeoutText);
        return Error();
    }

    void removeServer(VeldorServerId id) {
        const auto it = std::find_if(web_.begin(), web_.end(), [id](const auto& s) { return s->id() == id; });
        if (it == web_.end()) return;
        (*it)->detach();
        // This runs inside the server's own Stop. The caller's pointer, or the copied list in
        // Close, keeps the server alive when the list's reference goes.
        web_.erase(it);
    }

  private:
    const InstanceFuncs& f() const { return p_.instance_func; }
    // Frames times channels, as the samples are interleaved: 480 frames of 2 channels are 960
    // floats. Widening comes before the multiplication, so the product is formed in size_t.
    std::size_t bufferFloats() {
        return std::size_t(GetChunkFrames()) * calls::getUnsigned(p_.basic_func.GetChannelCount);
    }

    ProcessRecord p_;
    VeldorInstance* inst_;
    std::thread update_;
    std::vector<std::shared_ptr<WebServerImpl>> web_;  // in creation order
    std::shared_ptr<Parameters> params_;               // kept open while the instance runs
};

Error WebServerImpl::Stop(std::chrono::nanoseconds timeout) {
    if (p_.webserver_func.Webserver_Stop == nullptr) return Error::of(kMissingFunctionText);
    if (id_ == -1) return Error();
    if (calls::webserver_Stop(p_.webserver_func.Webserver_Stop, id_, millisecondsOf(timeout)) < 0)
        return Error::of(kFailedText);
    // Reached only after a successful stop; a server that failed to stop stays listed, and the
    // instance's Close tries it again.
    if (owner_ != nullptr) owner_->removeServer(id_);
    return Error();
}

// Hands whole chunks to the writer. With 480 frames of 2 channels a chunk is 3840 bytes; an input
// of 5000 bytes gives one full chunk, then 1160 bytes padded with 2680 zeros, so 7680 bytes are
// written.
void InstanceImpl::ProcessAudio(Reader& reader, Writer& writer) {
    // The instance's own chunk: the library's buffers hold GetChunkFrames frames, which differ
    // from the library's default chunk size for an instance made with another size.
    const std::size_t chunk = bufferFloats() * sizeof(float);
    auto* in = reinterpret_cast<std::byte*>(GetBufferIn());
    auto* out = reinterpret_cast<const std::byte*>(GetBufferOut());
    if (chunk == 0 || chunk > kMaxChunkBytes || in == nullptr || out == nullptr) return;
    for (;;) {
        std::size_t got = 0;
        Error readError;
        // A read may deliver less than asked, so it is repeated until the chunk is full. The
        // reader has to signal the end of input as an error, because nothing else ends this loop
        // early.
        while (got < chunk && !readError) {
            const Reader::Outcome read = reader.Read({in + got, chunk - got});
            // Limits the count to the space offered, so a reader that reports too much cannot push
            // got past the chunk.
            got += std::min(read.bytes, chunk - got);
            readError = read.error;
        }
        // Input that ends exactly on a chunk border adds no extra chunk of silence.
        if (got == 0) return;
        // The rest of a short last chunk is silence, not the previous chunk's samples.
        if (got < chunk) std::memset(in + got, 0, chunk - got);
        ProcessAudioInPlace();
        if (writer.Write({out, chunk})) return;
        // Looked at only after the write, so bytes that arrived together with the error are still
        // processed.
        if (readError) return;
    }
}

std::map<std::string, std::string> InstanceImpl::GetMetadataInfos() {
    std::map<std::string, std::string> pairs;
    if (f().GetMetadataInfos == nullptr) return pairs;
    char** list = calls::getMetadataInfos(f().GetMetadataInfos, inst_);
    if (list == nullptr) return pairs;
    // The list alternates keys and values and ends with a null pointer: "a", "1", "b", "2", null
    // gives two pairs. A repeated key keeps its last value.
    for (char** key = list; *key != nullptr;) {
        char** value = calls::nextMetadataInfo(key);
        if (*value == nullptr) {
            plog::Level(logcore::kError, "GetMetadataInfos returned key without value");
            // Leaves the loop instead of returning, so the pairs read so far are kept and the list
            // is still freed below.
            break;
        }
        pairs[*key] = *value;
        key = calls::nextMetadataInfo(value);
    }
    if (f().FreeMetadataInfos != nullptr) calls::freeMetadataInfos(f().FreeMetadataInfos, list);
    return pairs;
}

}  // namespace

Result<std::unique_ptr<Instance>> createInstance2(const ProcessRecord& p, const InstanceTexts& texts,
                                                  std::shared_ptr<Parameters> params,
                                                  const std::string& storageFolder,
                                                  std::uint32_t updateArgument,
                                                  std::uint32_t framesPerChunk) {
    if (!params) return Error::of(kFailedText);
    const InstanceFuncs& f = p.instance_func;
    VeldorInstance* inst = nullptr;
    // InitProcess3 is preferred because it takes the frames per chunk. InitProcess2 has no such
    // argument, so there the request must equal the library's own size.
    if (f.InitProcess3 != nullptr) {
        inst =
            calls::initProcess3(f.InitProcess3, texts.text1.c_str(), texts.text2.c_str(), texts.text3.c_str(),
                                texts.text4.c_str(), storageFolder.c_str(), params->Native(), framesPerChunk);
    } else {
        if (calls::getUnsigned(p.basic_func.GetChunkSizeInFrames) != framesPerChunk)
            return Error::of(kUnsupportedFramesText);
        inst =
            calls::initProcess2(f.InitProcess2, texts.text1.c_str(), texts.text2.c_str(), texts.text3.c_str(),
                                texts.text4.c_str(), storageFolder.c_str(), params->Native());
    }
    if (inst == nullptr) return Error::of(kFailedText);

    // From here the object owns the handle, and leaving early closes it.
    auto instance = std::make_unique<InstanceImpl>(p, params, inst);
    // Set before the update loop starts. The results are dropped because SetMetadata is optional,
    // and a library without it must still give an instance.
    for (const auto& [key, value] : params->GetInitialMetadata())
        (void)instance->SetMetadata(key, value);
    instance->startUpdateThread(updateArgument);
    // Any non-empty value selects the longer wait, even "0".
    const auto wait = params->Get("FILE_MODE").empty() ? std::chrono::nanoseconds(kReadyWait)
                                                       : std::chrono::nanoseconds(kFileModeReadyWait);
    // Terminate has to come before Close, which clears the handle and would turn Terminate into a
    // no-op. Close then joins the update thread.
    if (instance->waitUpdateThreadReady(wait)) {
        (void)instance->Terminate();
        instance->Close();
        return Error::of(kTimeoutText);
    }
    return std::unique_ptr<Instance>(std::move(instance));
}

Result<std::shared_ptr<WebServer>> newWebServerTcp2(const ProcessRecord& p, std::uint32_t a, std::uint32_t b,
                                                    const std::string& text, std::uint32_t n,
                                                    const Parameters& params) {
    if (p.webserver_func.Webserver_tcp2 == nullptr) return Error::of(kMissingFunctionText);
    const VeldorServerId id =
        calls::webserver_tcp2(p.webserver_func.Webserver_tcp2, static_cast<std::int32_t>(a),
                              static_cast<std::int32_t>(b), text.c_str(), n, params.Native());
    if (id == -1) return Error::of(kFailedText);
    // With no owner the server is on no instance's list, so closing an instance does not stop it.
    return std::shared_ptr<WebServer>(std::make_shared<WebServerImpl>(p, id, nullptr));
}

}  // namespace procloader
