/*
 * Stores each registry hive as a single file, parsed into a tree of keys and written back whole. A
 * change takes the lock, loads the hive, advances its sequence, edits the tree, writes a second
 * file and renames it over the first. Loading takes no lock and relies on that rename to see
 * either the old hive or the new one, never a mixture. Writer and Reader mirror each other field
 * by field, so a change to the layout must be made in both.
 */
#include "registry_hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/utf8_path.h"
#include "platform/whole_file.h"

namespace platform::detail {

namespace {

// A file that does not begin with these bytes is refused as kBadDatabase.
constexpr char kMagic[8] = {'Q', 'R', 'E', 'G', 'H', 'I', 'V', '1'};
// Bounds the recursion of Reader::key. The root is depth 0, so keys 512 levels below it are still
// read.
constexpr int kMaxDepth = 512;  // the deepest key Windows allows

std::atomic<void (*)()> writeHook{nullptr};

// Made once and fixed to C.UTF-8, so that names fold alike whatever locale the process runs in. If
// it cannot be made, foldName folds only a to z.
locale_t upperCaseLocale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Little-endian fields, bounds-checked on the way in: a damaged file is a kBadDatabase, never a
// read past its end.
class Writer {
  public:
    // The low byte goes first whatever the machine's own order: 258 becomes 2, 1, 0, 0.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<char>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<char>(v >> (8 * i)));
    }
    // The length counts code units, not bytes: a two-letter name is stored as 2 followed by four
    // bytes.
    void text(std::u16string_view t) {
        u32(static_cast<std::uint32_t>(t.size()));
        for (char16_t unit : t) {
            bytes_.push_back(static_cast<char>(unit & 0xFF));
            bytes_.push_back(static_cast<char>(unit >> 8));
        }
    }
    void raw(const std::vector<std::uint8_t>& data) {
        u32(static_cast<std::uint32_t>(data.size()));
        bytes_.append(data.begin(), data.end());
    }
    // Writes the key's own fields and values before its subkeys, each of them in the same form, so
    // the tree lies in the file parent first.
    void key(const HiveKey& k) {
        u64(k.id);
        u64(k.nameStamp);
        u64(k.valueStamp);
        text(k.name);
        u32(static_cast<std::uint32_t>(k.values.size()));
        for (const auto& v : k.values) {
            text(v.name);
            u32(v.type);
            raw(v.data);
        }
        u32(static_cast<std::uint32_t>(k.subkeys.size()));
        for (const auto& s : k.subkeys)
            key(s);
    }
    std::string& bytes() { return bytes_; }

  private:
    std::string bytes_;
};

class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}

    bool u32(std::uint32_t& v) {
        std::uint64_t wide = 0;
        if (!take(4, wide)) return false;
        v = static_cast<std::uint32_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& v) { return take(8, v); }
    bool text(std::u16string& t) {
        std::uint32_t units = 0;
        // The count is checked against what is left before the resize, so a damaged length cannot
        // ask for a huge buffer. With 5 bytes left, at most 2 units pass.
        if (!u32(units) || units > (bytes_.size() - at_) / 2) return false;
        t.resize(units);
        for (auto& unit : t) {
            unit = static_cast<char16_t>(byte(at_) | (byte(at_ + 1) << 8));
            at_ += 2;
        }
        return true;
    }
    bool raw(std::vector<std::uint8_t>& data) {
        std::uint32_t size = 0;
        if (!u32(size) || size > bytes_.size() - at_) return false;
        data.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return true;
    }
    // On failure the key stays half filled, and the caller has to discard it.
    bool key(HiveKey& k, int depth) {
        std::uint32_t values = 0, subkeys = 0;
        if (depth > kMaxDepth || !u64(k.id) || !u64(k.nameStamp) || !u64(k.valueStamp) || !text(k.name) ||
            !u32(values))
            return false;
        // Entries are added one by one instead of reserving by the stored count, so a false count
        // fails at the first entry that is not there.
        for (std::uint32_t i = 0; i < values; ++i) {
            HiveValue& v = k.values.emplace_back();
            if (!text(v.name) || !u32(v.type) || !raw(v.data)) return false;
        }
        if (!u32(subkeys)) return false;
        for (std::uint32_t i = 0; i < subkeys; ++i) {
            if (!key(k.subkeys.emplace_back(), depth + 1)) return false;
        }
        return true;
    }
    bool magic() {
        if (bytes_.size() < sizeof kMagic || !std::equal(kMagic, kMagic + sizeof kMagic, bytes_.begin()))
            return false;
        at_ = sizeof kMagic;
        return true;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

  private:
    std::uint32_t byte(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
    bool take(int count, std::uint64_t& v) {
        // The position never passes the end, so this subtraction cannot wrap.
        if (bytes_.size() - at_ < static_cast<std::size_t>(count)) return false;
        v = 0;
        for (int i = 0; i < count; ++i)
            v |= static_cast<std::uint64_t>(byte(at_ + i)) << (8 * i);
        at_ += count;
        return true;
    }

    // Only a reference: the string must outlive the reader.
    const std::string& bytes_;
    std::size_t at_ = 0;
};

// The hive's exclusive lock, held while the object lives; the lock file is never removed, so every
// writer locks the same file.
class HiveLock {
  public:
    // The lock sits on a file of its own because the hive file is replaced at each write, and a
    // lock on it would stay with the old one. Each object opens the file anew, so flock also keeps
    // threads of one process apart.
    explicit HiveLock(const std::filesystem::path& file)
        : fd_(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
        // A signal can interrupt the wait, which is then taken up again; other errors leave the
        // lock not held.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

std::uint32_t errorOfErrno(int error) {
    return error == EACCES || error == EPERM || error == EROFS ? registry_error::kAccessDenied
                                                               : registry_error::kIoFailed;
}

// Callers must hold the hive's lock, since the name of the new file is fixed and two writers would
// share it.
std::uint32_t storeHive(const HiveLocation& where, const Hive& hive) {
    Writer out;
    out.bytes().append(kMagic, sizeof kMagic);
    out.u64(hive.sequence);
    out.u64(hive.nextId);
    out.key(hive.root);
    const std::string fresh = utf8FromPath(where.file) + ".new";
    std::FILE* file = createFileNoFollow(fresh.c_str());
    if (file == nullptr) return errorOfErrno(errno);
    const std::string& bytes = out.bytes();
    // The data is synced before the rename, so a crash cannot leave the hive's name on a file
    // whose contents never reached the disk.
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                   std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    // fclose stands first so that it runs even after a failed write; it can also report an error
    // of its own.
    written = std::fclose(file) == 0 && written;
    if (!written) return registry_error::kIoFailed;
    if (auto hook = writeHook.load()) hook();
    // Both names are in the same folder, so the rename replaces the old hive in one step.
    if (::rename(fresh.c_str(), utf8FromPath(where.file).c_str()) != 0) return errorOfErrno(errno);
    return registry_error::kSuccess;
}

}  // namespace

// Folds one code unit at a time and keeps the length. Surrogates stay as they are, and so does a
// unit whose upper case would not fit in 16 bits.
std::u16string foldName(std::u16string_view name) {
    std::u16string folded(name);
    const locale_t locale = upperCaseLocale();
    for (auto& unit : folded) {
        if (unit >= u'a' && unit <= u'z')
            unit = static_cast<char16_t>(unit - u'a' + u'A');
        else if (unit >= 0x80 && (unit < 0xD800 || unit > 0xDFFF) &&
                 locale != static_cast<locale_t>(nullptr)) {
            const wint_t upper = ::towupper_l(unit, locale);
            if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
        }
    }
    return folded;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
    // Folding keeps the length, so names of different sizes can be told apart without it.
    return a.size() == b.size() && foldName(a) == foldName(b);
}

// The pointer holds until the list of subkeys next changes.
HiveKey* HiveKey::subkey(std::u16string_view wanted) {
    auto it = std::find_if(subkeys.begin(), subkeys.end(),
                           [&](const HiveKey& k) { return sameName(k.name, wanted); });
    return it == subkeys.end() ? nullptr : &*it;
}

HiveValue* HiveKey::value(std::u16string_view wanted) {
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const HiveValue& v) { return sameName(v.name, wanted); });
    return it == values.end() ? nullptr : &*it;
}

