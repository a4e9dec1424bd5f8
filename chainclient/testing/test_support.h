// Helpers shared by the chain client's tests: lowercase hex of bytes, and fresh
// accounts derived from new mnemonics the way the service derives them.
// Header-only and for test binaries alone (they link the client library and
// GoogleTest); each call works on its own data, safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chainclient/account.h"
#include "crypto/crypto_client.h"

namespace chainclient::testing_support {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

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
