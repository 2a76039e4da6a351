#pragma once

#include <cstdint>
#include <string>

#include "windowstools/main_window.h"

// The kit under the web view: whatever shows the page and offers named page functions with
// asynchronous answers, script injection at document start, script evaluation and dispatch to
// the window thread. The web view (webview.h) keeps the binding tables; the kit only carries ids.

namespace webview {

// How SetSize's width and height are meant.
enum class Hint : std::int32_t {
    kNone = 0,   // the window's size, which the user may change
    kMin = 1,    // the least size the user may give it
    kMax = 2,    // the largest size the user may give it
    kFixed = 3,  // the window's size, which the user may not change
};

// The web view's side, called by the kit on the window thread.
class IKitHost {
  public:
    virtual ~IKitHost() = default;
    // A page called the function bound under `id`; `seq` names the call for Return, `request` is
    // the JSON array of its arguments.
    virtual void OnCall(std::uint32_t id, const std::string& seq, const std::string& request) = 0;
    // The window thread's turn for the dispatch stored under `id`.
    virtual void OnDispatch(std::uint32_t id) = 0;
};

// [window thread] every member but Dispatch.
class Kit {
  public:
    virtual ~Kit() = default;

    virtual void SetHost(IKitHost* host) = 0;
    // Installs `name` as a page function in every document from now on, calling back with `id`.
    virtual void Bind(const std::string& name, std::uint32_t id) = 0;
    // Answers the call `seq`: status 0 fulfils the page's promise with the JSON value `result`,
    // another status rejects it with it.
    virtual void Return(const std::string& seq, int status, const std::string& result) = 0;
    // [any-thread] Has OnDispatch(id) called on the window thread, in the order of the calls.
    // Never blocks (the web view calls it under its lock).
    virtual void Dispatch(std::uint32_t id) = 0;
    virtual void Init(const std::string& script) = 0;
    virtual void Eval(const std::string& script) = 0;
    virtual void Navigate(const std::string& url) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetSize(std::int32_t width, std::int32_t height, Hint hint) = 0;
    // The window's loop; returns once the window is terminated or has ended.
    virtual void Run() = 0;
    virtual void Terminate() = 0;
    // Ends the window for good (terminating it first); nothing runs afterwards.
    virtual void Destroy() = 0;
    // The native window handle, or null where the kit has none to give.
    virtual void* Window() = 0;
    virtual windowstools::IMainWindow& MainWindow() = 0;
};

}  // namespace webview
