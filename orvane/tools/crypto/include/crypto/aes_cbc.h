#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/secret_key.h"

namespace crypto {

// The source of the cipher implementation: the process's default OpenSSL provider, or one that
// holds no algorithm at all, which is what a system without a usable cryptography provider looks
// like (tests reach the cipher's failure path through it). Copies share one provider.
class CipherProvider {
  public:
    // The default provider of the process. [any-thread]
    static const CipherProvider& standard();
    // A provider set of its own that offers no algorithm: every pass fails at its first step.
    static CipherProvider withoutAlgorithms();

    struct State;
    const State* state() const noexcept { return state_.get(); }

  private:
    explicit CipherProvider(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

enum class CipherDirection { Encrypt, Decrypt };

// The steps of one pass, in order; a failure names the first step that failed, so that a reader
// can report it in its own words.
enum class CipherStep {
    None,          // no failure
    OpenProvider,  // fetching AES-256-CBC from the provider
    Allocate,      // the cipher context
    SetChaining,   // binding the CBC cipher to the context, padding off
    MakeKey,       // loading the key and the vector's working copy into the context
    SizeQuery,     // the output size: the input must be a whole number of 16-byte blocks
    Transform      // the encryption or decryption itself
};

struct CipherResult {
    std::vector<std::uint8_t> bytes;  // as many as the input; empty on failure
    CipherStep failedStep = CipherStep::None;
    unsigned long providerError = 0;  // the provider's error code of the failed step, 0 if none

    bool ok() const noexcept { return failedStep == CipherStep::None; }
};

// AES-256 in CBC mode under `key` without padding: the input is a whole number of 16-byte blocks
// and the output has exactly its size. The one cipher of both the manager's stored-secret writer
// and reader and of the service's reader. [any-thread] Keeps no state between calls; each call
// holds its own context and releases it on every path. Never throws for bad input.
CipherResult aesCbc(CipherDirection direction, const SecretKey& key, std::span<const std::uint8_t> input,
                    const CipherProvider& provider = CipherProvider::standard());

}  // namespace crypto
