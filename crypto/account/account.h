// Account derivation shared by both suites: the cryptography code of a
// mnemonic's tag byte, the key from a 40-byte seed, and the whole account
// (seed, key JSON texts, address). The account password text is a setting
// read once from TROVEXACON_ACCOUNT_PASSWORD. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"

namespace crypto::account {

inline constexpr int kCryptoCodeNist = 1;
inline constexpr int kCryptoCodeGm = 2;
inline constexpr size_t kAccountSeedLen = 40;

// The salt text of every account derivation: TROVEXACON_ACCOUNT_PASSWORD when
// set, else "maple crow at dusk!". Read once per process.
const std::string& AccountPassword();

// The high four bits of the last entropy byte; fails for code 0.
common::Result<int> GetCryptoByteFromMnemonic(Suite suite, std::string_view mnemonic, int language);

struct KeyPair {
  std::array<uint8_t, 32> x, y, d;
  ~KeyPair();
};

// D = (seed mod (n - 1)) + 1 on the suite's curve, and (X, Y) = D·G.
common::Result<KeyPair> GenerateKeyBySeed(Suite suite, std::string_view seed);

// The stages of an account derivation, so that the PBKDF2 between them can run
// batched on the crypto pool (crypto/account/derive_account.h):
// 1. The mnemonic's words, checksum and tag byte for `suite`; the texts of the
//    failures are the account derivation's own.
common::Status CheckAccountMnemonic(Suite suite, std::string_view mnemonic, int language);
// 2. The seed: kAccountSeedLen bytes of PBKDF2-HMAC-SHA-512, 2048 rounds, of
//    the mnemonic text as received, salted with this text ("mnemonic" and the
//    account password).
common::Secret AccountSeedSalt();
// 3. The key, its JSON texts and the address from the seed of a checked mnemonic.
common::Result<ECDSAAccount> AccountFromSeed(Suite suite, std::string_view mnemonic,
                                             common::Secret seed);

// The full account of a mnemonic for `suite`: the three stages in a row, the
// seed through the process's crypto pool.
common::Result<ECDSAAccount> GenerateAccountByMnemonic(Suite suite, std::string_view mnemonic,
                                                       int language);

}  // namespace crypto::account
