// The kit over a Chromium-family browser, driven over its debugging protocol on the message
// channel of platform/child_process.h: NUL-ended JSON messages, commands with ids and their
// replies, events. All protocol traffic runs on the window thread; other threads only queue
// dispatch ids and wake the loop.

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/shell_execute.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "webview/json_codec.h"
#include "webview/webview.h"

namespace webview {

namespace {

using Clock = std::chrono::steady_clock;
using windowstools::Placement;
using windowstools::WindowBounds;

// How often the window's placement is read; the page's resize event reads it at once as well.
constexpr std::chrono::milliseconds kPollInterval(250);
// How long the browser may take to show its first page and to answer the set-up commands.
constexpr std::chrono::seconds kStartLimit(30);
// How long a browser asked to close may take before it is ended.
constexpr std::chrono::seconds kCloseLimit(10);
// The data folder from the setting is taken when it fits in this many UTF-16 units.
constexpr std::size_t kMaxPath = 260;

// The page function that the resize event calls; it only makes the kit read the placement.
constexpr std::string_view kResizeBinding = "__webview_resized";

// Runs first in every document: turns each bound page function into one that returns a promise,
// settled when the program answers by its sequence number.
constexpr std::string_view kShim = R"js((() => {
  if (window.__webview) return;
  const pending = new Map();
  let next = 0;
  const promised = (raw) => (...args) => new Promise((resolve, reject) => {
    const seq = ++next;
    pending.set(seq, { resolve, reject });
    try {
      raw(JSON.stringify({ seq, args }));
    } catch (e) {
      pending.delete(seq);
      reject(String(e));
    }
  });
  Object.defineProperty(window, '__webview', { value: Object.freeze({
    wrap(name) {
      const raw = window[name];
      if (typeof raw === 'function') window[name] = promised(raw);
    },
    settle(seq, ok, value) {
      const p = pending.get(seq);
      if (!p) return;
      pending.delete(seq);
      (ok ? p.resolve : p.reject)(value);
    },
  }) });
  window.addEventListener('resize', () => {
    if (typeof window.__webview_resized === 'function') window.__webview_resized('');
  });
})();)js";

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string StringMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Member(object, name);
    return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                                 : std::string();
}

std::optional<std::int64_t> IntMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Member(object, name);
    if (value == nullptr || !value->IsInt64()) return std::nullopt;
    return value->GetInt64();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "http://127.0.0.1:<port>" when `url` is a page of the manager's own server, else empty.
std::string LoopbackOrigin(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!StartsWith(url, prefix)) return {};
    std::size_t end = prefix.size();
    while (end < url.size() && url[end] >= '0' && url[end] <= '9')
        ++end;
    if (end == prefix.size() || end - prefix.size() > 5) return {};
    if (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') return {};
    return std::string(url.substr(0, end));
}

std::string DataFolder() {
    if (auto setting = platform::getEnvironment("WEBVIEW2_DATA_FOLDER"); setting && !setting->empty())
        if (platform::utf8ToUtf16(*setting).size() <= kMaxPath) return *setting;
    const auto appData = platform::userAppDataFolder();
    if (!appData) return {};
    const std::filesystem::path program = platform::pathFromUtf8(platform::executablePath());
    return platform::utf8FromPath(*appData / program.filename());
}

Placement PlacementOf(const std::string& state) {
    if (state == "minimized") return Placement::kMinimized;
    if (state == "maximized" || state == "fullscreen") return Placement::kMaximized;
    return Placement::kNormal;
}

class BrowserKit final : public Kit, public windowstools::IMainWindow {
  public:
    explicit BrowserKit(const BrowserOptions& options)
        : options_(options), openOutside_(options.openOutside) {
        if (!openOutside_)
            openOutside_ = [](const std::string& url) { platform::shellExecute("open", url, {}); };
    }

    ~BrowserKit() override { Destroy(); }

    // Starts the browser and attaches its page. On failure the browser is ended, with the reason
    // in *error.
    bool Start(std::string* error);

