#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "procloader/error.h"
#include "veldor/veldor_abi.h"

// A processing instance of the library with its JSON clients and web servers: the host side of
// one instance from creation to shut-down. An instance and its clients and servers are used from
// one thread at a time; the only thread the package starts is the instance's update thread, which
// runs inside the library until Close stops it.
namespace procloader {

// Passed through to the library's PresetManager_InformChange.
using PresetChange_Kind = std::int32_t;

// Where ProcessAudio reads its input bytes: Read fills up to buffer.size() bytes and says how
// many; `error` reports the end of the data or a failure (some bytes may come with it).
class Reader {
  public:
    struct Outcome {
        std::size_t bytes = 0;
        Error error;
    };
    virtual ~Reader() = default;
    virtual Outcome Read(std::span<std::byte> buffer) = 0;
};

// Where ProcessAudio writes its output: all of `data`, or an error.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual Error Write(std::span<const std::byte> data) = 0;
};

// One JSON command client of an instance; must not outlive it. Closed once by Close (or the
// destructor).
class Client {
  public:
    virtual ~Client() = default;
    virtual void Close() = 0;
    // The answer ("" when the library answers null) and whether the command changed settings.
    virtual std::pair<std::string, bool> ProcessJSONString(const std::string& json) = 0;
};

// A web server of the library: of an instance, or of none (Process::Webserver).
class WebServer {
  public:
    virtual ~WebServer() = default;
    // Whether the HTTP and the HTTPS port listen; both false without the library's
    // Webserver_Status, or for a server it does not know (stopped).
    virtual std::pair<bool, bool> Status() = 0;
    // Stops the server within the time-out (whole milliseconds); a server of an instance leaves
    // the instance's list.
    virtual Error Stop(std::chrono::nanoseconds timeout) = 0;
};

class Instance {
  public:
    virtual ~Instance() = default;

    // The library's interleaved float buffers, GetChunkFrames x channels.
    virtual std::span<float> BufferInFloats() = 0;
    virtual std::span<float> BufferOutFloats() = 0;
    // Stops the instance's web servers (2 s each), the update thread (and waits for it), and
    // frees the instance. The destructor closes too; a second Close does nothing.
    virtual void Close() = 0;
    virtual float* GetBufferIn() = 0;
    virtual float* GetBufferOut() = 0;
    virtual std::uint32_t GetChunkFrames() = 0;
    virtual std::int32_t GetEstimatedDelay() = 0;
    virtual VeldorInstance* Native() const = 0;
    virtual Result<std::unique_ptr<Client>> NewClient() = 0;
    virtual Error PresetManager_InformChange(const std::string& name, PresetChange_Kind kind) = 0;
    // Chunk by chunk from the reader to the writer until either reports an error. A short last
    // read is padded with silence and still processed and written as a whole chunk.
    virtual void ProcessAudio(Reader& reader, Writer& writer) = 0;
    // [audio-thread] One chunk from the library's own input buffer to its own output buffer.
    virtual void ProcessAudioInPlace() = 0;
    virtual Error SaveState() = 0;
    // Whether the library terminated the instance's processing (true without TerminateProcess).
    virtual bool Terminate() = 0;
    virtual Result<std::shared_ptr<WebServer>> Webserver(std::uint32_t httpPort, std::uint32_t httpsPort) = 0;

    // The instance's metadata.
    virtual Error SetMetadata(const std::string& key, const std::string& value) = 0;
    // The library's key and value pairs (none without GetMetadataInfos). A key the library left
    // without a value is logged and dropped.
    virtual std::map<std::string, std::string> GetMetadataInfos() = 0;
};

}  // namespace procloader
