#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audioservice/dyn_loader.h"
#include "veldor/veldor_abi.h"

// One instance of the processing library as the service uses it: its parameters, the instance,
// the library's update loop on a thread the wrapper owns, the instance's web server, and the close
// in the library's order (web server, update loop, instance; the parameters last).

namespace quiral {

// [threads] Written by the thread that owns it (the instance thread); the web server id and, in
// CProcessingInstance, the name also by the registry-watch thread under the owner's instance lock,
// while the owner is in its audio loop. No lock inside. One wrapper serves exactly one library
// instance: a restart builds a new one.
class CInstance {
  public:
    // A JSON client of the wrapper's instance, for single commands: made right before use, held
    // through a shared pointer and released right after. It must not outlive the instance.
    class CClient {
      public:
        // NewClient of the instance (null when the wrapper has none, or the library gives none).
        explicit CClient(const CInstance& instance);
        // DeleteClient, when the library gave a client.
        ~CClient();
        CClient(const CClient&) = delete;
        CClient& operator=(const CClient&) = delete;

        // The library's handle; null when it gave none (the caller decides what that means).
        VeldorClient* Handle() const noexcept { return client_; }

        // One command (UTF-8) and the library's answer, copied; "" for a null answer. The
        // library's "changed" flag is not used. Needs a client (Handle() not null).
        std::string ProcessJson(const std::string& command) const;

      private:
        const helper::CDynLoader& loader_;
        VeldorClient* client_ = nullptr;
    };

    // `loader` is the loaded library's table; it must outlive the wrapper.
    explicit CInstance(const helper::CDynLoader& loader) noexcept : loader_(loader) {}
    // CloseLibraryInstance, then FreeParameters of the parameters held.
    virtual ~CInstance();
    CInstance(const CInstance&) = delete;
    CInstance& operator=(const CInstance&) = delete;

    const helper::CDynLoader& Loader() const noexcept { return loader_; }

    // The parameters the instance is created from (from NewParameters), owned from here on: freed
    // with FreeParameters by the destructor (or by a later SetParameters). Set before creation.
    void SetParameters(VeldorParams* parameters) noexcept;
    VeldorParams* Parameters() const noexcept { return parameters_; }

    // A metadata pair handed to SetMetadata once the instance exists, in the order queued.
    void QueueMetadata(std::string key, std::string value);

    // Creates the instance from the parameters: InitProcess3 with the chunk size when the library
    // has it, else InitProcess2; the four leading texts are passed unchanged (the service passes
    // empty ones), `folder` is the instance's storage folder. Then the queued metadata, then the
    // update loop on the wrapper's thread. True when the loop is ready within 5000 ms. False, with
    // no thread, when the library gives no instance; false, with the instance and its thread in
    // place (closed as usual), when the loop is not ready in time. A thread the system cannot make
    // raises std::system_error. [owner]
    bool CreateLibraryInstance(const std::string& t1, const std::string& t2, const std::string& t3,
                               const std::string& t4, std::u16string_view folder);

    // Stops the web server (1000 ms) when one is known and Webserver_Stop is bound, stops the
    // update loop and joins its thread, then ExitProcess. Blocks until the loop has returned. Does
    // nothing without an instance, so a second call is harmless. [owner]
    void CloseLibraryInstance();

    // The library's instance; null before creation, after a failed one and after the close.
    VeldorInstance* Instance() const noexcept { return instance_; }

    // The id of the instance's web server, kNoWebServer when none is known.
    static constexpr VeldorServerId kNoWebServer = -1;
    VeldorServerId WebServerId() const noexcept { return webServerId_; }
    void SetWebServerId(VeldorServerId id) noexcept { webServerId_ = id; }

  protected:
    // [update-thread] Called before the library's update loop starts and after it returned.
    // They do nothing here.
    virtual void OnUpdateThreadStart() {}
    virtual void OnUpdateThreadStop() {}

  private:
    void RunUpdateThread();

    const helper::CDynLoader& loader_;
    VeldorParams* parameters_ = nullptr;
    VeldorInstance* instance_ = nullptr;
    std::thread updateThread_;
    std::vector<std::pair<std::string, std::string>> pendingMetadata_;
    VeldorServerId webServerId_ = kNoWebServer;
};

// The service's wrapper: the update thread takes the device instance's name as its log name.
class CProcessingInstance final : public CInstance {
  public:
    using CInstance::CInstance;
    // Closes first, so that the update thread has left the hooks below before they are gone.
    ~CProcessingInstance() override;

    // The device instance's name, kept equal to it by the owner: set before creation, and by the
    // registry watch on a name change.
    void SetName(std::u16string name) { name_ = std::move(name); }
    const std::u16string& Name() const noexcept { return name_; }

  protected:
    // Sets the thread's log name to the name, then logs VERB "OnUpdateThreadStart".
    void OnUpdateThreadStart() override;
    // Logs VERB "OnUpdateThreadStop".
    void OnUpdateThreadStop() override;

  private:
    std::u16string name_;
};

}  // namespace quiral
