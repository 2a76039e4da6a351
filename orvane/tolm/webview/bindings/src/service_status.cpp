#include "bindings/service_status.h"

#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace tolm {

tolmServiceStatus::tolmServiceStatus(WebView* webView)
    : status_(std::make_shared<windowstools::ServiceStatus>()), webView_(webView) {
    if (webView_ != nullptr) webView_->SetServiceStatus(status_);
}

void tolmServiceStatus::StatusChange(std::uintptr_t status) {
    if (status == status_->GetStatus()) return;
    status_->StatusChange(status);
    if (webView_ == nullptr) return;
    // The state is read when the script runs: after a burst of changes the page shows the last.
    webView_->Dispatch(
        [webView = webView_, state = status_] { webView->Eval(ServiceRunningScript(state->IsRunning())); });
}

std::string EventViewerParameters(const std::string& source) {
    return "/c:application /f:\"*[System[Provider[@Name='" + source + "']]]\"";
}

void OpenEventViewer(const std::string& source, const Shell& shell) {
#ifdef _WIN32
    // The shell quotes each word as the viewer's command-line parser reads it back, so the two
    // words come out as the parameters above.
    const std::vector<std::string> words = {"/c:application",
                                            "/f:*[System[Provider[@Name='" + source + "']]]"};
    shell("runas", "eventvwr.msc", words);
#else
    (void)source;  // the stand-in's log is one file for every source
    const auto root = platform::systemRoot();
    if (!root) return;
    shell("open", platform::utf8FromPath(*root / "eventlog" / "Application.jsonl"), {});
#endif
}

}  // namespace tolm