HiveKey* Hive::find(const std::vector<std::u16string>& path) {
    HiveKey* key = &root;
    for (const auto& level : path) {
        key = key->subkey(level);
        if (key == nullptr) return nullptr;
    }
    return key;
}

HiveKey* Hive::find(const std::vector<std::u16string>& path, std::uint64_t id) {
    HiveKey* key = find(path);
    // The path may lead to a later key of the same name; the id rules that out.
    return key != nullptr && key->id == id ? key : nullptr;
}

HiveLocation hiveLocation(RegistryRoot root) {
    const std::filesystem::path base = systemRoot().value_or("/var/lib/quiral") / "registry";
    if (root == RegistryRoot::kLocalMachine) return {base, base / "machine.hive"};
    // Each effective user has a folder: user 1000 gets users/1000/user.hive below the registry
    // folder.
    const std::filesystem::path folder = base / "users" / std::to_string(::geteuid());
    return {folder, folder / "user.hive", true};
}

std::uint32_t loadHive(const HiveLocation& where, Hive& hive) {
    hive = Hive{};
    std::string bytes, reason;
    if (!readWholeFile(utf8FromPath(where.file), bytes, reason)) {
        std::error_code ec;
        // Only a file known to be absent counts as an empty hive. Were an unreadable one treated
        // so, the next update would replace it with an almost empty hive.
        return std::filesystem::exists(where.file, ec) || ec ? registry_error::kBadDatabase
                                                             : registry_error::kSuccess;
    }
    Reader in(bytes);
    // Bytes left over after the root key make the file bad as well.
    if (!in.magic() || !in.u64(hive.sequence) || !in.u64(hive.nextId) || !in.key(hive.root, 0) ||
        !in.atEnd()) {
        hive = Hive{};
        return registry_error::kBadDatabase;
    }
    return registry_error::kSuccess;
}

std::uint32_t makeHiveFolder(const HiveLocation& where) {
    std::error_code ec;
    // The mode is set only on a folder made by this call; one that already exists keeps its
    // permissions.
    if (std::filesystem::create_directories(where.folder, ec) && where.ownerOnly)
        std::filesystem::permissions(where.folder, std::filesystem::perms::owner_all, ec);
    return ec ? errorOfErrno(ec.value()) : registry_error::kSuccess;
}

std::uint32_t updateHive(const HiveLocation& where, const std::function<std::uint32_t(Hive&)>& change) {
    // The folder comes first because the lock file lives in it.
    if (auto error = makeHiveFolder(where)) return error;
    HiveLock lock(where.file);
    if (!lock.held()) return errorOfErrno(errno);
    Hive hive;
    // Loading has to happen under the lock, or two writers could start from the same hive and the
    // later one would undo the other's change.
    if (auto error = loadHive(where, hive)) return error;
    // Advanced before the edit, so that stamps carry the new number: with 7 in the file the change
    // is stamped 8, and a notification armed at 7 sees it as newer.
    ++hive.sequence;
    if (auto error = change(hive)) return error;
    return storeHive(where, hive);
}

void setHiveWriteHook(void (*hook)()) {
    writeHook.store(hook);
}

}  // namespace platform::detail
