// The account of an instance's web interface, kept in "auth.json" of the instance folder. The
// secret is never kept: only a salted PBKDF2-HMAC-SHA256 of it.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "library.h"
#include "platform/whole_file.h"
#include "platform/utf8_path.h"

namespace veldor {

namespace {

// Turns a user and a secret into a stored record and later tests a login against it. Init derives
// the hash, has Save write the file and only then replaces record_. Load rebuilds record_ from the
// file, and Check repeats the derivation with the stored salt and count. folder_ and record_ are
// shared between threads under mutex_. Load has to name a folder first for a record to reach a
// file, because Save writes nothing without one.
constexpr char kFileName[] = "auth.json";
// Stored with the account and read back by Check, so a new number here applies to accounts made
// afterwards and leaves existing ones valid.
constexpr std::uint32_t kIterations = 100000;
constexpr std::size_t kSaltBytes = 16;
// Check refuses a stored hash of another length, so changing this shuts out the accounts already
// on disk.
constexpr std::size_t kHashBytes = 32;

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Accepts what Hex writes: pairs of digits with lower-case letters. "2f" gives 47 (2 << 4 | 15),
// while "2F" and "2f0" fail. After a failure bytes may hold the pairs read so far; an empty text
// succeeds with no bytes.
bool Unhex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

bool Derive(const std::string& secret, const std::vector<unsigned char>& salt, std::uint32_t iterations,
            unsigned char (&hash)[kHashBytes]) {
    return PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()), salt.data(), int(salt.size()),
                             int(iterations), EVP_sha256(), int(kHashBytes), hash) == 1;
}

}  // namespace

void Account::Load(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    folder_ = folder;
    // Dropped before the first return below, so an account from an earlier folder does not outlive
    // a failed load.
    record_.reset();
    if (folder.empty()) return;
    std::string text, reason;
    if (!platform::readWholeFile(platform::utf8FromPath(folder / kFileName), text, reason)) return;
    rapidjson::Document doc;
    if (!ParseLimited(text, doc) || !doc.IsObject()) {
        log().Write(kError, "auth.json cannot be read: no account");
        return;
    }
    const auto account = doc.FindMember("account");
    // Save writes a null account when there is none to keep, so this is a normal state and is not
    // logged.
    if (account == doc.MemberEnd() || !account->value.IsObject()) return;
    const rapidjson::Value& a = account->value;
    auto text_of = [&](const char* name) -> std::string {
        const auto it = a.FindMember(name);
        return it != a.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
    };
    Record r;
    r.user = text_of("user");
    r.salt = text_of("salt");
    r.hash = text_of("hash");
    const auto iterations = a.FindMember("iterations");
    // A missing, negative or fractional count becomes 0, which the test below refuses along with
    // empty texts.
    r.iterations =
        iterations != a.MemberEnd() && iterations->value.IsUint() ? iterations->value.GetUint() : 0;
    const auto admin = a.FindMember("is_admin");
    r.admin = admin != a.MemberEnd() && admin->value.IsBool() && admin->value.GetBool();
    r.unloggedRead = text_of("unlogged_access") == "v";
    if (r.user.empty() || r.salt.empty() || r.hash.empty() || r.iterations == 0) {
        log().Write(kError, "auth.json holds no usable account");
        return;
    }
    record_ = r;
}

