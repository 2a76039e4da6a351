// The Win32 trace layer: the provider handle is the address of a TraceLogging provider record
// (the host's or ours); events go out as TraceLogging self-describing events through
// EventWriteTransfer.
#include <windows.h>

#include <evntprov.h>

#include <cstring>

#include "../trace_ids.h"
#include "platform/trace.h"
#include "platform/trace_encoding.h"

namespace platform {

namespace {

// Activity ids are copied to and from GUIDs as raw bytes, which needs equal sizes.
static_assert(sizeof(GUID) == sizeof(ActivityId::bytes));

constexpr unsigned long kControlDisable = 0;  // EVENT_CONTROL_CODE_DISABLE_PROVIDER
constexpr unsigned long kControlEnable = 1;   // EVENT_CONTROL_CODE_ENABLE_PROVIDER
constexpr int kProviderSetTraits = 2;         // EVENT_INFO_CLASS EventProviderSetTraits

// LevelPlus1 is the on/off switch as well as the limit: 0 means disabled. The acquire pairs with
// the release store in enableCallback, so masks read after this are at least as new as the level
// seen.
std::uint32_t loadLevelPlus1(const TraceLoggingProviderRecord& r) noexcept {
    return __atomic_load_n(&r.LevelPlus1, __ATOMIC_ACQUIRE);
}

// Relaxed is enough for the masks, since the level load before them gives the ordering.
std::uint64_t loadRelaxed(const std::uint64_t& value) noexcept {
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

// The TraceLogging enabled test on a record's state.
bool recordEnabled(const TraceLoggingProviderRecord& r, std::uint8_t level, std::uint64_t keyword) noexcept {
    // For a maximum level of 4 the record holds 5, so level 4 passes and 5 does not. A disabled
    // record holds 0 and stops even level 0.
    if (level >= loadLevelPlus1(r)) {
        return false;
    }
    // An event without a keyword is subject to the level only.
    if (keyword == 0) {
        return true;
    }
    // The keyword needs at least one bit of KeywordAny and all bits of KeywordAll. With any 0x6
    // and all 0x2, keyword 0x2 passes and 0x4 fails. With any 0, only events without a keyword get
    // through.
    const std::uint64_t any = loadRelaxed(r.KeywordAny);
    const std::uint64_t all = loadRelaxed(r.KeywordAll);
    return (keyword & any) != 0 && (keyword & all) == all;
}

// The system's enable callback, with its own parameter types.
void NTAPI systemEnableCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAny,
                                ULONGLONG matchAll, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context) {
    TraceLoggingProvider::enableCallback(sourceId, controlCode, level, matchAny, matchAll, filterData,
                                         context);
}

// The bytes must already be in the GUID's memory layout, because no field is swapped here.
GUID toGuid(const std::array<std::uint8_t, 16>& bytes) noexcept {
    GUID guid;
    std::memcpy(&guid, bytes.data(), sizeof guid);
    return guid;
}

// A provider id for a provider known by name only (the stand-in host's): stable per name.
std::array<std::uint8_t, 16> idFromName(std::string_view name) noexcept {
    // Two 64-bit hashes run over the same bytes. They differ in seed, and b also adds a constant
    // at each step, so the two halves of the id do not mirror each other. Changing a constant
    // changes the id of every provider known by name, and a session set up for the old id would no
    // longer match.
    std::uint64_t a = 0xCBF29CE484222325ull;
    std::uint64_t b = 0x84222325CBF29CE4ull;
    for (char c : name) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the
        // hash.
        a = (a ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        b = (b ^ static_cast<unsigned char>(c)) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
    }
    std::array<std::uint8_t, 16> id{};
    for (std::size_t k = 0; k < 8; ++k) {
        // Low byte first, through shifts, so the id does not depend on the machine's byte order.
        id[k] = static_cast<std::uint8_t>(a >> (8 * k));
        id[8 + k] = static_cast<std::uint8_t>(b >> (8 * k));
    }
    return id;
}

// Hands our own provider's event, read back from what went to the system, to its session sink.
void deliverToSink(ITraceSink& sink, const tracelogging::Block& providerMetadata,
                   const tracelogging::EncodedEvent& encoded, const TraceEvent& event) {
    std::string_view providerName;
    tracelogging::DecodedEvent decoded;
    if (!tracelogging::decodeProviderName(providerMetadata.data, providerMetadata.size, providerName) ||
        !tracelogging::decodeEvent(encoded.metadata(), encoded.data(), decoded)) {
        return;
    }
    TraceEvent seen;
    seen.name = decoded.name;
    seen.channel = event.channel;
    seen.level = event.level;
    seen.keyword = event.keyword;
    seen.opcode = event.opcode;
    seen.activity = event.activity;
    seen.related = event.related;
    // A UTF-16 unit takes 2 bytes and becomes at most 3 in UTF-8, so twice the data capacity is
    // enough: 100 bytes hold 50 units, which give 150 bytes at most.
    char utf8[tracelogging::EncodedEvent::kDataCapacity * 2];
    for (std::size_t k = 0; k < decoded.fieldCount; ++k) {
        const tracelogging::DecodedField& field = decoded.fields[k];
        // Name and type both have to match; a field that fits no branch is skipped and leaves the
        // default in place.
        if (field.name == "counter" &&
            field.inType == static_cast<std::uint8_t>(tracelogging::InType::kUInt64)) {
            seen.counter = field.number;
        } else if (field.name == "inst_name" &&
                   field.inType == static_cast<std::uint8_t>(tracelogging::InType::kAnsiString)) {
            seen.instName = field.value;
        } else if (field.name == "inst_name") {
            // An inst_name of any other type is read as UTF-16LE. The sink gets it as UTF-8, with
            // instNameText recording the form in which it was sent.
            seen.instName = std::string_view(utf8, tracelogging::utf8FromUtf16le(field.value, utf8));
            seen.instNameText = TraceText::kUtf16;
        }
    }
    sink.write(providerName, seen);
}

}  // namespace

ActivityId createActivityId() noexcept {
    GUID guid{};
    ActivityId id;
    // When the call fails id keeps its initial value, so the zero test below covers failure as
    // well as a zero id from the system.
    if (::EventActivityIdControl(EVENT_ACTIVITY_CTRL_CREATE_ID, &guid) == ERROR_SUCCESS) {
        std::memcpy(id.bytes.data(), &guid, sizeof guid);
    }
    return id.isZero() ? detail::generateActivityId() : id;
}

// ---- TraceLoggingProvider ----

TraceLoggingProvider::TraceLoggingProvider(std::string_view name, const std::array<std::uint8_t, 16>& id,
                                           TraceLoggingProviderRecord::EnableCallback owner,
                                           void* ownerContext)
    : id_(id) {
    // record_ points into metadata_, and the system and the writers hold the address of record_,
    // so this object has to stay at one address while it is in use.
    tracelogging::ProviderMetadata metadata;
    if (metadata.assign(name)) {
        const tracelogging::Block block = metadata.block();
        std::memcpy(metadata_.data(), block.data, block.size);
    }
    // An unusable name leaves an empty blob: size 0, so writers send no provider metadata.
    record_.ProviderMetadataPtr = reinterpret_cast<const std::uint16_t*>(metadata_.data());
    // The owner is set before registration because EventRegister may run the enable callback
    // before it returns.
    record_.OwnerCallback = owner;
    record_.CallbackContext = ownerContext;
}

TraceLoggingProvider::~TraceLoggingProvider() {
    unregisterProvider();
}

unsigned long TraceLoggingProvider::registerProvider() noexcept {
    // A second call is harmless and keeps the existing registration.
    if (record_.RegHandle != 0) {
        return ERROR_SUCCESS;
    }
    const GUID guid = toGuid(id_);
    REGHANDLE handle = 0;
    // record_ is the callback's context, so an enable from the system lands directly in the fields
    // that the writers test.
    const ULONG status = ::EventRegister(&guid, &systemEnableCallback, &record_, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    record_.RegHandle = handle;
    // Looked up, not imported: a system without it must still load the program.
    using SetInformation = ULONG(WINAPI*)(REGHANDLE, int, PVOID, ULONG);
    if (HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll")) {
        auto set = reinterpret_cast<SetInformation>(
            reinterpret_cast<void*>(::GetProcAddress(advapi, "EventSetInformation")));
        // The blob starts with its own 16-bit size. The result of the call below is not checked:
        // the provider stays registered even if its traits are not accepted.
        const std::uint16_t size = *record_.ProviderMetadataPtr;
        if (set != nullptr && size != 0) {
            set(handle, kProviderSetTraits, metadata_.data(), size);
        }
    }
    return ERROR_SUCCESS;
}

void TraceLoggingProvider::unregisterProvider() noexcept {
    if (record_.RegHandle == 0) {
        return;
    }
    ::EventUnregister(record_.RegHandle);
    // The level is cleared after unregistering; in the reverse order an enable callback could
    // switch the record on again in between.
    record_.RegHandle = 0;
    __atomic_store_n(&record_.LevelPlus1, 0u, __ATOMIC_RELEASE);
}

// traceEnabled and traceWrite cast this number back to the record, so it is valid only as long as
// this object lives.
std::uint64_t TraceLoggingProvider::handle() const noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&record_));
}

