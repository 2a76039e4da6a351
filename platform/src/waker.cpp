/*
 * Creates and closes the eventfd that a Waker owns, while wake() hands over to Impl. If eventfd
 * fails, the constructor throws, so no destructor runs and no descriptor is left to close.
 */
#include "platform/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "poll_waker.h"

namespace platform {

Waker::Waker() : impl_(std::make_unique<Impl>()) {
    impl_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Waker::~Waker() {
    ::close(impl_->fd);
}

void Waker::wake() noexcept {
    impl_->wake();
}

}  // namespace platform