// Returns an empty text on success and a message otherwise. A null setup_account removes the
// account, whereas a missing one is an error.
std::string Account::Init(const std::string& initJson) {
    rapidjson::Document doc;
    if (!ParseLimited(initJson, doc) || !doc.IsObject()) return "init takes an object";
    const auto setup = doc.FindMember("setup_account");
    if (setup == doc.MemberEnd()) return "init takes setup_account";
    std::optional<Record> record;
    if (!setup->value.IsNull()) {
        const rapidjson::Value& s = setup->value;
        const auto user = s.IsObject() ? s.FindMember("user") : rapidjson::Value::ConstMemberIterator();
        const auto secret =
            s.IsObject() ? s.FindMember("secret_clear") : rapidjson::Value::ConstMemberIterator();
        // The object test has to stay first: for another type both iterators are default ones, and
        // MemberEnd may only be asked of an object.
        if (!s.IsObject() || user == s.MemberEnd() || secret == s.MemberEnd() || !user->value.IsString() ||
            !secret->value.IsString() || user->value.GetStringLength() == 0 ||
            secret->value.GetStringLength() == 0)
            return "setup_account takes a user and a secret_clear";
        const auto admin = doc.FindMember("setup_is_admin");
        if (admin != doc.MemberEnd() && !admin->value.IsBool()) return "setup_is_admin takes true or false";
        const auto unlogged = doc.FindMember("unlogged_access");
        if (unlogged != doc.MemberEnd() && !unlogged->value.IsString()) return "unlogged_access takes a text";
        std::vector<unsigned char> salt(kSaltBytes);
        unsigned char hash[kHashBytes];
        // A fresh salt for each account makes equal secrets give different hashes.
        if (RAND_bytes(salt.data(), int(salt.size())) != 1 ||
            !Derive(std::string(secret->value.GetString(), secret->value.GetStringLength()), salt,
                    kIterations, hash))
            return "the account cannot be made";
        Record r;
        r.user = user->value.GetString();
        r.salt = Hex(salt.data(), salt.size());
        r.hash = Hex(hash, sizeof hash);
        r.iterations = kIterations;
        r.admin = admin != doc.MemberEnd() && admin->value.GetBool();
        r.unloggedRead = unlogged != doc.MemberEnd() && std::string(unlogged->value.GetString()) == "v";
        record = r;
    }
    // Taken only after the derivation, so that Exists, UnloggedRead and Check do not wait for its
    // 100000 rounds.
    std::lock_guard<std::mutex> guard(mutex_);
    // The file goes first: if it cannot be written, record_ still holds the previous account.
    if (!Save(record)) return "auth.json cannot be written";
    record_ = record;
    return {};
}

// The caller holds mutex_. Locking it again in here would deadlock, since a std::mutex is not
// recursive.
bool Account::Save(const std::optional<Record>& record) const {
    // Without a folder the account lives in memory only, and that counts as success.
    if (folder_.empty()) return true;
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    if (record) {
        rapidjson::Value v(rapidjson::kObjectType);
        v.AddMember("user", rapidjson::Value(record->user.c_str(), a), a);
        v.AddMember("salt", rapidjson::Value(record->salt.c_str(), a), a);
        v.AddMember("hash", rapidjson::Value(record->hash.c_str(), a), a);
        v.AddMember("iterations", record->iterations, a);
        v.AddMember("is_admin", record->admin, a);
        v.AddMember("unlogged_access", rapidjson::Value(record->unloggedRead ? "v" : "", a), a);
        doc.AddMember("account", v, a);
    } else {
        // The file stays, without an account: the instance was set up.
        doc.AddMember("account", rapidjson::Value(), a);
    }
    const std::filesystem::path target = folder_ / kFileName;
    // Written beside the target, so the rename stays within one folder and readers do not meet a
    // half-written auth.json.
    const std::filesystem::path temporary = folder_ / "auth.json.new";
    {
        // The inner block closes the stream before the file is renamed. An earlier write error
        // stays set in the stream, so the test of flush catches it too.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << Serialize(doc);
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

bool Account::Exists() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return record_.has_value();
}

bool Account::UnloggedRead() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return record_ && record_->unloggedRead;
}

bool Account::Check(const std::string& user, const std::string& secret) const {
    // Working on a copy keeps the lock short; an Init running meanwhile does not change the record
    // this call compares with.
    std::optional<Record> r;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        r = record_;
    }
    if (!r) return false;
    std::vector<unsigned char> salt, expected;
    // The length test also protects the comparison below, which reads kHashBytes from expected
    // whatever its size.
    if (!Unhex(r->salt, salt) || !Unhex(r->hash, expected) || expected.size() != kHashBytes) return false;
    unsigned char hash[kHashBytes];
    if (!Derive(secret, salt, r->iterations, hash)) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ. The user name is compared only
    // after the derivation, so a wrong name costs as much time as a wrong secret.
    const bool secretMatches = CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
    return secretMatches && user == r->user;
}

// Gives out the user and the two flags but not the salt, hash or count. Without an account the
// answer is {"account":false}.
std::string Account::InfoJson() const {
    std::lock_guard<std::mutex> guard(mutex_);
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    doc.AddMember("account", record_.has_value(), a);
    if (record_) {
        doc.AddMember("user", rapidjson::Value(record_->user.c_str(), a), a);
        doc.AddMember("is_admin", record_->admin, a);
        doc.AddMember("unlogged_access", rapidjson::Value(record_->unloggedRead ? "v" : "", a), a);
    }
    return Serialize(doc);
}

}  // namespace veldor
