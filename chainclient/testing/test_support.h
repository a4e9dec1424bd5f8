// Helpers shared by the chain client's tests: lowercase hex of bytes (the shared one), and fresh
// accounts derived from new mnemonics the way the service derives them.
// Header-only and for test binaries alone (they link the client library and
// GoogleTest); each call works on its own data, safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chainclient/transaction/account.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"

namespace chainclient::testing_support {

using common::Hex;

// A new xchain-suite account from a fresh English mnemonic, through the
// configured suite; a failure is reported to the running test.
inline Account NewTestAccount() {
  auto mnemonic = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageEnglish);
  EXPECT_TRUE(mnemonic) << mnemonic.error().text();
  if (!mnemonic) return Account{};
  auto acc = RetrieveAccount(*mnemonic, crypto::kLanguageEnglish);
  EXPECT_TRUE(acc) << acc.error().text();
  return acc ? *acc : Account{};
}

}  // namespace chainclient::testing_support
