#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/waker.h"

namespace platform {

// Kinds of change, with the values of the Windows change actions.
enum class FolderChangeKind : std::int32_t {
    kAdded = 1,
    kRemoved = 2,
    kModified = 3,
    kRenamedOld = 4,
    kRenamedNew = 5,
};

// One change below a watched folder. The name is relative to the watched folder, UTF-8, with '/'
// between folder levels: "state.json", "sub/deep.txt".
struct FolderChange {
    FolderChangeKind kind = FolderChangeKind::kModified;
    std::string name;

    friend bool operator==(const FolderChange&, const FolderChange&) = default;
};

// Change notification on a folder and, when recursive, on every folder below it (also on those
// made later). What a watch reports, on every system:
// - the changes in the order the system recorded them;
// - an entry created, or moved in from outside the watched tree: kAdded; deleted, or moved out of
//   it: kRemoved; a file written: kModified (Windows also reports a folder whose entries changed
//   as kModified);
// - an entry renamed inside its folder: kRenamedOld with the old name, then kRenamedNew with the
//   new one; moved from one folder of the tree to another: kRemoved, then kAdded;
// - a folder made below a recursive watch: kAdded, then its entries as they come (Linux watches a
//   new folder only after it exists, so it reports what was made in it meanwhile as kAdded, and
//   may report such an entry twice);
// - nothing about the watched folder itself; changes beyond what the system can queue are lost.
// A watch is used by one thread at a time: the thread that serves it waits with
// waitForFolderChanges and takes the changes with takeChanges.
class FolderWatch {
  public:
    struct Impl;

    // Starts watching `folder`; null when it is no folder or the system refuses to watch it.
    static std::unique_ptr<FolderWatch> open(const std::filesystem::path& folder, bool recursive);

    explicit FolderWatch(std::unique_ptr<Impl> impl) noexcept;
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Appends the changes that have arrived since the last call, without waiting.
    void takeChanges(std::vector<FolderChange>& out);

    Impl& impl() noexcept { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The most watches one wait serves (the Windows limit of waitable objects, less the waker's).
inline constexpr std::size_t kMaxFolderWatchesPerWait = 63;

// Blocks until the waker was woken (the wake is used up) or at least one watch has changes;
// afterwards ready[i] is non-zero for each watch whose changes are waiting. Watches beyond
// kMaxFolderWatchesPerWait are not waited on.
void waitForFolderChanges(std::span<FolderWatch* const> watches, Waker& waker, std::vector<char>& ready);

}  // namespace platform