    // Kit
    void SetHost(IKitHost* host) override { host_ = host; }
    void Bind(const std::string& name, std::uint32_t id) override;
    void Return(const std::string& seq, int status, const std::string& result) override;
    void Dispatch(std::uint32_t id) override;
    void Init(const std::string& script) override;
    void Eval(const std::string& script) override;
    void Navigate(const std::string& url) override;
    void SetTitle(const std::string& title) override;
    void SetSize(std::int32_t width, std::int32_t height, Hint hint) override;
    void Run() override;
    void Terminate() override;
    void Destroy() override { Terminate(); }
    void* Window() override { return nullptr; }  // no native handle to give
    windowstools::IMainWindow& MainWindow() override { return *this; }

    // IMainWindow: hiding is minimising (a browser window cannot be hidden from the protocol). A
    // window the user closed while a close only hides it opens again when it is shown, restored,
    // maximised or brought to the front.
    windowstools::WindowProcedure& Procedure() override { return procedure_; }
    void ShowWindow() override { ShowState("normal"); }
    void HideWindow() override { SetState("minimized"); }
    void MaximizeWindow() override { ShowState("maximized"); }
    void RestoreWindow() override { ShowState("normal"); }
    void SetForegroundWindow() override;
    void CloseWindow() override;
    bool IsWindowVisible() override { return !closed_ && placement_ != Placement::kMinimized; }
    bool IsWindowMinimize() override { return !closed_ && placement_ == Placement::kMinimized; }
    void SetWindowPosSize(std::int32_t left, std::int32_t top, std::int32_t width,
                          std::int32_t height) override;

  private:
    using ReplyHandler = std::function<void(const rapidjson::Value* result, const std::string& error)>;

    // Sends a command to the browser (`onPage`: to the page's session) with its JSON parameters.
    std::uint64_t Send(std::string_view method, const std::string& params, bool onPage,
                       ReplyHandler onReply = {});
    // Reads until the reply to `id` has been handled; false when the browser ended or the time ran out.
    bool Await(std::uint64_t id, Clock::time_point deadline);
    // One wait on the channel; false once it has closed.
    bool Pump(std::chrono::milliseconds timeout, bool awaiting);
    void Handle(const std::string& message, bool awaiting);
    void HandleEvent(const std::string& method, const rapidjson::Value& params);
    void HandleBindingCalled(const rapidjson::Value& params);
    void HandleRequestPaused(const rapidjson::Value& params);
    void RunDeferred();
    void RunDispatches();
    void PollBounds();
    void SetState(const char* state);
    // SetState on a window that is open, or opened again.
    void ShowState(const char* state);
    // The user closed the window (its page or the whole browser went): with minimise-on-close the
    // browser is ended and the window stays closed until it is shown again (true); else the
    // window's end ends the loop (false).
    bool OnUserClose();
    // Closes the browser (ending it when it takes too long), waits for it and forgets its page.
    void EndBrowser();
    // A new browser with what the program gave the old one: its page functions, its document
    // scripts, its last placement and its page.
    void Reopen();
    void WaitForDispatch();
    // Waits for the replies to the page functions and document scripts sent so far: a document
    // that starts before the browser has taken them runs without them.
    void AwaitPageSetUp();
    void SendNavigate(const std::string& url);
    void OpenOutside(const std::string& url);
    bool IsManagerPage(std::string_view url) const;

    IKitHost* host_ = nullptr;
    const BrowserOptions options_;
    std::function<void(const std::string&)> openOutside_;
    std::optional<platform::ChildProcess> browser_;
    platform::ChannelWaker waker_;
    std::string inbox_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, ReplyHandler> replies_;
    std::deque<std::string> deferred_;  // page calls that came while a reply was awaited
    bool ended_ = false;                // the channel closed: the browser is gone
    bool terminated_ = false;
    bool pageClosed_ = false;  // the window's page went while the browser ran on
    bool closed_ = false;      // the user closed the window, which is to open again when shown

    std::string targetId_;
    std::string sessionId_;
    std::int64_t windowId_ = -1;
    std::map<std::string, std::uint32_t> bindings_;
    // What a new browser's page gets again: the scripts for every new document in the order they
    // came (the shim excepted), the page's address and the window's last normal bounds.
    std::vector<std::string> documentScripts_;
    std::string pageUrl_;
    std::optional<WindowBounds> normalBounds_;
    std::vector<std::uint64_t> pendingSetUp_;  // commands whose replies a navigation waits for

