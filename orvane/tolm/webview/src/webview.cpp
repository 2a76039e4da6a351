/*
 * Links a Kit to C++ functions through numeric ids. Binding or dispatching stores the function in
 * a table under an id and gives that id to the kit, which later hands it back through OnCall or
 * OnDispatch. Both tables, counter_ and destroyed_ are guarded by mutex_, and user functions run
 * outside it. The remaining methods forward to the kit.
 */
#include "webview/webview.h"

#include <utility>

namespace webview {

namespace {

// The first id at or above `from` that `table` does not hold (wrapping round).
template <class Table>
std::uint32_t FreeId(const Table& table, std::uint32_t from) {
    std::uint32_t id = from;
    while (table.count(id) != 0)
        ++id;
    return id;
}

}  // namespace

WebView::WebView(std::unique_ptr<Kit> kit) : kit_(std::move(kit)) {
    // The kit receives a raw pointer to this object, so its callbacks need the WebView alive at
    // the same address.
    kit_->SetHost(this);
}

WebView::~WebView() {
    Destroy();
}

Error WebView::BindInvoker(const std::string& name, Invoker invoker) {
    std::lock_guard lock(mutex_);
    // counter_ holds the last id given, not the next one. If it is 1 and binding 1 exists, this
    // yields 2; Dispatch may also use 2, as its table is separate.
    const std::uint32_t id = FreeId(bindings_, counter_);
    counter_ = id;
    bindings_[id] = std::make_shared<Invoker>(std::move(invoker));
    kit_->Bind(name, id);
    return {};
}

void WebView::OnCall(std::uint32_t id, const std::string& seq, const std::string& request) {
    std::shared_ptr<Invoker> invoker;
    {
        std::lock_guard lock(mutex_);
        const auto found = bindings_.find(id);
        // Copying the shared_ptr keeps the function alive once the lock is gone.
        if (found != bindings_.end()) invoker = found->second;
    }
    // An unknown id gets no reply at all; FakeKit::Call then reports nullopt.
    if (!invoker) return;
    // Outside the lock: a bound function may dispatch, or bind.
    const Answer answer = (*invoker)(request);
    kit_->Return(seq, answer.status, answer.json);
}

void WebView::Dispatch(std::function<void()> function) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    const std::uint32_t id = FreeId(dispatches_, counter_);
    counter_ = id;
    dispatches_[id] = std::move(function);
    kit_->Dispatch(id);
}

void WebView::OnDispatch(std::uint32_t id) {
    std::function<void()> function;
    {
        std::lock_guard lock(mutex_);
        const auto found = dispatches_.find(id);
        if (found == dispatches_.end()) return;
        function = std::move(found->second);
        // Removed before it runs, so an id delivered twice runs its function once. An id whose
        // entry Destroy has cleared is ignored above.
        dispatches_.erase(found);
    }
    function();
}

void WebView::Destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return;
        // Set under the lock, so the destructor does nothing more after an explicit Destroy, and
        // later Dispatch calls are dropped.
        destroyed_ = true;
        dispatches_.clear();
    }
    kit_->Destroy();
}

void WebView::Eval(const std::string& script) {
    kit_->Eval(script);
}

void WebView::Init(const std::string& script) {
    kit_->Init(script);
}

void WebView::Navigate(const std::string& url) {
    kit_->Navigate(url);
}

void WebView::Run() {
    kit_->Run();
}

void WebView::SetSize(std::int32_t width, std::int32_t height, Hint hint) {
    kit_->SetSize(width, height, hint);
}

void WebView::SetTitle(const std::string& title) {
    kit_->SetTitle(title);
}

void WebView::Terminate() {
    kit_->Terminate();
}

void* WebView::Window() {
    return kit_->Window();
}

windowstools::IMainWindow& WebView::MainWindow() {
    return kit_->MainWindow();
}

std::unique_ptr<WebView> NewWindow(bool, void*, std::string* error) {
    auto kit = NewBrowserKit(BrowserOptions{}, error);
    // A failed kit becomes a null window; error is passed on to NewBrowserKit and not written
    // here.
    if (!kit) return nullptr;
    return std::make_unique<WebView>(std::move(kit));
}

}  // namespace webview
