#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 16-byte activity id. All zero means "no activity".
struct ActivityId {
    std::array<std::uint8_t, 16> bytes{};

    bool isZero() const noexcept;
    friend bool operator==(const ActivityId&, const ActivityId&) = default;
};

// A fresh activity id, never all zero and never the same twice in a process. It becomes no
// thread's current id. On Windows the system creates it (EventActivityIdControl); where the
// system answers zero (Wine does), our own generator makes it. [any-thread] lock-free,
// allocates nothing.
ActivityId createActivityId() noexcept;

namespace trace_opcode {
inline constexpr std::uint8_t kInfo = 0;
inline constexpr std::uint8_t kStart = 1;
inline constexpr std::uint8_t kStop = 2;
}  // namespace trace_opcode

// How the `inst_name` field is encoded on Windows: 8-bit text as given, or UTF-16.
enum class TraceText : std::uint8_t {
    kAnsi,
    kUtf16,
};

// One event as a provider writes it. Texts are UTF-8 views that stay valid only for the write
// call, so that writing an event allocates nothing; a sink that keeps an event copies them.
struct TraceEvent {
    std::string_view name;
    std::uint8_t channel = 11;
    std::uint8_t level = 0;
    std::uint64_t keyword = 0;
    std::uint8_t opcode = trace_opcode::kInfo;
    std::optional<ActivityId> activity;        // none: the event carries no activity id
    std::optional<ActivityId> related;         // none: no related (parent) activity id
    std::optional<std::string_view> instName;  // the `inst_name` field, when the event has it
    TraceText instNameText = TraceText::kAnsi;
    std::optional<std::uint64_t> counter;  // the `counter` field, when the event has it
};

// Where an enabled provider's events go (a trace session; tests use
// platform/testing/recording_trace_sink.h). [any-thread] write may be called
// from several threads at once.
class ITraceSink {
  public:
    virtual ~ITraceSink() = default;
    virtual void write(std::string_view providerName, const TraceEvent& event) = 0;
};

#ifdef _WIN32
// The provider record of a TraceLogging provider, the object behind the provider handle that a
// Windows host hands over: the layout of the SDK's TraceLoggingProvider.h provider (which
// MinGW lacks). A record may belong to another module (the host's); this layer only reads
// its level and masks and writes through its registration handle.
struct TraceLoggingProviderRecord {
    // The owner's own enable callback, with the arguments of the system's enable callback
    // (source id, control code, level, match-any and match-all keywords, filter, context).
    using EnableCallback = void (*)(const void* sourceId, unsigned long controlCode, unsigned char level,
                                    std::uint64_t matchAny, std::uint64_t matchAll, void* filterData,
                                    void* callbackContext);

    std::uint32_t LevelPlus1 = 0;                        // enabled level + 1; 0: disabled
    const std::uint16_t* ProviderMetadataPtr = nullptr;  // provider metadata, its first UINT16 its size
    std::uint64_t KeywordAny = 0;
    std::uint64_t KeywordAll = 0;
    std::uint64_t RegHandle = 0;  // the system's REGHANDLE; 0 while unregistered
    EnableCallback OwnerCallback = nullptr;
    void* CallbackContext = nullptr;
};
static_assert(sizeof(void*) != 8 || (offsetof(TraceLoggingProviderRecord, ProviderMetadataPtr) == 0x08 &&
                                     offsetof(TraceLoggingProviderRecord, KeywordAny) == 0x10 &&
                                     offsetof(TraceLoggingProviderRecord, KeywordAll) == 0x18 &&
                                     offsetof(TraceLoggingProviderRecord, RegHandle) == 0x20 &&
                                     offsetof(TraceLoggingProviderRecord, OwnerCallback) == 0x28 &&
                                     offsetof(TraceLoggingProviderRecord, CallbackContext) == 0x30 &&
                                     sizeof(TraceLoggingProviderRecord) == 0x38),
              "the 64-bit TraceLogging provider record");

// Our own TraceLogging provider: its record, its metadata and its registration with the system.
// The service registers its provider with one; the handle it hands to loaded code is handle().
// [control-thread] register/unregister; [any-thread] the record's state is read lock-free.
class TraceLoggingProvider {
  public:
    // `name` without NUL, at most 125 bytes; `id` the provider id (GUID bytes in memory order).
    // `owner`/`ownerContext`: called by the enable callback after it updated the record.
    TraceLoggingProvider(std::string_view name, const std::array<std::uint8_t, 16>& id,
                         TraceLoggingProviderRecord::EnableCallback owner = nullptr,
                         void* ownerContext = nullptr);
    ~TraceLoggingProvider();  // unregisters
    TraceLoggingProvider(const TraceLoggingProvider&) = delete;
    TraceLoggingProvider& operator=(const TraceLoggingProvider&) = delete;

