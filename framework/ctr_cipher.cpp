/*
 * Wraps OpenSSL's EVP interface for two counter-mode stream ciphers. Camellia runs in the default
 * library context. Kuznyechik runs in a process-wide context into which the "gostprov" provider is
 * loaded once. Both go through run_cipher, which fetches the cipher by name, checks the key and
 * counter lengths and encrypts in pieces that fit OpenSSL's int lengths. Every failure is reported
 * through the `error` out-parameter rather than an exception.
 */
#include "framework/ctr_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kestrel::module {

namespace {

// ERR_get_error yields the oldest queued error code; the queue is then cleared so that stale
// errors cannot attach to a later, unrelated message.
std::string openssl_error(const std::string& what) {
    std::string text = what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The GOST library context lives for the whole process; the provider stays loaded.
OSSL_LIB_CTX* gost_context(std::string& error) {
    // The outcome of the first call is fixed for the process: after a failure, every later call
    // returns null with the same load_error, and a created context is never freed.
    static std::once_flag once;
    static OSSL_LIB_CTX* context = nullptr;
    static std::string load_error;
    std::call_once(once, [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) {
            load_error = openssl_error("can't create an OpenSSL library context");
            return;
        }
        if (OSSL_PROVIDER_load(ctx, "gostprov") == nullptr) {
            load_error = openssl_error("can't load the OpenSSL GOST provider 'gostprov'");
            OSSL_LIB_CTX_free(ctx);
            return;
        }
        context = ctx;
    });
    if (context == nullptr) error = load_error;
    return context;
}

bool run_cipher(OSSL_LIB_CTX* libctx, const char* name, const CipherKey& key, std::string_view iv,
                std::string_view data, std::string& out, std::string& error) {
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(libctx, name, nullptr));
    if (!cipher) {
        error = openssl_error(std::string("cipher ") + name + " is not available");
        return false;
    }
    // The key and counter must match the lengths the fetched cipher reports; CipherKey is always
    // 32 bytes, so a cipher with another key length is refused here before any setup.
    if (EVP_CIPHER_get_key_length(cipher.get()) != static_cast<int>(key.size()) ||
        EVP_CIPHER_get_iv_length(cipher.get()) != static_cast<int>(iv.size())) {
        error = std::string("unexpected key or counter length of ") + name;
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(),
                                    reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1) {
        error = openssl_error(std::string("can't set up ") + name);
        return false;
    }
    // A stream mode: the output has the length of the input.
    std::string result(data.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    auto* target = reinterpret_cast<unsigned char*>(result.data());
    const auto* source = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t done = 0;
    // EVP_EncryptUpdate takes int lengths; go in pieces for very large inputs.
    constexpr std::size_t piece = 1 << 30;
    while (done < data.size()) {
        const int length = static_cast<int>(std::min(piece, data.size() - done));
        int written = 0;
        // In a stream mode each update must write exactly as much as it reads; any shortfall is
        // treated as a failure.
        if (EVP_EncryptUpdate(ctx.get(), target + done, &written, source + done, length) != 1 ||
            written != length) {
            error = openssl_error(std::string("encryption with ") + name + " failed");
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), target + done, &tail) != 1) {
        error = openssl_error(std::string("encryption with ") + name + " failed");
        return false;
    }
    result.resize(done + static_cast<std::size_t>(tail));
    out = std::move(result);
    return true;
}

}  // namespace

CipherKey make_cipher_key(std::string_view secret) {
    CipherKey key{};
    // A secret "abc" gives its 3 bytes followed by 29 zero bytes; a 40-byte secret keeps only its
    // first 32.
    std::copy_n(secret.begin(), std::min(secret.size(), key.size()), key.begin());
    return key;
}

bool camellia256_ctr(const CipherKey& key, std::string_view counter, std::string_view data, std::string& out,
                     std::string& error) {
    // A null library context makes EVP_CIPHER_fetch use OpenSSL's default context.
    return run_cipher(nullptr, "CAMELLIA-256-CTR", key, counter, data, out, error);
}

bool kuznyechik_ctr(const CipherKey& key, std::string_view iv, std::string_view data, std::string& out,
                    std::string& error) {
    OSSL_LIB_CTX* libctx = gost_context(error);
    if (libctx == nullptr) return false;
    return run_cipher(libctx, "kuznyechik-ctr", key, iv, data, out, error);
}

// When the text has no zero byte, find returns npos and the whole string comes back.
std::string text_until_nul(const std::string& data) { return data.substr(0, data.find('\0')); }

}  // namespace kestrel::module
