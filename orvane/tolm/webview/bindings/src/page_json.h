/*
 * Converts device and settings records to and from JSON by means of constant tables that pair each
 * key with a member. The JsonCodec specializations at the end pass their record's table to
 * ReadRecord or WriteRecord, which go through it and call the codec of each member's own type.
 * Errors travel back up the same way, so a password that cannot be taken in becomes the error of
 * the whole record.
 */
#pragma once

#include <string_view>
#include <tuple>

#include "crypto/secret_text_types.h"
#include "devices/devices.h"
#include "parameters/settings_store.h"
#include "webview/json_codec.h"

// The records that cross to the page as JSON objects: keys are the field names, in field order;
// the reader matches keys without regard to letter case, ignores keys it has no field for and
// leaves missing ones as they are. A password shows to the page only as the hidden marker or "";
// from the page it is the marker (keep the stored one) or a clear text, encrypted as it is read.

namespace tolm::page_json {

// Pairs a JSON key with a pointer to member, so that one table serves both reading and writing and
// the two cannot drift apart.
template <class Record, class Member>
struct Field {
    const char* key;
    Member Record::*member;
};

// Deduces both template arguments, so the tables need not spell out the member types.
template <class Record, class Member>
constexpr Field<Record, Member> field(const char* key, Member Record::*member) {
    return {key, member};
}

// Null leaves the record untouched and counts as success; any other non-object is a mismatch
// reported with `type`. After an error the record may already be partly changed, so a caller must
// not treat it as unread.
template <class Record, class Fields>
webview::Error ReadRecord(const rapidjson::Value& v, Record& out, const char* type, const Fields& fields) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return webview::MismatchError(v, type);
    webview::Error first;
    // Entries are taken in the order they appear. A key sent twice, even as "name" and "Name", is
    // read into the same member twice, the second time over the first result.
    for (const auto& entry : v.GetObject()) {
        const std::string_view key(entry.name.GetString(), entry.name.GetStringLength());
        std::apply(
            [&](const auto&... f) {
                // The first failing field is the record's error; the others are still read.
                ((webview::EqualFold(key, f.key) ? [&] {
                    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
                    webview::Error e = webview::JsonCodec<Member>::Read(entry.value, out.*(f.member));
                    if (e && !first) first = e;
                }()
                                                 : void()),
                 ...);
            },
            fields);
    }
    return first;
}

// The && fold writes the keys in table order and stops at the first failed write; EndObject is
// then skipped and the result is false.
template <class Record, class Fields>
bool WriteRecord(webview::JsonWriter& w, const Record& record, const Fields& fields) {
    if (!w.StartObject()) return false;
    const bool written = std::apply(
        [&](const auto&... f) {
            return (
                (w.Key(f.key) && webview::JsonCodec<std::remove_cvref_t<decltype(record.*(f.member))>>::Write(
                                     w, record.*(f.member))) &&
                ...);
        },
        fields);
    return written && w.EndObject();
}

// A member without an entry here is neither written to the page nor read from it by this codec.
// Moving an entry changes the key order of the output, but not what is accepted on reading.
inline constexpr auto kWebDeviceFields = std::tuple{
    field("UUID", &devices::WebDevice::UUID), field("Name", &devices::WebDevice::Name),
    field("AdminPassword", &devices::WebDevice::AdminPassword), field("Groups", &devices::WebDevice::Groups),
    field("HttpPort", &devices::WebDevice::HttpPort)};

inline constexpr auto kWebParametersFields =
    std::tuple{field("AdminPassword", &parameters::WebParameters::AdminPassword),
               field("SSLCertificate", &parameters::WebParameters::SSLCertificate),
               field("SSLPrivate", &parameters::WebParameters::SSLPrivate),
               field("Groups", &parameters::WebParameters::Groups),
               field("StartupCheckUpdate", &parameters::WebParameters::StartupCheckUpdate)};

inline constexpr auto kUserParametersFields =
    std::tuple{field("SelectedGroups", &parameters::UserParameters::SelectedGroups),
               field("ActiveGroups", &parameters::UserParameters::ActiveGroups),
               field("ActiveSearch", &parameters::UserParameters::ActiveSearch),
               field("Search", &parameters::UserParameters::Search)};

}  // namespace tolm::page_json

// Stands before the record codecs because a specialization must be declared before ReadRecord or
// WriteRecord is instantiated for a member of this type.
template <>
struct webview::JsonCodec<crypto::WebPasswordEncryptedHidden> {
    static Error Read(const rapidjson::Value& v, crypto::WebPasswordEncryptedHidden& out) {
        // Null keeps the password already in `out`, whereas "" is a string and goes on to
        // UnmarshalText.
        if (v.IsNull()) return {};
        if (!v.IsString()) return MismatchError(v, "string");
        if (auto failure = out.UnmarshalText(std::string_view(v.GetString(), v.GetStringLength())))
            return Error(failure->message);
        return {};
    }
    static bool Write(JsonWriter& w, const crypto::WebPasswordEncryptedHidden& value) {
        const std::string text = value.MarshalText();
        return w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
};

// The name given to ReadRecord is used when the value is not an object; errors inside a field come
// from that field's own codec.
template <>
struct webview::JsonCodec<devices::WebDevice> {
    static Error Read(const rapidjson::Value& v, devices::WebDevice& out) {
        return tolm::page_json::ReadRecord(v, out, "WebDevice", tolm::page_json::kWebDeviceFields);
    }
    static bool Write(JsonWriter& w, const devices::WebDevice& value) {
        return tolm::page_json::WriteRecord(w, value, tolm::page_json::kWebDeviceFields);
    }
};

template <>
struct webview::JsonCodec<parameters::WebParameters> {
    static Error Read(const rapidjson::Value& v, parameters::WebParameters& out) {
        return tolm::page_json::ReadRecord(v, out, "WebParameters", tolm::page_json::kWebParametersFields);
    }
    static bool Write(JsonWriter& w, const parameters::WebParameters& value) {
        return tolm::page_json::WriteRecord(w, value, tolm::page_json::kWebParametersFields);
    }
};

template <>
struct webview::JsonCodec<parameters::UserParameters> {
    static Error Read(const rapidjson::Value& v, parameters::UserParameters& out) {
        return tolm::page_json::ReadRecord(v, out, "UserParameters", tolm::page_json::kUserParametersFields);
    }
    static bool Write(JsonWriter& w, const parameters::UserParameters& value) {
        return tolm::page_json::WriteRecord(w, value, tolm::page_json::kUserParametersFields);
    }
};