void TraceLoggingProvider::enableCallback(const void* sourceId, unsigned long controlCode,
                                          unsigned char level, std::uint64_t matchAny, std::uint64_t matchAll,
                                          void* filterData, void* callbackContext) noexcept {
    auto* record = static_cast<TraceLoggingProviderRecord*>(callbackContext);
    if (record == nullptr) {
        return;
    }
    // Level 0 asks for all levels and is stored as 256, above any 8-bit level; level 4 is stored
    // as 5. That leaves 0 free to mean disabled.
    if (controlCode == kControlEnable) {
        __atomic_store_n(&record->KeywordAny, matchAny, __ATOMIC_RELAXED);
        __atomic_store_n(&record->KeywordAll, matchAll, __ATOMIC_RELAXED);
        // Level last, with release: a writer that sees the provider enabled sees its masks.
        __atomic_store_n(&record->LevelPlus1, level == 0 ? 256u : level + 1u, __ATOMIC_RELEASE);
    } else if (controlCode == kControlDisable) {
        // The masks may keep their old values, since a level of 0 refuses an event before they are
        // read.
        __atomic_store_n(&record->LevelPlus1, 0u, __ATOMIC_RELEASE);
    }
    // The owner hears of every control code, also those that change nothing above, and gets its
    // own context rather than the record.
    if (record->OwnerCallback != nullptr) {
        record->OwnerCallback(sourceId, controlCode, level, matchAny, matchAll, filterData,
                              record->CallbackContext);
    }
}

