// Both task-file ciphers against published vectors and against the openssl
// command line, a second implementation of the same ciphers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/ctr_cipher.h"
#include "framework/guard_settings.h"
#include "guards_test_support.h"
#include "utils/shell_word.h"

using namespace kestrel::module;
using guards_test::from_hex;
using guards_test::to_hex;

namespace {

// Hex is turned into bytes before make_cipher_key, which cuts or zero-pads them to 32 bytes.
CipherKey key_from_hex(const std::string& hex) { return make_cipher_key(from_hex(hex)); }

// Deterministic bytes: byte i is (i*131 + 7) mod 256, so the text starts 7, 138, 13 (269 mod 256);
// because 131 is odd the pattern repeats only every 256 bytes.
std::string sample_text(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>((i * 131 + 7) % 256);
    return text;
}

}  // namespace

TEST(CtrCipher, CamelliaKnownAnswer) {
    // RFC 3713 256-bit example: with the plaintext block as the counter, the
    // keystream of the first block is the block cipher's output.
    std::string out, error;
    ASSERT_TRUE(camellia256_ctr(key_from_hex("0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff"),
                                from_hex("0123456789abcdeffedcba9876543210"), std::string(16, '\0'), out, error))
        << error;
    EXPECT_EQ(to_hex(out), "9acc237dff16d76c20ef7c919e3a7509");
}

TEST(CtrCipher, KuznyechikKnownAnswer) {
    // GOST R 34.13-2015, A.2.2 (counter mode of the 128-bit cipher).
    const std::string plain = from_hex(
        "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011");
    std::string out, error;
    // Kuznyechik takes an 8-byte counter here, where Camellia takes 16.
    ASSERT_TRUE(kuznyechik_ctr(key_from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"),
                               from_hex("1234567890abcef0"), plain, out, error))
        << error;
    EXPECT_EQ(to_hex(out),
              "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
              "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73");
}

TEST(CtrCipher, RoundTripsOfOddLengths) {
    const CipherKey key = make_cipher_key("secret");
    // Sizes cover empty input, one byte, one short of and one past a 16-byte block, and many
    // blocks; running the cipher twice with the same key and counter must give the input back.
    for (const std::size_t size : {0u, 1u, 15u, 17u, 1000u}) {
        const std::string plain = sample_text(size);
        std::string once, twice, error;
        ASSERT_TRUE(camellia256_ctr(key, GuardSettings::defaults().specials_counter, plain, once, error)) << error;
        ASSERT_TRUE(camellia256_ctr(key, GuardSettings::defaults().specials_counter, once, twice, error)) << error;
        EXPECT_EQ(twice, plain);
        // Only empty input may come out unchanged, since it encrypts to empty.
        EXPECT_TRUE(size == 0 || once != plain);
        // The length 8 is given explicitly because a plain literal would end at the first zero
        // byte, leaving a 2-byte counter.
        ASSERT_TRUE(kuznyechik_ctr(key, std::string("ab\0\0\0\0\0\0", 8), plain, once, error)) << error;
        ASSERT_TRUE(kuznyechik_ctr(key, std::string("ab\0\0\0\0\0\0", 8), once, twice, error)) << error;
        EXPECT_EQ(twice, plain);
    }
}

TEST(CtrCipher, WrongCounterLengthIsAnError) {
    std::string out, error;
    // A 5-byte counter for Camellia and a 16-byte one for Kuznyechik are both refused, each with
    // an error naming its cipher.
    EXPECT_FALSE(camellia256_ctr(make_cipher_key("k"), "short", "data", out, error));
    EXPECT_EQ(error, "unexpected key or counter length of CAMELLIA-256-CTR");
    error.clear();
    EXPECT_FALSE(kuznyechik_ctr(make_cipher_key("k"), "toolongcounter!!", "data", out, error));
    EXPECT_EQ(error, "unexpected key or counter length of kuznyechik-ctr");
}

TEST(CtrCipher, KeyIsCutOrZeroPadded) {
    // 40 bytes are cut to the first 32; "abc" is kept and followed by 29 zero bytes, 32 in all.
    const std::string long_secret(40, 'x');
    const CipherKey cut = make_cipher_key(long_secret);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), std::string(32, 'x'));
    const CipherKey padded = make_cipher_key("abc");
    EXPECT_EQ(std::string(padded.begin(), padded.end()), std::string("abc") + std::string(29, '\0'));
}

TEST(CtrCipher, TextEndsAtFirstZeroByte) {
    // The length 15 keeps the embedded zero byte in the string; text ends at the first zero, and
    // text without one is returned whole.
    EXPECT_EQ(text_until_nul(std::string("{\"a\":1}\0garbage", 15)), "{\"a\":1}");
    EXPECT_EQ(text_until_nul("no zero"), "no zero");
}

class CtrCipherOpenssl : public guards_test::RootTest {};

TEST_F(CtrCipherOpenssl, AgreesWithOpensslEncInBothDirections) {
    const std::string key_hex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
    const CipherKey key = key_from_hex(key_hex);
    const std::string plain = sample_text(333);
    const auto plain_file = root_ / "plain";
    const auto ours_file = root_ / "ours";
    const auto theirs_file = root_ / "theirs";
    guards_test::write_file(plain_file, plain);

    struct Case {
        const char* name;
        std::string counter;
        std::string openssl_args;
        bool (*cipher)(const CipherKey&, std::string_view, std::string_view, std::string&, std::string&);
    };
    // "-provider gostprov" loads the provider that has Kuznyechik, and "-provider default" keeps
    // the standard algorithms available too.
    const Case cases[] = {
        {"camellia", GuardSettings::defaults().specials_counter, "-camellia-256-ctr", camellia256_ctr},
        {"kuznyechik", std::string("KS\0\0\0\0\0\0", 8), "-kuznyechik-ctr -provider gostprov -provider default",
         kuznyechik_ctr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -K and -iv take hex, so the counter is passed as hex: 16 digits for the 8-byte
        // Kuznyechik counter.
        const std::string command = "openssl enc " + c.openssl_args + " -K " + key_hex + " -iv " + to_hex(c.counter);
        const auto openssl = [&](const std::string& flags, const std::filesystem::path& in,
                                 const std::filesystem::path& out) {
            // Each path goes through as_shell_word so the shell run by std::system sees it as one
            // word.
            const std::string line = command + flags + " -in " + kestrel::as_shell_word(in.string()) + " -out " +
                                     kestrel::as_shell_word(out.string());
            return std::system(line.c_str());  // NOLINT(cert-env33-c): paths are quoted words
        };
        // openssl encrypts, we decrypt.
        ASSERT_EQ(openssl("", plain_file, theirs_file), 0);
        std::string decrypted, error;
        // In counter mode decryption is the same call as encryption.
        ASSERT_TRUE(c.cipher(key, c.counter, guards_test::read_file(theirs_file), decrypted, error)) << error;
        EXPECT_EQ(decrypted, plain);
        // We encrypt, openssl decrypts.
        std::string encrypted;
        ASSERT_TRUE(c.cipher(key, c.counter, plain, encrypted, error)) << error;
        guards_test::write_file(ours_file, encrypted);
        // flags is appended directly to the command, hence the leading space in " -d".
        ASSERT_EQ(openssl(" -d", ours_file, theirs_file), 0);
        EXPECT_EQ(guards_test::read_file(theirs_file), plain);
    }
}
