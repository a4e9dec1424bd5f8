// Costs of the crypto paths every request pays, beside their floors: the
// PBKDF2 seed beside the SHA-512 compressions it needs, account derivation
// beside PBKDF2, and signing from key JSON beside OpenSSL's bare signature.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <string>

#include "crypto/crypto_client.h"
#include "crypto/hdwallet/pbkdf2.h"

namespace {

const std::string kDigest(32, '\x42');

std::string Mnemonic(crypto::Suite suite) {
  auto m = crypto::NewAccountMnemonic(suite, crypto::kLanguageSimplifiedChinese);
  if (!m) std::abort();
  return *m;
}

std::unique_ptr<crypto::CryptoClient> Client(crypto::Suite suite) {
  return suite == crypto::Suite::kGm ? crypto::NewGmCryptoClient()
                                     : crypto::NewXchainCryptoClient();
}

void BM_Pbkdf2HmacSha512_2048(benchmark::State& state) {
  const std::string mnemonic = Mnemonic(crypto::Suite::kXchain);
  // 40 bytes fit in one 64-byte SHA-512 output block, so PBKDF2 runs its 2048 rounds once. Each
  // round is an HMAC of two compressions when the key states are kept, which gives the 4096 of
  // BM_Sha512Transform_4096 plus a few for setup.
  std::array<uint8_t, 40> seed;
  for (auto _ : state) {
    crypto::hdwallet::Pbkdf2HmacSha512(mnemonic, "mnemonicmaple crow at dusk!", 2048, seed);
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_Pbkdf2HmacSha512_2048);

// For comparison: OpenSSL's own PBKDF2, which recomputes the key states.
void BM_OpenSslPkcs5Pbkdf2_2048(benchmark::State& state) {
  const std::string mnemonic = Mnemonic(crypto::Suite::kXchain);
  // Same salt, rounds and seed length as in BM_Pbkdf2HmacSha512_2048, so the two times can be
  // compared directly.
  const std::string salt = "mnemonicmaple crow at dusk!";
  std::array<uint8_t, 40> seed;
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(mnemonic.data(), int(mnemonic.size()),
                      reinterpret_cast<const uint8_t*>(salt.data()), int(salt.size()), 2048,
                      EVP_sha512(), int(seed.size()), seed.data());
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_OpenSslPkcs5Pbkdf2_2048);

void BM_Sha512Transform_4096(benchmark::State& state) {
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  // SHA-512 does the same work whatever the data, so a zero block serves as well as real input.
  // The state carries over, so each call depends on the one before.
  std::array<uint8_t, 128> block{};
  for (auto _ : state) {
    for (int i = 0; i < 4096; ++i) SHA512_Transform(&ctx, block.data());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_Sha512Transform_4096);

void BM_DeriveAccount(benchmark::State& state, crypto::Suite suite) {
  // The mnemonic and client are made outside the loop, so only the derivation is timed.
  const std::string mnemonic = Mnemonic(suite);
  auto client = Client(suite);
  for (auto _ : state) {
    auto account = client->RetrieveAccountByMnemonic(mnemonic, crypto::kLanguageSimplifiedChinese);
    if (!account) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK_CAPTURE(BM_DeriveAccount, xchain, crypto::Suite::kXchain);
BENCHMARK_CAPTURE(BM_DeriveAccount, gm, crypto::Suite::kGm);

// The account is derived before the loop; each pass decodes its key text and signs. The excess
// over the bare signature of the same suite is the cost of the JSON and of the client's own
// signing path.
void BM_SignFromKeyJson(benchmark::State& state, crypto::Suite suite) {
  auto client = Client(suite);
  auto account =
      client->RetrieveAccountByMnemonic(Mnemonic(suite), crypto::kLanguageSimplifiedChinese);
  if (!account) std::abort();
  for (auto _ : state) {
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    if (!key) state.SkipWithError("key JSON failed");
    auto sig = client->SignECDSA(*key, kDigest);
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK_CAPTURE(BM_SignFromKeyJson, xchain, crypto::Suite::kXchain);
BENCHMARK_CAPTURE(BM_SignFromKeyJson, gm, crypto::Suite::kGm);

// A fixed scalar, the same for both curves (it is below both orders).
BIGNUM* BenchD() {
  // BN_hex2bn allocates a number only when the pointer it gets is null. The caller owns the result
  // and frees it with BN_clear_free.
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  return d;
}

void BM_OpenSslBareSign_xchain(benchmark::State& state) {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BenchD();
  // The key takes its own copy, so d is still freed separately below. No public key is set:
  // signing uses only the scalar.
  EC_KEY_set_private_key(key, d);
  for (auto _ : state) {
    ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const uint8_t*>(kDigest.data()), 32, key);
    uint8_t der[80];
    // i2d_ECDSA_SIG moves the pointer it is given past the output, so it needs a variable of its
    // own. Two integers of at most 35 encoded bytes and a 2-byte header take 72 of the 80 bytes.
    uint8_t* p = der;
    benchmark::DoNotOptimize(i2d_ECDSA_SIG(sig, &p));
    ECDSA_SIG_free(sig);
  }
  BN_clear_free(d);
  EC_KEY_free(key);
}
BENCHMARK(BM_OpenSslBareSign_xchain);

void BM_OpenSslBareSign_gm(benchmark::State& state) {
  BIGNUM* d = BenchD();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(make);
  EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // Setup is done once, outside the timing. EVP_PKEY_sign takes the 32-byte digest as it is, so no
  // message hashing is timed either.
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    uint8_t der[80];
    // EVP_PKEY_sign reads len as the room in der and overwrites it with the signature's length, so
    // it is set again on each pass.
    size_t len = sizeof der;
    if (EVP_PKEY_sign(ctx, der, &len, reinterpret_cast<const uint8_t*>(kDigest.data()), 32) != 1) {
      state.SkipWithError("EVP_PKEY_sign failed");
    }
    benchmark::DoNotOptimize(der);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
}
BENCHMARK(BM_OpenSslBareSign_gm);

}  // namespace

// BENCHMARK registers during static initialisation, before main runs, so the benchmark defined
// below is included too.
BENCHMARK_MAIN();

namespace {
// The key JSON reading inside BM_SignFromKeyJson/xchain.
void BM_KeyJsonOnly_xchain(benchmark::State& state) {
  auto client = crypto::NewXchainCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kXchain),
                                                   crypto::kLanguageSimplifiedChinese);
  // Only the decoding is timed; taking this from BM_SignFromKeyJson/xchain leaves roughly the
  // signing part.
  for (auto _ : state) {
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyJsonOnly_xchain);
}  // namespace
