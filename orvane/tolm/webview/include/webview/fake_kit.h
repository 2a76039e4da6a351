#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webview/binding.h"
#include "webview/kit.h"

// A kit for unit tests: it records what the program asks of the page and its window, and lets a
// test call the bound functions as the page would. Run serves the dispatches on the calling
// thread until Terminate. [window thread] unless noted; the records may be read once Run has
// returned, or from the window thread.

namespace webview {

class FakeKit final : public Kit, public windowstools::IMainWindow {
  public:
    // Calls the page function `name` with the JSON array `arguments` and returns its answer;
    // nothing when no function has that name.
    std::optional<Answer> Call(const std::string& name, const std::string& arguments);

    const std::vector<std::string>& initScripts() const { return initScripts_; }
    const std::vector<std::string>& evals() const { return evals_; }
    const std::vector<std::string>& navigations() const { return navigations_; }
    const std::vector<std::string>& windowCommands() const { return windowCommands_; }
    const std::string& title() const { return title_; }
    std::vector<std::string> boundNames() const;
    bool terminated() const { return terminated_; }
    // The window as the tests place it: what IsWindowVisible and IsWindowMinimize answer.
    void SetMinimized(bool minimized) { minimized_ = minimized; }

    // Kit
    void SetHost(IKitHost* host) override { host_ = host; }
    void Bind(const std::string& name, std::uint32_t id) override { bound_[name] = id; }
    void Return(const std::string& seq, int status, const std::string& result) override;
    void Dispatch(std::uint32_t id) override;
    void Init(const std::string& script) override { initScripts_.push_back(script); }
    void Eval(const std::string& script) override { evals_.push_back(script); }
    void Navigate(const std::string& url) override { navigations_.push_back(url); }
    void SetTitle(const std::string& title) override { title_ = title; }
    void SetSize(std::int32_t width, std::int32_t height, Hint hint) override;
    void Run() override;
    void Terminate() override;
    void Destroy() override { Terminate(); }
    void* Window() override { return nullptr; }
    windowstools::IMainWindow& MainWindow() override { return *this; }

    // IMainWindow: each command is recorded as its name and arguments ("SetWindowPosSize -1 -1 1024 800").
    windowstools::WindowProcedure& Procedure() override { return procedure_; }
    void ShowWindow() override;
    void HideWindow() override;
    void MaximizeWindow() override;
    void RestoreWindow() override;
    void SetForegroundWindow() override;
    void CloseWindow() override;
    bool IsWindowVisible() override { return !minimized_; }
    bool IsWindowMinimize() override { return minimized_; }
    void SetWindowPosSize(std::int32_t left, std::int32_t top, std::int32_t width,
                          std::int32_t height) override;

  private:
    IKitHost* host_ = nullptr;
    std::map<std::string, std::uint32_t> bound_;
    std::vector<std::string> initScripts_;
    std::vector<std::string> evals_;
    std::vector<std::string> navigations_;
    std::vector<std::string> windowCommands_;
    std::string title_;
    bool minimized_ = false;
    windowstools::WindowProcedure procedure_;

    std::uint64_t nextSeq_ = 0;
    std::map<std::string, Answer> answers_;

    std::mutex mutex_;  // guards the queue and the flag, which other threads reach through Dispatch
    std::condition_variable changed_;
    std::deque<std::uint32_t> queue_;
    bool terminated_ = false;
};

}  // namespace webview