    // What the page holds: its frames and script contexts, for telling who called a function.
    struct Frame {
        std::string url;
        bool top = false;
    };
    struct Context {
        std::string frameId;
        bool isDefault = false;
    };
    std::map<std::string, Frame> frames_;
    std::map<std::int64_t, Context> contexts_;
    std::string pageOrigin_;  // of the manager's page, from Navigate
    std::optional<std::string> title_;

    windowstools::WindowProcedure procedure_;
    Placement placement_ = Placement::kNormal;
    bool polling_ = false;
    Clock::time_point nextPoll_{};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;  // for the loop of a closed window, which has no channel
    std::deque<std::uint32_t> queue_;
};

bool BrowserKit::Start(std::string* error) {
    const BrowserOptions& options = options_;
    std::string program = options.program;
    if (program.empty()) program = platform::getEnvironment(browserSetting).value_or("chromium");
    const std::string data = DataFolder();
    if (data.empty()) {
        *error = "no folder for the browser's data";
        return false;
    }
    std::vector<std::string> arguments = {
        "--user-data-dir=" + data,    "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
        "--app=about:blank",
    };
    if (options.headless) {
        arguments.push_back("--headless");
        arguments.push_back("--disable-gpu");
    }
    // The browser refuses to start as the superuser with its sandbox on.
    if (platform::runsAsSuperuser()) arguments.push_back("--no-sandbox");
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    // Without a window the browser ignores the app page and opens its new-tab page, whose own
    // navigation would race the manager's: it starts on the blank page instead.
    if (options.headless) arguments.push_back("about:blank");

    platform::ChildOptions childOptions;
    childOptions.channel = true;
    std::uint32_t failure = 0;
    browser_ = platform::ChildProcess::start(program, arguments, childOptions, &failure);
    if (!browser_) {
        *error = "the browser " + program + " could not be started (error " + std::to_string(failure) + ")";
        return false;
    }

    const Clock::time_point deadline = Clock::now() + kStartLimit;
    auto fail = [&](const std::string& why) {
        *error = why;
        EndBrowser();
        return false;
    };
    if (!Await(Send("Target.setDiscoverTargets", R"({"discover":true})", false), deadline))
        return fail("the browser did not answer");
    while (targetId_.empty() && !ended_ && Clock::now() < deadline)
        Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), true);
    if (targetId_.empty()) return fail("the browser showed no page");

    const std::uint64_t attach =
        Send("Target.attachToTarget", R"({"targetId":)" + JsonString(targetId_) + R"(,"flatten":true})",
             false, [this](const rapidjson::Value* result, const std::string&) {
                 if (result != nullptr) sessionId_ = StringMember(*result, "sessionId");
             });
    if (!Await(attach, deadline) || sessionId_.empty())
        return fail("the browser's page could not be attached");
    const std::uint64_t window =
        Send("Browser.getWindowForTarget", R"({"targetId":)" + JsonString(targetId_) + "}", false,
             [this](const rapidjson::Value* result, const std::string&) {
                 if (result != nullptr) windowId_ = IntMember(*result, "windowId").value_or(-1);
             });
    Send("Page.enable", "{}", true);
    Send("Runtime.enable", "{}", true);
    // Every document request of the page stops for a decision: the manager's page loads, any other
    // goes to the default browser.
    Send("Fetch.enable",
         R"({"patterns":[{"urlPattern":"*","resourceType":"Document","requestStage":"Request"}]})", true);
    Send("Runtime.addBinding", R"({"name":)" + JsonString(kResizeBinding) + "}", true);
    const std::uint64_t shim =
        Send("Page.addScriptToEvaluateOnNewDocument", R"({"source":)" + JsonString(kShim) + "}", true);
    if (!Await(window, deadline) || !Await(shim, deadline))
        return fail("the browser's page could not be set up");
    return true;
}

