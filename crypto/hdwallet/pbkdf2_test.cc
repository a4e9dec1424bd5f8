/*
 * Checks the scalar PBKDF2-HMAC-SHA-512 against a fixed BIP-39 seed and against OpenSSL over a
 * table of lengths and round counts. The lane engine's tests use this function as their reference,
 * so an error here would mislead them too.
 */
#include "crypto/hdwallet/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/test_support.h"

namespace crypto::hdwallet {
namespace {

using test_support::Hex;

TEST(Pbkdf2HmacSha512, Bip39PublicVector) {
  // The BIP-39 reference seed of "abandon" x11 "about" with password "TREZOR".
  std::string mnemonic;
  for (int i = 0; i < 11; ++i) mnemonic += "abandon ";
  mnemonic += "about";
  std::vector<uint8_t> out(64);
  Pbkdf2HmacSha512(mnemonic, "mnemonicTREZOR", 2048, out);
  EXPECT_EQ(Hex(out),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1"
            "c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

// Lengths across block boundaries, passwords longer than a block, odd rounds:
// each case agrees with OpenSSL's own PBKDF2.
TEST(Pbkdf2HmacSha512, AgreesWithOpenSsl) {
  struct Case {
    std::string password, salt;
    uint32_t rounds;
    size_t len;
  };
  // Output is made in 64-byte blocks: 65 bytes takes a second block for one byte, and 130 takes a
  // third for two. A 128-byte password is used as the key directly, a 129-byte one is hashed
  // first.
  const std::vector<Case> cases = {
      {"password", "salt", 1, 64},
      {"password", "salt", 2, 40},
      {"", "", 3, 1},
      {std::string(128, 'p'), "mnemonic", 5, 65},
      {std::string(129, 'q'), std::string(200, 's'), 7, 130},
      {"\xe6\xb3\x8a \xe6\x9d\x8f", "mnemonicmaple crow at dusk!", 2048, 40},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ours(c.len), theirs(c.len);
    Pbkdf2HmacSha512(c.password, c.salt, c.rounds, ours);
    // OpenSSL returns 1 on success; the assertion stops the test before a failed call's buffer is
    // taken as the reference.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), int(c.password.size()),
                                reinterpret_cast<const uint8_t*>(c.salt.data()), int(c.salt.size()),
                                int(c.rounds), EVP_sha512(), int(c.len), theirs.data()),
              1);
    EXPECT_EQ(Hex(ours), Hex(theirs)) << c.password.size() << "/" << c.rounds << "/" << c.len;
  }
}

}  // namespace
}  // namespace crypto::hdwallet
