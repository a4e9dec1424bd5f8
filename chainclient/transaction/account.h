// The signing identity of one request: address, key JSON texts, mnemonic and an
// optional contract account. Made per request by RetrieveAccount and owned by
// that request; not thread-safe to mutate, safe to read from many threads.
// The private-key text and the mnemonic live in wiped storage, copies of an account
// included.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"

namespace chainclient {

struct Account {
  std::string contractAccount;
  std::string Address;
  common::Secret PrivateKey;  // key JSON text; never logged
  std::string PublicKey;      // key JSON text
  common::Secret Mnemonic;    // never logged

  Account() = default;
  Account(const Account& other);
  Account& operator=(const Account& other);
  Account(Account&&) noexcept = default;
  Account& operator=(Account&&) noexcept = default;
  ~Account() = default;

  // Accepts a text that begins with "XC" and sixteen ASCII digits (the rest is
  // not examined) and stores it whole; otherwise leaves the account unchanged
  // and returns ErrInvalidContractAccount.
  common::Status SetContractAccount(std::string_view contractAccount);
  bool HasContractAccount() const { return !contractAccount.empty(); }
  const std::string& GetContractAccount() const { return contractAccount; }
  // "<contract account>/<address>" with a contract account, else the address.
  std::string GetAuthRequire() const;
};

// Derives the account of `mnemonic` (language 1: Simplified Chinese word list,
// 2: English) with `suite`. The suite's error is returned unchanged.
common::Result<Account> RetrieveAccount(std::string_view mnemonic, int language,
                                        const crypto::CryptoClient& suite);
// The account of a derivation's outcome (the derivation counted, its error unchanged), for a
// caller that derives in stages on the crypto pool (crypto/account/derive_account.h).
common::Result<Account> AccountOf(common::Result<crypto::ECDSAAccount> derived);
// The same with the suite the shared configuration selects.
common::Result<Account> RetrieveAccount(std::string_view mnemonic, int language);

}  // namespace chainclient
