// The crypto suite interface the chain client uses: account derivation from a
// mnemonic, private-key JSON reading and digest signing. Two suites implement
// it: the xchain suite (NIST P-256, SHA-256) and the gm suite (SM2, SM3).
// Suites hold no state; a new one is made per use. All functions are
// thread-safe. Secrets (mnemonic, seed, D) are never logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace crypto {

// Mnemonic word-list codes.
inline constexpr int kLanguageSimplifiedChinese = 1;
inline constexpr int kLanguageEnglish = 2;

enum class Suite { kXchain, kGm };

// What a suite returns for a mnemonic. The secrets are in wiped storage.
struct ECDSAAccount {
  common::Secret EntropyByte;  // the 40-byte seed the key was made from
  common::Secret Mnemonic;     // exactly as received
  common::Secret JsonPrivateKey;
  std::string JsonPublicKey;
  std::string Address;
};

// An elliptic-curve private key read from its JSON text: curve name, X, Y, D.
// Move-only; the secret scalar is wiped when the key is destroyed.
class PrivateKey {
 public:
  struct Impl;
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class CryptoClient {
 public:
  virtual ~CryptoClient() = default;
  // Checks the mnemonic against the word list of `language`, verifies its
  // checksum and tag byte, and derives the key pair, key JSON texts and address.
  virtual common::Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                                 int language) const = 0;
  virtual common::Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(
      std::string_view json) const = 0;
  // Signs `digest` as given (not hashed again); returns the DER (r, s) bytes.
  virtual common::Result<std::string> SignECDSA(const PrivateKey& key,
                                                std::string_view digest) const = 0;
};

std::unique_ptr<CryptoClient> NewXchainCryptoClient();
std::unique_ptr<CryptoClient> NewGmCryptoClient();

// Tools for operators, tests and the local chain (not used on the service path). Their
// mnemonics are ordinary strings, for printing; the service path never makes one.

// A fresh random account mnemonic for `suite` in `language` (random entropy
// with the suite's tag byte), so that RetrieveAccountByMnemonic accepts it.
common::Result<std::string> NewAccountMnemonic(Suite suite, int language);
// The same with 12, 18 or 24 words (120, 184 or 248 random bits and the tag
// byte); any other count fails with the word-count error.
common::Result<std::string> NewAccountMnemonic(Suite suite, int language, int word_count);
// The same in wiped storage, for code that must leave no copy of the mnemonic behind.
common::Result<common::Secret> GenerateAccountMnemonic(Suite suite, int language, int word_count);

// Verifies a DER signature over `digest` with the public key of a public- or
// private-key JSON text; the curve name ("P-256" or "SM2-P-256") picks the
// algorithm. Returns false for a well-formed key whose signature does not verify.
common::Result<bool> VerifySignature(std::string_view key_json, std::string_view digest,
                                     std::string_view der_signature);

// The address of the key in a public- or private-key JSON text.
common::Result<std::string> AddressFromKeyJson(std::string_view key_json);

}  // namespace crypto
