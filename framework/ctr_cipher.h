#pragma once
// Counter-mode ciphers of the task files the client agent writes: Camellia-256
// for the module specials and Kuznyechik (GOST R 34.12-2015) for the
// client-defined storages. Both come from OpenSSL libcrypto; Kuznyechik from
// the GOST provider, loaded explicitly into a library context of our own so
// that no system-wide openssl.cnf decides whether it is there.
#include <array>
#include <string>
#include <string_view>

namespace kestrel::module {

using CipherKey = std::array<unsigned char, 32>;

/// The cipher key of a task secret: its bytes cut to 32 or padded with zero bytes.
[[nodiscard]] CipherKey make_cipher_key(std::string_view secret);

/// Camellia-256-CTR over `data` (encryption and decryption are the same);
/// `counter` is the 16-byte initial counter block. False with `error` set when
/// the cipher cannot run.
[[nodiscard]] bool camellia256_ctr(const CipherKey& key, std::string_view counter, std::string_view data,
                                   std::string& out, std::string& error);

/// Kuznyechik-CTR as GOST R 34.13-2015 defines it: `iv` is 8 bytes, the
/// counter block is iv followed by 8 zero bytes. False with `error` set when
/// the GOST provider or the cipher is unavailable.
[[nodiscard]] bool kuznyechik_ctr(const CipherKey& key, std::string_view iv, std::string_view data,
                                  std::string& out, std::string& error);

/// The decrypted text up to its first zero byte.
[[nodiscard]] std::string text_until_nul(const std::string& data);

}  // namespace kestrel::module