std::uint64_t BrowserKit::Send(std::string_view method, const std::string& params, bool onPage,
                               ReplyHandler onReply) {
    const std::uint64_t id = nextId_++;
    std::string message = R"({"id":)" + std::to_string(id) + R"(,"method":)" + JsonString(method);
    if (onPage) message += R"(,"sessionId":)" + JsonString(sessionId_);
    message += R"(,"params":)" + params + "}";
    message.push_back('\0');
    replies_[id] = std::move(onReply);
    if (!browser_ || ended_ || !browser_->writeChannel(message)) replies_.erase(id);
    return id;
}

bool BrowserKit::Await(std::uint64_t id, Clock::time_point deadline) {
    while (replies_.count(id) != 0) {
        const auto now = Clock::now();
        if (ended_ || now >= deadline) return false;
        Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), true);
    }
    return !ended_;
}

bool BrowserKit::Pump(std::chrono::milliseconds timeout, bool awaiting) {
    if (!browser_ || ended_) return false;
    platform::ChannelRead read = browser_->readChannel(waker_, timeout);
    switch (read.status) {
        case platform::ChannelRead::Status::kData:
            break;
        case platform::ChannelRead::Status::kClosed:
            ended_ = true;
            replies_.clear();
            return false;
        case platform::ChannelRead::Status::kWoken:
            // A wake that came while a reply was awaited is the loop's: give it back.
            if (awaiting) waker_.wake();
            return true;
        case platform::ChannelRead::Status::kTimedOut:
            return true;
    }
    inbox_ += read.data;
    std::size_t start = 0;
    for (std::size_t end; (end = inbox_.find('\0', start)) != std::string::npos; start = end + 1)
        Handle(inbox_.substr(start, end - start), awaiting);
    inbox_.erase(0, start);
    return true;
}

void BrowserKit::Handle(const std::string& message, bool awaiting) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
    if (document.HasParseError() || !document.IsObject()) return;
    if (const auto id = Member(document, "id"); id != nullptr && id->IsUint64()) {
        const auto found = replies_.find(id->GetUint64());
        if (found == replies_.end()) return;
        ReplyHandler handler = std::move(found->second);
        replies_.erase(found);
        if (!handler) return;
        const rapidjson::Value* error = Member(document, "error");
        if (error != nullptr)
            handler(nullptr, StringMember(*error, "message"));
        else
            handler(Member(document, "result"), {});
        return;
    }
    const std::string method = StringMember(document, "method");
    // A page call runs program code, which may await replies of its own: while a reply is
    // awaited, calls wait their turn in the loop, in the order they came.
    if (awaiting && method == "Runtime.bindingCalled") {
        deferred_.push_back(message);
        return;
    }
    static const rapidjson::Value none(rapidjson::kObjectType);
    const rapidjson::Value* params = Member(document, "params");
    HandleEvent(method, params != nullptr ? *params : none);
}

void BrowserKit::HandleEvent(const std::string& method, const rapidjson::Value& params) {
    if (method == "Runtime.bindingCalled")
        HandleBindingCalled(params);
    else if (method == "Fetch.requestPaused")
        HandleRequestPaused(params);
    else if (method == "Runtime.executionContextCreated") {
        const rapidjson::Value* context = Member(params, "context");
        if (context == nullptr) return;
        const auto id = IntMember(*context, "id");
        const rapidjson::Value* aux = Member(*context, "auxData");
        if (!id || aux == nullptr) return;
        const rapidjson::Value* isDefault = Member(*aux, "isDefault");
        contexts_[*id] = Context{StringMember(*aux, "frameId"), isDefault != nullptr && isDefault->IsTrue()};
    } else if (method == "Runtime.executionContextDestroyed") {
        if (const auto id = IntMember(params, "executionContextId")) contexts_.erase(*id);
    } else if (method == "Runtime.executionContextsCleared")
        contexts_.clear();
    else if (method == "Page.frameNavigated") {
        const rapidjson::Value* frame = Member(params, "frame");
        if (frame != nullptr)
            frames_[StringMember(*frame, "id")] =
                Frame{StringMember(*frame, "url"), Member(*frame, "parentId") == nullptr};
    } else if (method == "Page.frameDetached")
        frames_.erase(StringMember(params, "frameId"));
    else if (method == "Page.domContentEventFired") {
        // The window shows the document's title: a new document gets the program's again.
        if (title_) Eval("document.title = " + JsonString(*title_) + ";");
    } else if (method == "Page.windowOpen")
        OpenOutside(StringMember(params, "url"));
    else if (method == "Target.targetCreated") {
        const rapidjson::Value* info = Member(params, "targetInfo");
        if (info == nullptr || StringMember(*info, "type") != "page") return;
        const std::string id = StringMember(*info, "targetId");
        if (targetId_.empty())
            targetId_ = id;
        else if (StringMember(*info, "openerId") == targetId_)
            // A window the page opened: its address went to the default browser (Page.windowOpen).
            Send("Target.closeTarget", R"({"targetId":)" + JsonString(id) + "}", false);
    } else if (method == "Target.targetDestroyed") {
        if (!targetId_.empty() && StringMember(params, "targetId") == targetId_) pageClosed_ = true;
    }
}

