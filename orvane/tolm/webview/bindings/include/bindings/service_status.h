#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/web_view.h"
#include "windowstools/service_status.h"

// The page's side of the service-status watch, and the event viewer on the service's events.

namespace tolm {

// The program-wide receiver of the service's status: it keeps the last value and, on a change,
// has the page show it ("document.ServiceRunning(b);", b read when the script is made on the
// window thread, so that a burst of changes ends on the last state). [any-thread] StatusChange.
class tolmServiceStatus final : public windowstools::IServiceStatus {
  public:
    // `webView` may be null (no page to tell); else it answers "go_getServiceRunning" from this
    // status from now on, and must outlive every StatusChange (stop the watch first).
    explicit tolmServiceStatus(WebView* webView);

    void StatusChange(std::uintptr_t status) override;
    std::uintptr_t GetStatus() const { return status_->GetStatus(); }
    bool IsRunning() const { return status_->IsRunning(); }
    bool IsStopped() const { return status_->IsStopped(); }

  private:
    std::shared_ptr<windowstools::ServiceStatus> status_;
    WebView* webView_;
};

// The event viewer's parameters: the Application log filtered on the events of `source`,
// "/c:application /f:\"*[System[Provider[@Name='<source>']]]\"".
std::string EventViewerParameters(const std::string& source);

// Opens the event viewer on the source's events, elevated: "runas" of "eventvwr.msc" with the
// parameters (as the two words they are). Linux has no event viewer: the event-log stand-in's
// file is opened instead ("open", the program the user chose for it). The shell's answer is
// ignored. [window thread]
void OpenEventViewer(const std::string& source, const Shell& shell = SystemShell());

}  // namespace tolm
