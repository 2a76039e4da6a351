/*
 * Hands the instance name and the admin account to the library as JSON commands, and writes the
 * name where Windows shows it: on the audio endpoints and in FriendlyName registry values.
 * ApplyInstanceName carries on when it has no client or a registry category fails, while
 * SetupInstanceAuth throws without a client. GetAdminPassword supplies the password; an empty one,
 * also after a failed decryption, makes AccountCommand send a null account.
 */
#include "audioservice/instance_access.h"

#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "audioservice/configuration.h"
#include "audioservice/endpoint_names.h"
#include "audioservice/errors.h"
#include "audioservice/instance_watcher.h"
#include "audioservice/secret_reader.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "platform/registry.h"

namespace audioservice {

namespace {

// The KS pin categories' keys below the machine hive; the instance id goes between prefix and
// suffix.
struct PinValue {
    std::u16string_view subkey;
    bool mixer;  // the topology pins show the name followed by " mixer"
};
// The path is prefix, instance id and suffix, with one subkey below it per pin. For the id
// ROOT#MEDIA#0000 the key name starts with ##?#ROOT#MEDIA#0000#{.
struct PinCategory {
    std::u16string_view prefix;
    std::u16string_view suffix;
    std::span<const PinValue> values;
};

constexpr PinValue kAudioPins[] = {
    {u"#WaveCapture\\Device Parameters", false},
    {u"#WaveRender\\Device Parameters", false},
    {u"#TopologyCapture\\Device Parameters", true},
    {u"#TopologyRender\\Device Parameters", true},
};
constexpr PinValue kCapturePins[] = {{u"#WaveCapture\\Device Parameters", false}};
constexpr PinValue kRenderPins[] = {{u"#WaveRender\\Device Parameters", false}};

constexpr PinCategory kPinCategories[] = {
    {u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\##?#",
     u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kAudioPins},
    {u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\##?#",
     u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}", kCapturePins},
    {u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}\\##?#",
     u"#{65E8773E-8F56-11D0-A3B9-00A0C9223196}", kRenderPins},
};

constexpr std::uint32_t kPinKeyAccess = platform::registry_access::kRead | platform::registry_access::kWrite;

// Turns an error code into an exception, which ends the category in WritePinCategory and is caught
// in ApplyInstanceName.
platform::RegistryKey CreatePinKey(const platform::RegistryKey& parent, std::u16string_view path) {
    platform::RegistryResult<platform::RegistryKey> key = parent.create(path, kPinKeyAccess);
    if (!key) throw RegistryError("Cannot open from registry.", key.error);
    return std::move(key.value);
}

// One category as a unit: its first failure ends it.
void WritePinCategory(const PinCategory& category, std::u16string_view instanceId, std::u16string_view name) {
    std::u16string path(category.prefix);
    path += instanceId;
    path += category.suffix;
    const platform::RegistryKey key =
        CreatePinKey(platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine), path);
    for (const PinValue& pin : category.values) {
        const platform::RegistryKey subkey = CreatePinKey(key, pin.subkey);
        std::u16string text(name);
        // The name Studio becomes "Studio mixer" on a topology pin and stays "Studio" on a wave
        // pin.
        if (pin.mixer) text += u" mixer";
        if (const std::uint32_t error = subkey.setString(u"FriendlyName", text, false); error != 0)
            throw RegistryError("Cannot write String to registry.", error);
    }
}

void SendCommand(const quiral::CInstance::CClient& client, const std::string& command) {
    // The answer tells nothing the service acts on.
    static_cast<void>(client.ProcessJson(command));
}

}  // namespace

// Escapes text for use between JSON quotes, which the callers add. It works on UTF-8, so bytes
// from 0x80 up belong to longer characters and go out unchanged.
std::string JsonEscaped(std::u16string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The name A"B gives { "set": { "processorname":"A\"B"}}.
std::string ProcessorNameCommand(std::u16string_view name) {
    return R"({ "set": { "processorname":")" + JsonEscaped(name) + R"("}})";
}

// With an empty password unloggedAccess has no effect, as the null account is returned first.
std::string AccountCommand(std::u16string_view password, bool unloggedAccess) {
    if (password.empty()) return R"({"_auth":{"init":{"setup_account":null}}})";
    std::string command = R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":")";
    command += JsonEscaped(password);
    command += R"("},"setup_is_admin":true)";
    if (unloggedAccess) command += R"(,"unlogged_access":"v")";
    // Closes init, _auth and the outer object; setup_account was closed right after the password.
    command += "}}}";
    return command;
}

void ApplyInstanceName(std::u16string_view interfacePath, quiral::CInstance& wrapper,
                       std::u16string_view name, const DeviceLog& log) {
    const std::string command = ProcessorNameCommand(name);
    // Without a client handle only this command is left out; the endpoint and registry names are
    // still set.
    if (const auto client = std::make_shared<quiral::CInstance::CClient>(wrapper);
        client->Handle() != nullptr)
        SendCommand(*client, command);

    SetEndpointNames(interfacePath, name, log);

    // The # signs that SetEndpointNames turns into backslashes stay here, because a registry key
    // name cannot contain a backslash.
    const std::u16string instanceId = InstanceIdFromInterfacePath(interfacePath);
    for (const PinCategory& category : kPinCategories) {
        // Caught per category, so one failing key does not keep the others from being written.
        // Other exception types go on to the caller.
        try {
            WritePinCategory(category, instanceId, name);
        } catch (const RegistryError& error) {
            std::fprintf(stderr, "Failed to set KS pin name in registry key for %s: %s\n",
                         ToUtf8(name).c_str(), error.what());
        }
    }
}

void SetupInstanceAuth(quiral::CInstance& wrapper, std::u16string_view password, bool unloggedAccess) {
    const std::string command = AccountCommand(password, unloggedAccess);
    const auto client = std::make_shared<quiral::CInstance::CClient>(wrapper);
    // On the instance thread this reaches the handler in InstanceThread and stops the instance, so
    // it does not run on with the account step left out.
    if (client->Handle() == nullptr) throw std::bad_alloc();
    SendCommand(*client, command);
}

std::u16string CConfigInstance::GetAdminPassword(const CSecretReader& reader) const {
    // The instance's own password wins; the one from configuration_ is used only when it is empty.
    const std::u16string stored = adminPassword_.empty() ? configuration_.AdminPassword() : adminPassword_;
    if (stored.empty()) return {};
    // Without the key file nothing decodes; the reader has said so once already.
    const std::optional<crypto::StoredSecretResult> result = reader.DecryptStoredSecret(ToUtf8(stored));
    if (!result) return {};
    const int status = static_cast<int>(result->status);
    if (status != 0) {
        const std::string line = "\"Password\" decrypt failed, return error " + std::to_string(status);
        if (result->status == crypto::StoredSecretStatus::NotStoredSecret) {
            // Not in the stored form: the instance runs without an account, which an operator must see.
            Log(kMainLogger, logcore::kWarn, line);
        } else {
            Log(kMainLogger, logcore::kVerb5, line);
            Log(kMainLogger, logcore::kError, "Failed to decrypt password");
        }
        // The caller cannot tell this from a password that was never set; only the log shows the
        // difference.
        return {};
    }
    return ToWide(result->text);
}

}  // namespace audioservice
