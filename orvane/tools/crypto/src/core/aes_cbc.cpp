#include "crypto/aes_cbc.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>

namespace crypto {

struct CipherProvider::State {
    bool isolated = false;  // a library context of its own, not the process's default one
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> library{nullptr, &OSSL_LIB_CTX_free};
    // Declared after the context, so that it is unloaded before the context goes.
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> only{nullptr, &OSSL_PROVIDER_unload};
};

const CipherProvider& CipherProvider::standard() {
    static const CipherProvider provider(std::make_shared<const State>());
    return provider;
}

CipherProvider CipherProvider::withoutAlgorithms() {
    auto state = std::make_shared<State>();
    state->isolated = true;
    state->library.reset(OSSL_LIB_CTX_new());
    // A context with no provider loaded would load the default one on its first fetch; the null
    // provider, loaded explicitly, prevents that and offers nothing.
    if (state->library) state->only.reset(OSSL_PROVIDER_load(state->library.get(), "null"));
    return CipherProvider(std::move(state));
}

namespace {

using CipherHandle = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using ContextHandle = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherResult failure(CipherStep step) {
    CipherResult result;
    result.failedStep = step;
    result.providerError = ERR_peek_last_error();
    ERR_clear_error();  // the queue is per thread; a later pass must not report this one's error
    return result;
}

}  // namespace

CipherResult aesCbc(CipherDirection direction, const SecretKey& key, std::span<const std::uint8_t> input,
                    const CipherProvider& provider) {
    const CipherProvider::State* state = provider.state();
    OSSL_LIB_CTX* library = state != nullptr ? state->library.get() : nullptr;
    if (state != nullptr && state->isolated && (library == nullptr || !state->only))
        return failure(CipherStep::OpenProvider);

    CipherHandle cipher(EVP_CIPHER_fetch(library, "AES-256-CBC", nullptr), &EVP_CIPHER_free);
    if (!cipher) return failure(CipherStep::OpenProvider);

    ContextHandle context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) return failure(CipherStep::Allocate);

    const int encrypt = direction == CipherDirection::Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex2(context.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return failure(CipherStep::SetChaining);

    // The context keeps its own copy of the vector and chains through it; `key` stays untouched.
    if (EVP_CipherInit_ex2(context.get(), nullptr, key.key.data(), key.iv.data(), encrypt, nullptr) != 1)
        return failure(CipherStep::MakeKey);

    const auto blockSize = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
    if (blockSize == 0 || input.size() % blockSize != 0 || input.size() > static_cast<std::size_t>(INT_MAX))
        return failure(CipherStep::SizeQuery);

    CipherResult result;
    result.bytes.resize(input.size());
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(context.get(), result.bytes.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), result.bytes.data() + written, &finalWritten) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) != input.size())
        return failure(CipherStep::Transform);
    return result;
}

}  // namespace crypto
