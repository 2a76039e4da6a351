#include "platform/trace.h"

#include "trace_ids.h"

#include <random>

namespace platform {

bool ActivityId::isZero() const noexcept {
    for (auto b : bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

namespace {

std::uint64_t mix(std::uint64_t x) noexcept {
    // A bijective 64-bit finaliser: distinct inputs give distinct outputs.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct IdSeed {
    std::uint64_t a;
    std::uint64_t b;
};

IdSeed makeSeed() {
    std::random_device device;
    auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) ^ device(); };
    return {word(), word()};
}

// Seeded at start-up, so that creating an id on an audio thread never waits for the seed.
const IdSeed g_seed = makeSeed();
std::atomic<std::uint64_t> g_nextId{0};

}  // namespace

ActivityId detail::generateActivityId() noexcept {
    // The first half is unique per call (a bijection of a counter), so no id repeats within the
    // process; the seed makes ids differ between processes.
    const std::uint64_t n = g_nextId.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t hi = mix(g_seed.a + n);
    std::uint64_t lo = mix(g_seed.b ^ (n * 0xD1B54A32D192ED03ull));
    if (hi == 0 && lo == 0) {
        lo = 1;  // the one call whose first half is zero must not give the all-zero id
    }
    ActivityId id;
    for (std::size_t k = 0; k < 8; ++k) {
        id.bytes[k] = static_cast<std::uint8_t>(hi >> (8 * k));
        id.bytes[8 + k] = static_cast<std::uint8_t>(lo >> (8 * k));
    }
    return id;
}

}  // namespace platform
