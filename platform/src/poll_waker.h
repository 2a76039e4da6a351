#pragma once
// The Linux waker: an eventfd that ends a poll early, and the poll over it and the descriptors
// being watched, which the folder-watch and socket waits share.

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/waker.h"

namespace platform {

struct Waker::Impl {
    int fd = -1;  // eventfd, non-blocking

    void wake() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }

    // Blocks until the waker or one of `fds` is readable; ready[i] is 1 for each readable fds[i]
    // (all 0 when interrupted: the caller waits again). A wake is used up.
    void waitReadable(std::span<const int> fds, std::vector<char>& ready) {
        std::vector<pollfd> polled{{fd, POLLIN, 0}};
        for (int watched : fds)
            polled.push_back({watched, POLLIN, 0});
        ready.assign(fds.size(), 0);
        if (::poll(polled.data(), polled.size(), -1) < 0) return;
        if (polled[0].revents != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
        }
        for (std::size_t i = 0; i < fds.size(); ++i)
            ready[i] = polled[i + 1].revents != 0 ? 1 : 0;
    }
};

}  // namespace platform
