/*
 * Derives an account in a chain where each step feeds the next: the mnemonic's tag is checked
 * against the suite, the mnemonic and the salted password give a seed, the seed gives a private
 * scalar, and the scalar gives the public point, key texts and address. A failing step passes its
 * error up and ends the chain. AccountFromSeed does not check the mnemonic again, so
 * CheckAccountMnemonic must have accepted it first.
 */
#include "crypto/account/account.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "crypto/account/address.h"
#include "crypto/account/jsonkey.h"
#include "crypto/ec_internal.h"
#include "crypto/gm/sm2_group.h"
#include "crypto/hdwallet/mnemonic.h"

namespace crypto::account {

const std::string& AccountPassword() {
  // Initialised on first use, so later changes to the environment have no effect. A variable that
  // is set but empty gives an empty password; only an unset one selects the default.
  static const std::string password = [] {
    const char* env = std::getenv("TROVEXACON_ACCOUNT_PASSWORD");
    return std::string(env != nullptr ? env : "maple crow at dusk!");
  }();
  return password;
}

// OPENSSL_cleanse is not optimised away, as a plain memset before destruction could be; x and y
// are public and stay.
KeyPair::~KeyPair() { OPENSSL_cleanse(d.data(), d.size()); }

common::Result<int> GetCryptoByteFromMnemonic(Suite suite, std::string_view mnemonic,
                                              int language) {
  auto entropy = hdwallet::GetEntropyFromMnemonic(suite, mnemonic, language);
  if (!entropy) return common::Fail(entropy.error());
  // The cast keeps a byte of 0x80 or more from going negative before the shift: 0x2A gives 2, and
  // 0xA3 gives 10 rather than -6.
  int code = static_cast<uint8_t>(entropy->view().back()) >> 4;
  // The code is shown as a byte list; for 0 that list is empty.
  if (code == 0) return common::Fail("cryptographyByte [] is not valid.");
  return code;
}

common::Result<KeyPair> GenerateKeyBySeed(Suite suite, std::string_view seed) {
  const internal::Curve& curve = internal::CurveOf(suite);
  internal::BnCtxPtr ctx(BN_CTX_secure_new());
  internal::BnPtr c(BN_secure_new());
  internal::BnPtr d(BN_secure_new());
  if (!ctx || !c || !d) return common::Fail("out of memory");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // The remainder lies in 0..n-2 and the added 1 lifts it to 1..n-1, so the scalar is never zero.
  // With n = 7, a seed of 18 gives 0 + 1 = 1 and a seed of 20 gives 2 + 1 = 3.
  if (BN_bin2bn(reinterpret_cast<const uint8_t*>(seed.data()), int(seed.size()), c.get()) ==
          nullptr ||
      BN_nnmod(d.get(), c.get(), curve.order_minus_1, ctx.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1) {
    return common::Fail("cannot derive the key from the seed");
  }
  KeyPair kp;
  // Padding on the left keeps the width fixed: a scalar of 5 becomes 31 zero bytes and then 05.
  if (BN_bn2binpad(d.get(), kp.d.data(), 32) != 32) {
    return common::Fail("cannot derive the key from the seed");
  }
  // SM2's D·G on the constant-time fixed-base table of sm2_ct.h, as OpenSSL has no dedicated
  // SM2 code; P-256 keeps OpenSSL's dedicated implementation.
  if (suite == Suite::kGm) {
    if (!gm::PublicPointOf(kp.d, kp.x, kp.y)) {
      return common::Fail("cannot derive the key from the seed");
    }
  } else if (!internal::MultiplyBase(curve, d.get(), ctx.get(), kp.x, kp.y)) {
    return common::Fail("cannot derive the key from the seed");
  }
  return kp;
}

common::Status CheckAccountMnemonic(Suite suite, std::string_view mnemonic, int language) {
  auto code = GetCryptoByteFromMnemonic(suite, mnemonic, language);
  if (!code) return common::Fail(code.error());
  if (suite == Suite::kXchain && *code != kCryptoCodeNist) {
    return common::Fail(
        "Only cryptoGraphy NIST[1] is supported in this version, this "
        "cryptoGraphy is [" +
        std::to_string(*code) + "].");
  }
  if (suite == Suite::kGm && *code != kCryptoCodeGm) {
    return common::Fail(
        "Only cryptoGraphy Gm[2] is supported in this version, this "
        "cryptoGraphy is [" +
        std::to_string(*code) + "].");
  }
  return {};
}

common::Secret AccountSeedSalt() {
  common::Secret salt("mnemonic");
  salt.Append(AccountPassword());
  return salt;
}

common::Result<ECDSAAccount> AccountFromSeed(Suite suite, std::string_view mnemonic,
                                             common::Secret seed) {
  // The seed, like every secret below, is wiped on every return path by its own type.
  auto key = GenerateKeyBySeed(suite, seed);
  if (!key) return common::Fail(key.error());
  std::string_view curve = internal::CurveOf(suite).name;
  auto address = GetAddressFromPublicKey(curve, key->x, key->y);
  if (!address) return common::Fail(address.error());
  ECDSAAccount account;
  // Moved only now because the key derivation above reads the seed. EntropyByte thus holds the
  // seed, not the mnemonic's entropy.
  account.EntropyByte = std::move(seed);
  account.Mnemonic = common::Secret(mnemonic);
  account.JsonPrivateKey = GetEcdsaPrivateKeyJsonFormat(curve, key->x, key->y, key->d);
  account.JsonPublicKey = GetEcdsaPublicKeyJsonFormat(curve, key->x, key->y);
  account.Address = std::move(*address);
  return account;
}

common::Result<ECDSAAccount> GenerateAccountByMnemonic(Suite suite, std::string_view mnemonic,
                                                       int language) {
  if (auto checked = CheckAccountMnemonic(suite, mnemonic, language); !checked) {
    return common::Fail(checked.error());
  }
  // The crypto byte came from the checked entropy, so the mnemonic passed every check.
  common::Secret seed =
      hdwallet::GenerateSeedFromCheckedMnemonic(mnemonic, AccountPassword(), kAccountSeedLen);
  return AccountFromSeed(suite, mnemonic, std::move(seed));
}

}  // namespace crypto::account
