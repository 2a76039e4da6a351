/*
 * Answers the library's exported entries for a state in which no instance or client can exist.
 * Each entry that takes a handle logs an error when that handle is null, and the creating and
 * querying entries then return a neutral value: null or 0. Most bodies run as a lambda inside
 * GuardedEntry, which also receives the neutral result where there is one. The two free functions
 * release memory directly with std::free.
 */
#include "instance_entries.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/entry_guard.h"
#include "api/host_log.h"

namespace plugin {

namespace {

using api::GuardedEntry;
using api::kMainLogger;

// The null-handle test of an entry: logs "plugtresil_<entry> without valid instance" (or
// "without client") and answers true when the handle is null.
bool NullHandle(const void* handle, int logger, std::string_view message) {
    if (handle != nullptr) return false;
    if (api::LogEnabled(logger, logcore::kError)) api::LogEntryMessage(logger, logcore::kError, message);
    return true;
}

// No instance can exist yet: a non-null handle did not come from this library.
template <class Result>
Result NoInstance(Result neutral) {
    return neutral;
}

const char kEmptyDescription[] = "";

} // namespace

void SetMetadata(QuiralInstance* inst, const char*, const char*) {
    GuardedEntry("SetMetadata", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_SetMetadata without valid instance"); });
}

char** GetMetadataInfos(QuiralInstance* inst) {
    // The cast gives GuardedEntry the exact result type, since a bare nullptr would deduce as
    // std::nullptr_t.
    return GuardedEntry("GetMetadataInfos", kMainLogger, static_cast<char**>(nullptr), [inst]() -> char** {
        NullHandle(inst, kMainLogger, "plugtresil_GetMetadataInfos without valid instance");
        return nullptr;
    });
}

// The list is an array of separately allocated strings closed by a null pointer. For {a, b, null}
// this makes three free calls: a, b, then the array, which goes last because the loop still reads
// it.
void FreeMetadataInfos(QuiralInstance* inst, char** list) {
    if (NullHandle(inst, kMainLogger, "plugtresil_FreeMetadataInfos without valid instance")) return;
    if (list == nullptr) return;
    for (char** it = list; *it != nullptr; ++it) std::free(*it);
    std::free(list);
}

QuiralClient* NewClient(QuiralInstance* inst) {
    return GuardedEntry("NewClient", kMainLogger, static_cast<QuiralClient*>(nullptr), [inst]() -> QuiralClient* {
        NullHandle(inst, kMainLogger, "plugtresil_NewClient without valid instance");
        return nullptr;
    });
}

void DeleteClient(QuiralClient* client) {
    GuardedEntry("DeleteClient", kMainLogger,
                 [client] { NullHandle(client, kMainLogger, "plugtresil_DeleteClient without client"); });
}

char* ProcessJson(QuiralClient* client, const char*, std::int32_t* changed) {
    return GuardedEntry("ProcessJson", kMainLogger, static_cast<char*>(nullptr), [=]() -> char* {
        // Cleared before the handle test, so the caller reads 0 on each path; the pointer itself
        // is optional.
        if (changed != nullptr) *changed = 0;
        NullHandle(client, kMainLogger, "plugtresil_ProcessJson without client");
        return nullptr;
    });
}

// A null answer, as ProcessJson returns, is fine here because std::free ignores null.
void FreeJsonAnswer(char* answer) { std::free(answer); }

std::int32_t LoadState(QuiralInstance* inst) {
    return GuardedEntry("LoadState", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_LoadState without valid instance");
        // A null and a non-null handle both end in 0; only the log line tells them apart.
        return NoInstance(0);
    });
}

std::int32_t SaveState(QuiralInstance* inst) {
    return GuardedEntry("SaveState", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_SaveState without valid instance");
        return NoInstance(0);
    });
}

// The text has static storage, so the caller must not free it.
const char* GetVarsXML() { return kEmptyDescription; }

void SetMetadataMulti(QuiralInstance* inst, const QuiralMetadataPair*) {
    GuardedEntry("SetMetadataMulti", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_SetMetadataMulti without valid instance"); });
}

// Unlike GetVarsXML, this returns null rather than the static text when the handle is null.
const char* GetVarsXMLInst(QuiralInstance* inst) {
    return GuardedEntry("GetVarsXMLInst", kMainLogger, static_cast<const char*>(nullptr), [inst]() -> const char* {
        if (NullHandle(inst, kMainLogger, "plugtresil_GetVarsXMLInst without valid instance")) return nullptr;
        return kEmptyDescription;
    });
}

} // namespace plugin