bool BrowserKit::IsManagerPage(std::string_view url) const {
    if (pageOrigin_.empty() || !StartsWith(url, pageOrigin_)) return false;
    const std::string_view rest = url.substr(pageOrigin_.size());
    // The program navigates to "/index.html", which the server redirects to "/".
    return rest == "/" || rest == "/index.html" || StartsWith(rest, "/?") || StartsWith(rest, "/#");
}

void BrowserKit::HandleBindingCalled(const rapidjson::Value& params) {
    const std::string name = StringMember(params, "name");
    if (name == kResizeBinding) {
        PollBounds();
        return;
    }
    const auto binding = bindings_.find(name);
    const auto contextId = IntMember(params, "executionContextId");
    if (binding == bindings_.end() || !contextId || host_ == nullptr) return;
    // Only the manager's own page, in its top-level document's main world, is answered; a call
    // from any other document (an instance's page below /dev/ among them) is dropped unanswered.
    const auto context = contexts_.find(*contextId);
    if (context == contexts_.end() || !context->second.isDefault) return;
    const auto frame = frames_.find(context->second.frameId);
    if (frame == frames_.end() || !frame->second.top || !IsManagerPage(frame->second.url)) return;

    rapidjson::Document payload;
    const std::string text = StringMember(params, "payload");
    payload.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (payload.HasParseError()) return;
    const auto seq = IntMember(payload, "seq");
    const rapidjson::Value* args = Member(payload, "args");
    if (!seq || args == nullptr || !args->IsArray()) return;
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    args->Accept(writer);
    host_->OnCall(binding->second, std::to_string(*contextId) + ":" + std::to_string(*seq),
                  std::string(buffer.GetString(), buffer.GetSize()));
}

void BrowserKit::HandleRequestPaused(const rapidjson::Value& params) {
    const std::string requestId = JsonString(StringMember(params, "requestId"));
    const rapidjson::Value* request = Member(params, "request");
    const std::string url = request != nullptr ? StringMember(*request, "url") : std::string();
    // The page's own frames may hold other documents (their calls are not answered); the window
    // itself shows the manager's page and nothing else.
    if (StringMember(params, "frameId") != targetId_ || IsManagerPage(url)) {
        Send("Fetch.continueRequest", R"({"requestId":)" + requestId + "}", true);
        return;
    }
    Send("Fetch.failRequest", R"({"requestId":)" + requestId + R"(,"errorReason":"Aborted"})", true);
    OpenOutside(url);
}

void BrowserKit::OpenOutside(const std::string& url) {
    // Only web addresses leave the window: the shell would run a program for some other schemes.
    if (StartsWith(url, "http://") || StartsWith(url, "https://")) openOutside_(url);
}

void BrowserKit::Bind(const std::string& name, std::uint32_t id) {
    bindings_[name] = id;
    pendingSetUp_.push_back(Send("Runtime.addBinding", R"({"name":)" + JsonString(name) + "}", true));
    Init("window.__webview.wrap(" + JsonString(name) + ");");
}

void BrowserKit::Return(const std::string& seq, int status, const std::string& result) {
    const std::size_t colon = seq.find(':');
    if (colon == std::string::npos) return;
    // `result` is JSON that the program wrote, so it stands in the script as a literal.
    const std::string expression = "window.__webview.settle(" + seq.substr(colon + 1) + ", " +
                                   (status == 0 ? "true" : "false") + ", " + result + ");";
    Send("Runtime.evaluate",
         R"({"expression":)" + JsonString(expression) + R"(,"contextId":)" + seq.substr(0, colon) + "}",
         true);
}

