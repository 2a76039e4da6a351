#include "platform/trace.h"

#include <random>

namespace platform
{

bool ActivityId::isZero() const noexcept
{
    for (auto b : bytes)
    {
        if (b != 0)
        {
            return false;
        }
    }
    return true;
}

namespace
{

std::uint64_t mix(std::uint64_t x) noexcept
{
    // A bijective 64-bit finaliser: distinct inputs give distinct outputs.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct IdSeed
{
    std::uint64_t a;
    std::uint64_t b;
};

IdSeed makeSeed()
{
    std::random_device device;
    auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) ^ device(); };
    return {word(), word()};
}

// Seeded at start-up, so that creating an id on an audio thread never waits for the seed.
const IdSeed g_seed = makeSeed();
std::atomic<std::uint64_t> g_nextId{0};

}  // namespace

ActivityId createActivityId() noexcept
{
    // The first half is unique per call (a bijection of a counter), so no id repeats within the
    // process; the seed makes ids differ between processes.
    const std::uint64_t n = g_nextId.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t hi = mix(g_seed.a + n);
    std::uint64_t lo = mix(g_seed.b ^ (n * 0xD1B54A32D192ED03ull));
    if (hi == 0 && lo == 0)
    {
        lo = 1;  // the one call whose first half is zero must not give the all-zero id
    }
    ActivityId id;
    for (std::size_t k = 0; k < 8; ++k)
    {
        id.bytes[k] = static_cast<std::uint8_t>(hi >> (8 * k));
        id.bytes[8 + k] = static_cast<std::uint8_t>(lo >> (8 * k));
    }
    return id;
}

TraceProvider::TraceProvider(std::string name) : name_(std::move(name)) {}

void TraceProvider::enable(ITraceSink& sink, std::uint8_t maxLevel, std::uint64_t matchAny,
                           std::uint64_t matchAll)
{
    sink_.store(&sink, std::memory_order_relaxed);
    matchAny_.store(matchAny, std::memory_order_relaxed);
    matchAll_.store(matchAll, std::memory_order_relaxed);
    // Level last, with release: a writer that sees the provider enabled sees its sink and keywords.
    levelPlusOne_.store(maxLevel == 0 ? 256u : maxLevel + 1u, std::memory_order_release);
}

void TraceProvider::disable()
{
    levelPlusOne_.store(0, std::memory_order_release);
}

bool TraceProvider::isEnabled(std::uint8_t level, std::uint64_t keyword) const noexcept
{
    const std::uint32_t levelPlusOne = levelPlusOne_.load(std::memory_order_acquire);
    if (level >= levelPlusOne)
    {
        return false;
    }
    if (keyword == 0)
    {
        return true;
    }
    const std::uint64_t any = matchAny_.load(std::memory_order_relaxed);
    const std::uint64_t all = matchAll_.load(std::memory_order_relaxed);
    return (keyword & any) != 0 && (keyword & all) == all;
}

bool TraceProvider::write(const TraceEvent& event) const
{
    if (!isEnabled(event.level, event.keyword))
    {
        return false;
    }
    ITraceSink* sink = sink_.load(std::memory_order_relaxed);
    if (sink == nullptr)
    {
        return false;
    }
    sink->write(name_, event);
    return true;
}

std::uint64_t TraceProvider::handle() const noexcept
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

TraceProvider* TraceProvider::fromHandle(std::uint64_t handle) noexcept
{
    return reinterpret_cast<TraceProvider*>(static_cast<std::uintptr_t>(handle));
}

bool traceEnabled(std::uint64_t provider, std::uint8_t level, std::uint64_t keyword) noexcept
{
    const TraceProvider* p = TraceProvider::fromHandle(provider);
    return p != nullptr && p->isEnabled(level, keyword);
}

bool traceWrite(std::uint64_t provider, const TraceEvent& event)
{
    const TraceProvider* p = TraceProvider::fromHandle(provider);
    return p != nullptr && p->write(event);
}

}  // namespace platform
