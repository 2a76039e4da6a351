/*
 * Writes entries to the Windows event log through a registered source and reads the Application
 * log back. EventSource::open registers the name and returns an object whose Impl deregisters the
 * handle when destroyed; report sends through that handle. Reading needs no source:
 * readApplicationLog fetches blocks of raw records, and recordOf copies each into an EventRecord
 * that no longer depends on the block.
 */
#include "platform/event_log.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {

// wchar_t has 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
std::wstring wideOf(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

// The zero-terminated UTF-16 text at `at`, not past `end`.
std::u16string textAt(const BYTE* at, const BYTE* end) {
    std::u16string text;
    // Units are joined low byte first, 0x41 0x00 giving 'A', so the text needs no alignment; a
    // lone last byte is left out.
    for (; at + 1 < end; at += 2) {
        const auto unit = static_cast<char16_t>(at[0] | (at[1] << 8));
        if (unit == 0) break;
        text += unit;
    }
    return text;
}

EventRecord recordOf(const EVENTLOGRECORD& raw) {
    const auto* base = reinterpret_cast<const BYTE*>(&raw);
    const BYTE* end = base + raw.Length;
    EventRecord record;
    record.time = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(raw.TimeGenerated));
    record.log = "Application";
    record.source = textAt(base + sizeof(EVENTLOGRECORD), end);
    record.type = static_cast<EventType>(raw.EventType);
    record.category = raw.EventCategory;
    record.eventId = raw.EventID;
    const BYTE* at = base + raw.StringOffset;
    // The strings lie one after another, each with its terminating zero: a text of 3 units moves
    // the position by (3 + 1) * 2 = 8 bytes.
    for (WORD i = 0; i < raw.NumStrings && at < end; ++i) {
        record.strings.push_back(textAt(at, end));
        at += (record.strings.back().size() + 1) * 2;
    }
    return record;
}

}  // namespace

struct EventSource::Impl {
    HANDLE handle = nullptr;
    ~Impl() {
        if (handle != nullptr) ::DeregisterEventSource(handle);
    }
};

EventSource::EventSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
EventSource::~EventSource() = default;

std::unique_ptr<EventSource> EventSource::open(std::u16string_view sourceName, std::uint32_t* error) {
    if (error != nullptr) *error = 0;
    if (sourceName.empty()) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const std::wstring name = wideOf(sourceName);
    HANDLE handle = ::RegisterEventSourceW(nullptr, name.c_str());
    if (handle == nullptr) {
        if (error != nullptr) *error = ::GetLastError();
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->handle = handle;
    return std::unique_ptr<EventSource>(new EventSource(std::move(impl)));
}

std::uint32_t EventSource::report(EventType type, std::uint16_t category, std::uint32_t eventId,
                                  std::span<const std::u16string_view> strings) noexcept {
    try {
        std::vector<std::wstring> texts;
        for (const auto& text : strings)
            texts.push_back(wideOf(text));
        // Gathered only once texts is complete: a growing vector moves its strings, and pointers
        // taken earlier could dangle.
        std::vector<LPCWSTR> pointers;
        for (const auto& text : texts)
            pointers.push_back(text.c_str());
        if (!::ReportEventW(impl_->handle, static_cast<WORD>(type), category, eventId, nullptr,
                            static_cast<WORD>(pointers.size()), 0,
                            pointers.empty() ? nullptr : pointers.data(), nullptr))
            return ::GetLastError();
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::optional<std::vector<EventRecord>> readApplicationLog() {
    HANDLE log = ::OpenEventLogW(nullptr, L"Application");
    if (log == nullptr) return std::nullopt;
    std::vector<EventRecord> records;
    std::vector<BYTE> buffer(64 * 1024);
    // Each read carries on after the last one. A record larger than the buffer enlarges it and is
    // asked for again; another failure ends the loop, and what was gathered is returned.
    for (;;) {
        DWORD read = 0, needed = 0;
        if (!::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &read, &needed)) {
            if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                buffer.resize(needed);
                continue;
            }
            break;  // ERROR_HANDLE_EOF at the end of the log
        }
        for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
            const auto& raw = *reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
            // A length below the header's could stop the walk from advancing, and one past the
            // bytes read would lead out of the block.
            if (raw.Length < sizeof(EVENTLOGRECORD) || at + raw.Length > read) break;
            records.push_back(recordOf(raw));
            at += raw.Length;
        }
    }
    ::CloseEventLog(log);
    return records;
}

}  // namespace platform