void BrowserKit::Dispatch(std::uint32_t id) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(id);
    waker_.wake();
    queueChanged_.notify_one();
}

void BrowserKit::Init(const std::string& script) {
    documentScripts_.push_back(script);
    pendingSetUp_.push_back(
        Send("Page.addScriptToEvaluateOnNewDocument", R"({"source":)" + JsonString(script) + "}", true));
}

void BrowserKit::Eval(const std::string& script) {
    Send("Runtime.evaluate", R"({"expression":)" + JsonString(script) + "}", true);
}

void BrowserKit::Navigate(const std::string& url) {
    pageOrigin_ = LoopbackOrigin(url);
    pageUrl_ = url;
    SendNavigate(url);
}

void BrowserKit::AwaitPageSetUp() {
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    for (const std::uint64_t id : pendingSetUp_)
        Await(id, deadline);
    pendingSetUp_.clear();
}

void BrowserKit::SendNavigate(const std::string& url) {
    AwaitPageSetUp();
    Send("Page.navigate", R"({"url":)" + JsonString(url) + "}", true);
}

void BrowserKit::SetTitle(const std::string& title) {
    title_ = title;
    Eval("document.title = " + JsonString(title) + ";");
}

void BrowserKit::SetSize(std::int32_t width, std::int32_t height, Hint hint) {
    // The protocol sets a window's size but no bounds for the user's resizing: the least and
    // largest sizes are not kept.
    if (hint == Hint::kNone || hint == Hint::kFixed) SetWindowPosSize(-1, -1, width, height);
}

void BrowserKit::SetState(const char* state) {
    if (windowId_ < 0) return;
    Send("Browser.setWindowBounds",
         R"({"windowId":)" + std::to_string(windowId_) + R"(,"bounds":{"windowState":")" + state + R"("}})",
         false, [this](const rapidjson::Value*, const std::string&) { PollBounds(); });
}

void BrowserKit::ShowState(const char* state) {
    if (closed_) Reopen();
    SetState(state);
}

void BrowserKit::SetForegroundWindow() {
    if (closed_) Reopen();
    Send("Page.bringToFront", "{}", true);
}

void BrowserKit::CloseWindow() {
    if (procedure_.OnClose())
        HideWindow();
    else if (closed_)
        Terminate();  // nothing left to close: the window's end ends the loop
    else
        Send("Browser.close", "{}", false);
}

void BrowserKit::SetWindowPosSize(std::int32_t left, std::int32_t top, std::int32_t width,
                                  std::int32_t height) {
    if (windowId_ < 0) return;
    std::string bounds;
    auto add = [&](const char* key, std::int32_t value) {
        if (value < 0) return;
        bounds += std::string(bounds.empty() ? "" : ",") + "\"" + key + "\":" + std::to_string(value);
    };
    if (left >= 0 && top >= 0) {
        add("left", left);
        add("top", top);
    }
    add("width", width);
    add("height", height);
    if (!bounds.empty())
        Send("Browser.setWindowBounds",
             R"({"windowId":)" + std::to_string(windowId_) + R"(,"bounds":{)" + bounds + "}}", false,
             [this](const rapidjson::Value*, const std::string& error) {
                 if (!error.empty()) std::fprintf(stderr, "set_window_pos Error: %s\n", error.c_str());
                 PollBounds();
             });
    SetForegroundWindow();
}

void BrowserKit::PollBounds() {
    if (windowId_ < 0 || polling_) return;
    polling_ = true;
    nextPoll_ = Clock::now() + kPollInterval;
    Send("Browser.getWindowBounds", R"({"windowId":)" + std::to_string(windowId_) + "}", false,
         [this](const rapidjson::Value* result, const std::string&) {
             polling_ = false;
             const rapidjson::Value* bounds = result != nullptr ? Member(*result, "bounds") : nullptr;
             if (bounds == nullptr) return;
             const auto value = [&](const char* key) {
                 return static_cast<std::int32_t>(IntMember(*bounds, key).value_or(0));
             };
             placement_ = PlacementOf(StringMember(*bounds, "windowState"));
             const WindowBounds outer{value("left"), value("top"), value("width"), value("height")};
             if (placement_ == Placement::kNormal) normalBounds_ = outer;
             procedure_.Observe(placement_, outer);
         });
}

