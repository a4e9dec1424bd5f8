/*
 * Turns the outcome of a key derivation into the account that signs a request, and handles copies
 * of that account. Both RetrieveAccount forms meet in AccountOf, the shorter one by way of the
 * suite from GetCryptoClient. A contract account is set afterwards through SetContractAccount, and
 * from then on GetAuthRequire puts it in front of the address.
 */
#include "chainclient/transaction/account.h"

#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/tx_checker.h"
#include "common/counters.h"

namespace chainclient {

common::Status Account::SetContractAccount(std::string_view name) {
  if (!IsContractAccountName(name)) return common::Fail(ErrInvalidContractAccount());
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
  // The copy is complete before the defaulted move assignment takes it over, so an exception while
  // copying leaves this account as it was.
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
  return AccountOf(suite.RetrieveAccountByMnemonic(mnemonic, language));
}

common::Result<Account> AccountOf(common::Result<crypto::ECDSAAccount> ecdsa) {
  // Counted ahead of the error check, so that failed derivations are counted too.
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