// ---- TraceProvider: a registered provider with an in-process session ----

void TraceProvider::sessionCallback(const void*, unsigned long, unsigned char, std::uint64_t, std::uint64_t,
                                    void*, void*) noexcept {}

// name is copied, not moved, because idFromName reads it in the same argument list and the order
// of evaluation is not fixed.
TraceProvider::TraceProvider(std::string name) : TraceProvider(name, idFromName(name)) {}

// provider_ is built from name_, so name_ has to be declared before it in the class. traceWrite
// later gets this object back from the context passed here.
TraceProvider::TraceProvider(std::string name, const std::array<std::uint8_t, 16>& id)
    : name_(std::move(name)), provider_(name_, id, &TraceProvider::sessionCallback, this) {
    provider_.registerProvider();  // without a registration the session sink still gets the events
}

TraceProvider::~TraceProvider() = default;

void TraceProvider::enable(ITraceSink& sink, std::uint8_t maxLevel, std::uint64_t matchAny,
                           std::uint64_t matchAll) {
    // The sink is stored before the level is raised, so a writer that sees the enabling finds it.
    // It is borrowed, and disable does not clear it, so it must outlive any write that may still
    // run.
    sink_.store(&sink, std::memory_order_release);
    // As a session would: through the enable callback that the system was given.
    TraceLoggingProvider::enableCallback(nullptr, kControlEnable, maxLevel, matchAny, matchAll, nullptr,
                                         const_cast<TraceLoggingProviderRecord*>(&provider_.record()));
}

