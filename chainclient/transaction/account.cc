#include "chainclient/transaction/account.h"

#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "common/counters.h"

namespace chainclient {

namespace {

// "^XC\d{16}" as a prefix test; \d means ASCII digits only.
bool HasContractAccountPrefix(std::string_view s) {
  if (s.size() < 18 || s[0] != 'X' || s[1] != 'C') return false;
  for (size_t i = 2; i < 18; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

common::Status Account::SetContractAccount(std::string_view name) {
  if (!HasContractAccountPrefix(name)) return common::Fail(ErrInvalidContractAccount());
  contractAccount = std::string(name);
  return {};
}

Account::Account(const Account& other)
    : contractAccount(other.contractAccount),
      Address(other.Address),
      PrivateKey(other.PrivateKey.Clone()),
      PublicKey(other.PublicKey),
      Mnemonic(other.Mnemonic.Clone()) {}

Account& Account::operator=(const Account& other) {
  if (this != &other) *this = Account(other);
  return *this;
}

std::string Account::GetAuthRequire() const {
  if (HasContractAccount()) return contractAccount + "/" + Address;
  return Address;
}

common::Result<Account> RetrieveAccount(std::string_view mnemonic, int language) {
  return RetrieveAccount(mnemonic, language, *GetCryptoClient());
}

common::Result<Account> RetrieveAccount(std::string_view mnemonic, int language,
                                        const crypto::CryptoClient& suite) {
  auto ecdsa = suite.RetrieveAccountByMnemonic(mnemonic, language);
  common::CountAccountDerivation(ecdsa.has_value());
  if (!ecdsa) return common::Fail(ecdsa.error());
  Account acc;
  acc.Address = std::move(ecdsa->Address);
  acc.PrivateKey = std::move(ecdsa->JsonPrivateKey);
  acc.PublicKey = std::move(ecdsa->JsonPublicKey);
  acc.Mnemonic = std::move(ecdsa->Mnemonic);
  // The seed is not part of the account; its storage wipes it when `ecdsa` goes.
  return acc;
}

}  // namespace chainclient
