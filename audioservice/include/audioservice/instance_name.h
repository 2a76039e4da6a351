#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The name an instance's audio thread puts in its events and log lines, handed over without a
// lock: two slots and the index of the current one. A rename writes the spare slot and then flips
// the index; each slot carries a generation that is odd while it is written, so a reader that
// raced two renames in a row (the second one rewriting the slot it reads) sees the change and reads
// again instead of keeping half a name.

namespace audioservice {

class CInstanceNameSlots {
  public:
    // Longer names are cut at a whole UTF-8 character.
    static constexpr std::size_t kCapacity = 256;

    // A reader's own copy: preallocated, so that reading allocates nothing.
    struct Copy {
        std::array<char, kCapacity> text{};
        std::size_t length = 0;
        std::string_view View() const noexcept { return {text.data(), length}; }
    };

    // Writes `utf8` into slot 1 and makes it current.
    explicit CInstanceNameSlots(std::string_view utf8) noexcept;

    // [one writer at a time: under the instance lock] Writes the spare slot and flips the index.
    void Publish(std::string_view utf8) noexcept;

    // [any-thread, real-time] Copies the current name into `copy`; no lock, no allocation. When
    // renames keep racing the read, `copy` keeps what it held and false is returned.
    bool Read(Copy& copy) const noexcept;

  private:
    struct Slot {
        std::atomic<std::uint32_t> generation{0};  // odd while written
        std::atomic<std::uint32_t> length{0};
        std::array<std::atomic<char>, kCapacity> text{};
    };

    std::array<Slot, 2> slots_;
    std::atomic<std::uint32_t> current_{1};
};

}  // namespace audioservice
