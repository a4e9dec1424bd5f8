// What trovexacon-account does, as functions: a new account for a suite and a word-list
// language, and the public side (address, public-key JSON) of an existing mnemonic. The local
// chain's account helper uses the same functions. Nothing here prints; results carry the
// mnemonic only where the caller asked for a new one. Pure apart from the random source;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"

namespace tools {

struct AccountChoice {
  crypto::Suite suite = crypto::Suite::kXchain;
  int language = crypto::kLanguageSimplifiedChinese;
  int words = 12;  // 12, 18 or 24
};

struct NewAccount {
  common::Secret mnemonic;  // the account's secret
  std::string address;
  std::string public_key_json;
};

struct PublicAccount {
  std::string address;
  std::string public_key_json;
};

// "xchain" or "gm", as in conf/sdk.yaml's `crypto` key.
common::Result<crypto::Suite> ParseSuite(std::string_view name);
// "zh" (or 1) for the Simplified Chinese list, "en" (or 2) for the English one.
common::Result<int> ParseLanguage(std::string_view name);
// "12", "18" or "24".
common::Result<int> ParseWordCount(std::string_view text);

// A fresh random account: its mnemonic carries the suite's tag byte, so the service derives
// the same address from it.
common::Result<NewAccount> MakeNewAccount(const AccountChoice& choice);

// The address and public-key JSON of `mnemonic`, derived exactly as the service derives a
// caller's account (same checks, same error texts, same account password setting).
common::Result<PublicAccount> DescribeMnemonic(std::string_view mnemonic,
                                               const AccountChoice& choice);

// A mnemonic read from a stream as typed or piped: one line ending ("\n" or "\r\n") is
// removed at the end, nothing else, since the seed is made from the exact text.
void TrimLineEnding(common::Secret& text);

}  // namespace tools
