#include "audioservice/instance_name.h"

#include <algorithm>

namespace audioservice {

namespace {

// The longest prefix of `utf8` that fits and ends at a whole character.
std::size_t FittingLength(std::string_view utf8) noexcept {
    if (utf8.size() <= CInstanceNameSlots::kCapacity) return utf8.size();
    std::size_t length = CInstanceNameSlots::kCapacity;
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

}  // namespace

CInstanceNameSlots::CInstanceNameSlots(std::string_view utf8) noexcept {
    current_.store(0, std::memory_order_relaxed);
    Publish(utf8);  // into slot 1, which becomes current
}

void CInstanceNameSlots::Publish(std::string_view utf8) noexcept {
    const std::uint32_t spare = 1 - current_.load(std::memory_order_relaxed);
    Slot& slot = slots_[spare];
    const std::uint32_t generation = slot.generation.load(std::memory_order_relaxed);
    slot.generation.store(generation + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::size_t length = FittingLength(utf8);
    for (std::size_t k = 0; k < length; ++k)
        slot.text[k].store(utf8[k], std::memory_order_relaxed);
    slot.length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
    slot.generation.store(generation + 2, std::memory_order_release);
    current_.store(spare, std::memory_order_release);
}

bool CInstanceNameSlots::Read(Copy& copy) const noexcept {
    // A rename takes the instance lock and a few hundred bytes of copying: a handful of tries
    // outlasts any burst of them that a reader could meet.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Slot& slot = slots_[current_.load(std::memory_order_acquire)];
        const std::uint32_t before = slot.generation.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        Copy read;
        read.length = slot.length.load(std::memory_order_relaxed);
        if (read.length > kCapacity) continue;
        for (std::size_t k = 0; k < read.length; ++k)
            read.text[k] = slot.text[k].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.generation.load(std::memory_order_relaxed) != before) continue;
        copy.length = read.length;
        std::copy_n(read.text.begin(), read.length, copy.text.begin());
        return true;
    }
    return false;
}

}  // namespace audioservice