void BrowserKit::RunDeferred() {
    while (!deferred_.empty() && !terminated_) {
        const std::string message = std::move(deferred_.front());
        deferred_.pop_front();
        Handle(message, false);
    }
}

void BrowserKit::RunDispatches() {
    for (;;) {
        std::uint32_t id = 0;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty() || terminated_) return;
            id = queue_.front();
            queue_.pop_front();
        }
        if (host_ != nullptr) host_->OnDispatch(id);
    }
}

void BrowserKit::Run() {
    if (!browser_) return;
    PollBounds();
    while (!terminated_) {
        RunDeferred();
        RunDispatches();
        if (terminated_) break;
        if ((ended_ || pageClosed_) && !closed_ && !OnUserClose()) break;
        if (closed_) {
            WaitForDispatch();
            continue;
        }
        const auto now = Clock::now();
        if (now >= nextPoll_) PollBounds();
        const auto wait =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll_ - Clock::now()));
        Pump(wait, false);
    }
    if (ended_ && browser_) browser_->wait();
}

void BrowserKit::Terminate() {
    if (terminated_) return;
    terminated_ = true;
    EndBrowser();
}

void BrowserKit::EndBrowser() {
    if (browser_ && !ended_) {
        Send("Browser.close", "{}", false);
        // The browser closes its end of the channel as it ends; it is ended when it takes too long.
        const Clock::time_point deadline = Clock::now() + kCloseLimit;
        while (!ended_ && Clock::now() < deadline)
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), true);
        if (!ended_) browser_->terminate(0);
    }
    if (browser_) browser_->wait();
    browser_.reset();
    ended_ = false;
    pendingSetUp_.clear();
    pageClosed_ = false;
    inbox_.clear();
    replies_.clear();
    deferred_.clear();
    targetId_.clear();
    sessionId_.clear();
    windowId_ = -1;
    frames_.clear();
    contexts_.clear();
    polling_ = false;
}

bool BrowserKit::OnUserClose() {
    const bool wasMaximized = placement_ == Placement::kMaximized;
    // Closed before the procedure runs the hide action, which then finds no window to hide.
    closed_ = true;
    if (!procedure_.OnClose()) {
        closed_ = false;
        return false;
    }
    EndBrowser();
    placement_ = wasMaximized ? Placement::kMaximized : Placement::kNormal;
    return true;
}

void BrowserKit::Reopen() {
    if (!closed_ || terminated_) return;
    std::string error;
    if (!Start(&error)) {
        std::fprintf(stderr, "The window could not be opened again: %s\n", error.c_str());
        return;
    }
    closed_ = false;
    for (const auto& [name, id] : bindings_)
        pendingSetUp_.push_back(Send("Runtime.addBinding", R"({"name":)" + JsonString(name) + "}", true));
    for (const std::string& script : documentScripts_)
        pendingSetUp_.push_back(
            Send("Page.addScriptToEvaluateOnNewDocument", R"({"source":)" + JsonString(script) + "}", true));
    const bool maximized = placement_ == Placement::kMaximized;
    placement_ = Placement::kNormal;
    if (normalBounds_)
        SetWindowPosSize(normalBounds_->left, normalBounds_->top, normalBounds_->width,
                         normalBounds_->height);
    if (maximized) SetState("maximized");
    if (!pageUrl_.empty()) SendNavigate(pageUrl_);
    PollBounds();
}

void BrowserKit::WaitForDispatch() {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, [this] { return !queue_.empty(); });
}

}  // namespace

std::unique_ptr<Kit> NewBrowserKit(const BrowserOptions& options, std::string* error) {
    std::string ignored;
    auto kit = std::make_unique<BrowserKit>(options);
    if (!kit->Start(error != nullptr ? error : &ignored)) return nullptr;
    return kit;
}

}  // namespace webview
