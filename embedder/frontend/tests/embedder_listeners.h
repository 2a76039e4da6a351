/*
 * Keeps a copy of what arrives in the callbacks so that a test can examine it afterwards. The
 * listener classes turn their callbacks into Journal entries, added under the lock by the thread
 * that makes the callback. A test thread can block in WaitForAudioBytes until enough audio is in,
 * then take snapshots through the getters. Payload events, which only EngineListener receives, sit
 * in a list with a mutex of its own.
 */
#pragma once
// Listeners that record what the engine and the embedder object send them, from any thread.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frontend/engine.h"
#include "frontend/error_codes.h"

namespace listen {

struct Message {
    int32_t type;
    int32_t code;
    std::string text;
    bool operator==(const Message&) const = default;
    // gtest finds this overload by argument type and uses it to print a message readably when a
    // comparison fails.
    friend void PrintTo(const Message& m, std::ostream* os) {
        *os << "{" << m.type << ", " << m.code << ", \"" << m.text << "\"}";
    }
};

// One entry per callback, so tests can see how the audio was divided and which thread delivered
// it.
struct AudioCall {
    std::vector<uint8_t> bytes;
    int64_t stamp;
    std::thread::id thread;
};

// What both listeners collect, under one mutex.
class Journal {
  public:
    void AddMessage(int32_t type, int32_t code, const char* text) {
        std::lock_guard lock(mutex_);
        // A null text is stored as an empty string, as building a std::string from null is
        // undefined.
        messages_.push_back(Message{type, code, text != nullptr ? text : ""});
    }
    void AddAudio(const void* data, int64_t bytes, int64_t stamp) {
        std::lock_guard lock(mutex_);
        const auto* p = static_cast<const uint8_t*>(data);
        // The bytes are copied, so the entry does not depend on how long the caller keeps its
        // buffer.
        audio_.push_back(AudioCall{std::vector<uint8_t>(p, p + bytes), stamp, std::this_thread::get_id()});
        changed_.notify_all();
    }
    std::vector<Message> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const Message& m : messages_)
            texts.push_back(m.text);
        return texts;
    }
    std::vector<AudioCall> Audio() const {
        std::lock_guard lock(mutex_);
        return audio_;
    }
    std::vector<uint8_t> AllAudio() const {
        std::lock_guard lock(mutex_);
        std::vector<uint8_t> all;
        for (const AudioCall& a : audio_)
            all.insert(all.end(), a.bytes.begin(), a.bytes.end());
        return all;
    }
    std::size_t AudioBytes() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const AudioCall& a : audio_)
            n += a.bytes.size();
        return n;
    }
    void WaitForAudioBytes(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        // Adds up the total again at each wake-up, so spurious ones do no harm, and returns at
        // once if enough is there. There is no time limit. With calls of 1024 bytes, a wait for
        // 3000 ends at the third, with 3072.
        changed_.wait(lock, [&] {
            std::size_t n = 0;
            for (const AudioCall& a : audio_)
                n += a.bytes.size();
            return n >= bytes;
        });
    }
    void ClearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
        audio_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::vector<AudioCall> audio_;
};

class EngineListener final : public tresilmedia::AwmSyncEmbedderListener, public Journal {
  public:
    void OnPayloadEvent(const tresilmedia::AwmPayloadEvent* event) override {
        std::lock_guard lock(eventMutex_);
        events_.push_back(*event);
    }
    void OnEngineEvent(const TresilMedia::EmbedderMessage* message) override {
        AddMessage(message->type, message->code, message->text);
    }
    // Filed under type -1 and code 0 in the same list as engine events, which keeps the order of
    // arrival.
    void OnEngineInfo(const tresilmedia::AwmEngineInfo* info) override { AddMessage(-1, 0, info->text); }
    void OnAudioOutput(const void* data, int32_t bytes, int64_t stamp) override {
        AddAudio(data, bytes, stamp);
    }

    std::vector<tresilmedia::AwmPayloadEvent> Events() const {
        std::lock_guard lock(eventMutex_);
        return events_;
    }

  private:
    mutable std::mutex eventMutex_;
    std::vector<tresilmedia::AwmPayloadEvent> events_;
};

class CallerListener final : public TresilMedia::IEmbedderListener, public Journal {
  public:
    void OnMessage(const TresilMedia::EmbedderMessage* message) override {
        AddMessage(message->type, message->code, message->text);
    }
    void OnAudioData(const void* data, int64_t bytes, int64_t stamp) override {
        AddAudio(data, bytes, stamp);
    }
};

// Interleaved 16-bit PCM of random samples (fixed seed).
inline std::vector<uint8_t> RandomPcm16(std::size_t frames, int32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> pcm(frames * std::size_t(channels) * 2);
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
        // Keeps the low 16 bits of the 32-bit draw; memcpy then stores them in the machine's byte
        // order.
        const auto v = int16_t(random());
        std::memcpy(pcm.data() + i, &v, 2);
    }
    return pcm;
}

}  // namespace listen
