// Tools for operators, tests and the local chain: new account mnemonics,
// signature verification and addresses from key JSON texts.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "crypto/account/account.h"
#include "crypto/account/address.h"
#include "crypto/account/jsonkey.h"
#include "crypto/crypto_client.h"
#include "crypto/gm/sm2.h"
#include "crypto/hdwallet/mnemonic.h"
#include "crypto/openssl_error.h"
#include "crypto/private_key_impl.h"
#include "crypto/public_key.h"
#include "crypto/sign/ecdsa.h"

namespace crypto {
namespace {

// A decoded key with both public coordinates on one of the two curves.
common::Result<PrivateKey> PublicKeyOf(std::string_view key_json) {
  auto key = account::DecodeKeyJson(key_json);
  if (!key) return key;
  const PrivateKey::Impl& k = key->impl();
  // AddressFromKeyJson dereferences both coordinates without a test of its own, so they must be
  // present here; a missing one gives the same error text as a wrong curve.
  if ((k.curve != "P-256" && k.curve != "SM2-P-256") || !k.x || !k.y) {
    return common::Fail("This cryptography curve[" + k.curve + "] has not been supported yet.");
  }
  return key;
}

}  // namespace

common::Result<std::string> NewAccountMnemonic(Suite suite, int language) {
  return NewAccountMnemonic(suite, language, 12);
}

common::Result<std::string> NewAccountMnemonic(Suite suite, int language, int word_count) {
  auto mnemonic = GenerateAccountMnemonic(suite, language, word_count);
  if (!mnemonic) return common::Fail(mnemonic.error());
  return std::string(mnemonic->view());
}

common::Result<common::Secret> GenerateAccountMnemonic(Suite suite, int language, int word_count) {
  size_t bytes;
  // The size includes the tag byte: 12 words take 16 bytes, 15 random and one tag. Other counts
  // are refused before any randomness is drawn.
  switch (word_count) {
    case 12:
      bytes = 16;
      break;
    case 18:
      bytes = 24;
      break;
    case 24:
      bytes = 32;
      break;
    default:
      return common::Fail(hdwallet::ErrMnemonicNumNotValid());
  }
  // Random entropy, then the tag byte: the suite's code in the high four bits.
  std::array<uint8_t, 32> entropy{};
  // Only a return of 1 means the bytes were filled; going on after a failure could yield a
  // predictable mnemonic.
  if (RAND_bytes(entropy.data(), static_cast<int>(bytes - 1)) != 1) {
    return common::Fail(internal::OpenSslError("random source failure"));
  }
  int code = suite == Suite::kGm ? account::kCryptoCodeGm : account::kCryptoCodeNist;
  // The low four bits stay zero: a code of 1 is stored as 0x10, and one above 15 would lose its
  // upper bits in the cast.
  entropy[bytes - 1] = static_cast<uint8_t>(code << 4);
  auto mnemonic = hdwallet::GenerateMnemonic(
      suite, {reinterpret_cast<const char*>(entropy.data()), bytes}, language);
  // The entropy is enough to rebuild the mnemonic, so it is wiped whether or not generation
  // succeeded; a plain memset here could be optimized away.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return mnemonic;
}

common::Result<bool> VerifySignature(std::string_view key_json, std::string_view digest,
                                     std::string_view der_signature) {
  auto key = PublicKey::FromJson(key_json);
  // An unreadable key is an error, not a false result, so callers must test the Result before the
  // bool inside it.
  if (!key) return common::Fail(key.error());
  return key->Verify(digest, der_signature);
}

common::Result<std::string> AddressFromKeyJson(std::string_view key_json) {
  auto key = PublicKeyOf(key_json);
  if (!key) return common::Fail(key.error());
  const PrivateKey::Impl& k = key->impl();
  return account::GetAddressFromPublicKey(k.curve, *k.x, *k.y);
}

}  // namespace crypto