    // EventRegister with enableCallback, then EventSetInformation with the provider traits
    // (whose failure is ignored: older systems and Wine lack it). The system's error code, 0 on
    // success; registering twice answers 0 and changes nothing.
    unsigned long registerProvider() noexcept;
    void unregisterProvider() noexcept;

    const TraceLoggingProviderRecord& record() const noexcept { return record_; }
    std::uint64_t handle() const noexcept;

    // The enable callback given to EventRegister; `callbackContext` is the record. Control code 1
    // (enable) keeps level + 1 (256 for level 0) and both masks, code 0 (disable) sets level + 1
    // to 0; then the owner's callback runs. A session drives it through the system; tests call
    // it directly.
    static void enableCallback(const void* sourceId, unsigned long controlCode, unsigned char level,
                               std::uint64_t matchAny, std::uint64_t matchAll, void* filterData,
                               void* callbackContext) noexcept;

  private:
    std::array<std::uint8_t, 16> id_;
    alignas(2) std::array<std::uint8_t, 128> metadata_{};  // ProviderMetadataPtr points here
    TraceLoggingProviderRecord record_;
};
#endif

// The provider a host hands to the code it loads, with a session attached in-process (enable):
// on Linux our recording provider; on Windows a registered TraceLogging provider whose events
// go to the system and, decoded back from their TraceLogging encoding, to the attached sink.
// Nothing is written unless a session is attached. The enabled test and the write path read
// plain values only and take no lock, so audio threads may trace every chunk.
// [any-thread] all members; enable and disable may race with writers.
class TraceProvider {
  public:
    explicit TraceProvider(std::string name);
    // A provider known to the system's sessions by its own id (GUID bytes in memory order) on
    // Windows; the Linux recording provider is known by its name alone.
    TraceProvider(std::string name, const std::array<std::uint8_t, 16>& id);
    ~TraceProvider();
    TraceProvider(const TraceProvider&) = delete;
    TraceProvider& operator=(const TraceProvider&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Attaches a session: events of level <= maxLevel (0: every level) whose keyword is 0, or
    // shares a bit with matchAny and holds every bit of matchAll, go to `sink`.
    // The sink is not owned and must outlive the provider (a writer may still hold it right after
    // disable).
    void enable(ITraceSink& sink, std::uint8_t maxLevel, std::uint64_t matchAny = ~std::uint64_t{0},
                std::uint64_t matchAll = 0);
    void disable();

    bool isEnabled(std::uint8_t level, std::uint64_t keyword) const noexcept;

    // Writes the event when isEnabled(event.level, event.keyword); returns whether it did.
    bool write(const TraceEvent& event) const;

    // The opaque 64-bit value a host hands to the code it loads (0 never names a provider).
    std::uint64_t handle() const noexcept;

#ifdef _WIN32
    // The record's owner callback of such a provider: how the write path knows its own records.
    static void sessionCallback(const void*, unsigned long, unsigned char, std::uint64_t, std::uint64_t,
                                void*, void*) noexcept;
    ITraceSink* sink() const noexcept {
        return sink_.load(std::memory_order_acquire);
    }

  private:
    const std::string name_;
    std::atomic<ITraceSink*> sink_{nullptr};
    TraceLoggingProvider provider_;
#else
    // The provider behind a handle, or null for 0. The provider must still exist.
    static TraceProvider* fromHandle(std::uint64_t handle) noexcept;

  private:
    const std::string name_;
    std::atomic<std::uint32_t> levelPlusOne_{0};  // 0: disabled
    std::atomic<std::uint64_t> matchAny_{0};
    std::atomic<std::uint64_t> matchAll_{0};
    std::atomic<ITraceSink*> sink_{nullptr};
#endif
};

// The same through a handle: a handle of 0 is never enabled and writes nothing. On Windows the
// handle is the address of a TraceLoggingProviderRecord (the host's or ours), on Linux of a
// TraceProvider. [audio-thread] no allocation, no lock.
bool traceEnabled(std::uint64_t provider, std::uint8_t level, std::uint64_t keyword) noexcept;
bool traceWrite(std::uint64_t provider, const TraceEvent& event);

}  // namespace platform
