#pragma once
// The Linux side of the folder-watch and socket waits: an eventfd that ends a poll early, and the
// poll over it and the descriptors being watched.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace platform::detail
{

class EventFdWaker
{
  public:
    EventFdWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~EventFdWaker() { ::close(fd_); }
    EventFdWaker(const EventFdWaker&) = delete;
    EventFdWaker& operator=(const EventFdWaker&) = delete;

    void wake() noexcept
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

    // Blocks until the waker or one of `fds` is readable; ready[i] is 1 for each readable fds[i]
    // (all 0 when interrupted: the caller waits again). A wake is used up.
    void waitReadable(std::span<const int> fds, std::vector<char>& ready)
    {
        std::vector<pollfd> polled{{fd_, POLLIN, 0}};
        for (int fd : fds)
            polled.push_back({fd, POLLIN, 0});
        ready.assign(fds.size(), 0);
        if (::poll(polled.data(), polled.size(), -1) < 0)
            return;
        if (polled[0].revents != 0)
        {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
        }
        for (std::size_t i = 0; i < fds.size(); ++i)
            ready[i] = polled[i + 1].revents != 0 ? 1 : 0;
    }

  private:
    int fd_;
};

}  // namespace platform::detail
