/*
 * Turns option texts into suite, language and word count, and uses those choices to make an
 * account or describe one. Both paths derive the address and public key through the client that
 * ClientFor picks, so a new account and a later look at its mnemonic agree. Failures come back as
 * results with a text.
 */
#include "tools/account/account_tool.h"

#include <memory>

namespace tools {
namespace {

std::unique_ptr<crypto::CryptoClient> ClientFor(crypto::Suite suite) {
  return suite == crypto::Suite::kGm ? crypto::NewGmCryptoClient()
                                     : crypto::NewXchainCryptoClient();
}

}  // namespace

// The match is exact and case-sensitive: "GM" is refused.
common::Result<crypto::Suite> ParseSuite(std::string_view name) {
  if (name == "xchain") return crypto::Suite::kXchain;
  if (name == "gm") return crypto::Suite::kGm;
  return common::Fail("unknown crypto suite \"" + std::string(name) + "\" (xchain or gm)");
}

common::Result<int> ParseLanguage(std::string_view name) {
  if (name == "zh" || name == "1") return crypto::kLanguageSimplifiedChinese;
  if (name == "en" || name == "2") return crypto::kLanguageEnglish;
  return common::Fail("unknown word-list language \"" + std::string(name) + "\" (zh or en)");
}

// Compares the text instead of parsing a number, so "012" or "12 " is refused too.
common::Result<int> ParseWordCount(std::string_view text) {
  if (text == "12") return 12;
  if (text == "18") return 18;
  if (text == "24") return 24;
  return common::Fail("a new account has 12, 18 or 24 words, not \"" + std::string(text) + "\"");
}

common::Result<NewAccount> MakeNewAccount(const AccountChoice& choice) {
  auto mnemonic = crypto::NewAccountMnemonic(choice.suite, choice.language, choice.words);
  if (!mnemonic) return common::Fail("new mnemonic", mnemonic.error());
  NewAccount out;
  out.mnemonic = common::Secret(*mnemonic);
  // The plain string is wiped as soon as the Secret holds the words, before the derivation, so a
  // failure there leaves no readable copy in it.
  common::WipeString(*mnemonic);
  // Deriving from the finished mnemonic, in the language it was made in, also proves that it can
  // be read back.
  auto account = ClientFor(choice.suite)->RetrieveAccountByMnemonic(out.mnemonic, choice.language);
  if (!account) return common::Fail("account of the new mnemonic", account.error());
  out.address = account->Address;
  out.public_key_json = account->JsonPublicKey;
  return out;
}

common::Result<PublicAccount> DescribeMnemonic(std::string_view mnemonic,
                                               const AccountChoice& choice) {
  auto account = ClientFor(choice.suite)->RetrieveAccountByMnemonic(mnemonic, choice.language);
  // Passed on without a context prefix, unlike in MakeNewAccount, so the caller sees the
  // derivation's own text.
  if (!account) return common::Fail(account.error());
  // The account's secret parts are wiped when it goes.
  return PublicAccount{account->Address, account->JsonPublicKey};
}

// A "\r" goes only when a "\n" followed it: "a\r\n" shrinks from 3 bytes to 2 and then to 1, while
// "a\r" stays whole. Of "a\n\n" only the last byte is removed.
void TrimLineEnding(common::Secret& text) {
  size_t n = text.size();
  if (n > 0 && text[n - 1] == '\n') {
    --n;
    if (n > 0 && text[n - 1] == '\r') --n;
  }
  text.Resize(n);
}

}  // namespace tools
