#pragma once

#include <string>
#include <string_view>

#include "audioservice/device_log.h"
#include "audioservice/library_instance.h"

// How an instance's registry values reach the outside: its name becomes the library instance's
// processor name, the device's endpoint descriptions and its KS pins' FriendlyNames; its password
// becomes the administrator account of the instance's web interface.
// [threads] The instance thread before its audio loop, or the registry-watch thread under the
// instance lock; never two threads of one instance at once.

namespace audioservice {

// The text of a JSON string's inside: the UTF-8 form of `text` with '"' and '\' escaped, backspace,
// form feed, line feed, carriage return and tab as \b \f \n \r \t, and every other character below
// U+0020 as \u00XX (a raw one would make the command invalid, so it would silently not apply).
// [any-thread] Pure.
std::string JsonEscaped(std::u16string_view text);

// { "set": { "processorname":"<name>"}}
std::string ProcessorNameCommand(std::u16string_view name);

// The administrator account "admin" with `password` (unlogged read access when asked), or, for an
// empty password, the removal of the account (the unlogged choice is then ignored). The text holds
// the password in clear: it goes to the library only, never into a log.
std::string AccountCommand(std::u16string_view password, bool unloggedAccess);

// The processor name through a fresh client of the wrapper's instance (skipped silently when the
// library gives no client), the endpoint descriptions (SetEndpointNames, which logs its failures
// to `log`), then the "FriendlyName" of the device's KS pins below the machine hive: its wave pins
// `name`, its topology pins `name` + " mixer". A category whose key or value cannot be written is
// reported on the standard error stream ("Failed to set KS pin name in registry key for ...") and
// the next category is still written. Never throws for registry failures.
void ApplyInstanceName(std::u16string_view interfacePath, quiral::CInstance& wrapper,
                       std::u16string_view name, const DeviceLog& log = StandardErrorDeviceLog());

// Sends AccountCommand through a fresh client of the wrapper's instance. Throws std::bad_alloc
// when the library gives no client (the caller's instance ends).
void SetupInstanceAuth(quiral::CInstance& wrapper, std::u16string_view password, bool unloggedAccess);

}  // namespace audioservice