void TraceProvider::disable() {
    TraceLoggingProvider::enableCallback(nullptr, kControlDisable, 0, 0, 0, nullptr,
                                         const_cast<TraceLoggingProviderRecord*>(&provider_.record()));
}

bool TraceProvider::isEnabled(std::uint8_t level, std::uint64_t keyword) const noexcept {
    return recordEnabled(provider_.record(), level, keyword);
}

bool TraceProvider::write(const TraceEvent& event) const {
    return traceWrite(handle(), event);
}

std::uint64_t TraceProvider::handle() const noexcept {
    return provider_.handle();
}

// ---- through a handle ----

bool traceEnabled(std::uint64_t provider, std::uint8_t level, std::uint64_t keyword) noexcept {
    // Handle 0 becomes a null record and counts as disabled. Any other value has to be the address
    // of a live record.
    const auto* record =
        reinterpret_cast<const TraceLoggingProviderRecord*>(static_cast<std::uintptr_t>(provider));
    return record != nullptr && recordEnabled(*record, level, keyword);
}

bool traceWrite(std::uint64_t provider, const TraceEvent& event) {
    const auto* record =
        reinterpret_cast<const TraceLoggingProviderRecord*>(static_cast<std::uintptr_t>(provider));
    // The enabled test comes before the encoding, so a disabled provider costs only a few loads.
    if (record == nullptr || !recordEnabled(*record, event.level, event.keyword)) {
        return false;
    }
    std::array<tracelogging::Field, 2> fields;
    const std::size_t fieldCount = tracelogging::fieldsOf(event, fields);
    tracelogging::EncodedEvent encoded;
    if (!encoded.encode(event.name, std::span<const tracelogging::Field>(fields.data(), fieldCount))) {
        return false;
    }
    tracelogging::Block providerMetadata;
    // The block's length comes from the 16-bit size at the start of the blob. An empty blob gives
    // size 0 and is left out below.
    if (record->ProviderMetadataPtr != nullptr) {
        providerMetadata = {reinterpret_cast<const std::uint8_t*>(record->ProviderMetadataPtr),
                            *record->ProviderMetadataPtr, tracelogging::BlockType::kProviderMetadata};
    }

    EVENT_DATA_DESCRIPTOR data[3];
    ULONG count = 0;
    // Empty blocks take no slot, so count can be less than three. Reserved has to be set after
    // EventDataDescCreate, which clears it.
    for (const tracelogging::Block& block : {providerMetadata, encoded.metadata(), encoded.data()}) {
        if (block.size == 0) {
            continue;
        }
        ::EventDataDescCreate(&data[count], block.data, block.size);
        // MinGW names only the whole word; the descriptor type is its low byte.
        data[count].Reserved = static_cast<UCHAR>(block.type);
        ++count;
    }
    // Event id, version and task stay 0; a self-describing event is known by the name in its
    // metadata.
    EVENT_DESCRIPTOR descriptor;
    ::EventDescCreate(&descriptor, 0, 0, event.channel, event.level, 0, event.opcode, event.keyword);
    // No activity: the zero id rather than null, which would stand for the thread's own id.
    GUID activity{};
    // Unlike the activity, a missing related id is passed as null, so that no link is recorded.
    GUID related{};
    if (event.activity) {
        std::memcpy(&activity, event.activity->bytes.data(), sizeof activity);
    }
    if (event.related) {
        std::memcpy(&related, event.related->bytes.data(), sizeof related);
    }
    if (record->RegHandle != 0) {
        ::EventWriteTransfer(record->RegHandle, &descriptor, &activity, event.related ? &related : nullptr,
                             count, data);
    }
    // The callback's address marks the record as one made by TraceProvider, and only then is the
    // cast of the context valid. A host's record may hold anything there.
    if (record->OwnerCallback == &TraceProvider::sessionCallback) {
        // One of our own providers (of this module): its session sees what went to the system.
        if (ITraceSink* sink = static_cast<const TraceProvider*>(record->CallbackContext)->sink()) {
            deliverToSink(*sink, providerMetadata, encoded, event);
        }
    }
    // True means enabled and encoded. The system's own status is not looked at, and a record
    // without a registration gets here too.
    return true;
}

}  // namespace platform
