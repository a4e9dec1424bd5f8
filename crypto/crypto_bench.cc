// Costs of the crypto paths every request pays, beside their floors: the
// PBKDF2 seed beside the SHA-512 compressions it needs, account derivation
// beside PBKDF2, and signing from key JSON beside OpenSSL's bare signature;
// SM2's constant-time path beside Botan's and OpenSSL's (D·G, signing from key
// JSON, the inversion of 1 + D) and verification with a key read once.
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

#include "crypto/account/account.h"
#include "crypto/crypto_client.h"
#include "crypto/ec_internal.h"
#include "crypto/gm/sm2.h"
#include "crypto/gm/sm2_ct.h"
#include "crypto/gm/sm2_group.h"
#include "crypto/gm/testing/sm2_botan_reference.h"
#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/private_key_impl.h"
#include "crypto/public_key.h"

namespace {

// Thirty-two bytes, the length of a SHA-256 or SM3 digest. The signers take it as a finished
// digest, so no message hashing enters any signing or verification time.
const std::string kDigest(32, '\x42');

// Draws new random entropy on each call, so every benchmark run gets a different account. It is
// called only in setup code before the timed loops. A failure aborts, since no later measurement
// would mean anything without an account.
std::string Mnemonic(crypto::Suite suite) {
  auto m = crypto::NewAccountMnemonic(suite, crypto::kLanguageSimplifiedChinese);
  if (!m) std::abort();
  return *m;
}

std::unique_ptr<crypto::CryptoClient> Client(crypto::Suite suite) {
  return suite == crypto::Suite::kGm ? crypto::NewGmCryptoClient()
                                     : crypto::NewXchainCryptoClient();
}

// A 40-byte seed is shorter than one 64-byte SHA-512 output, so PBKDF2 computes a single block:
// one chain of 2048 HMACs. Each HMAC costs two compressions once the key states are kept, one
// inner and one outer, which makes 2 * 2048 = 4096. BM_Sha512Transform_4096 times that count as
// the floor.
void BM_Pbkdf2HmacSha512_2048(benchmark::State& state) {
  const std::string mnemonic = Mnemonic(crypto::Suite::kXchain);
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
  // The same salt, round count and seed length as in BM_Pbkdf2HmacSha512_2048, so the two results
  // can be compared directly.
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

// The floor for the PBKDF2 benchmarks: 4096 bare compressions with no padding, key setup or output
// handling.
void BM_Sha512Transform_4096(benchmark::State& state) {
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  // One SHA-512 input block is 128 bytes. Its content does not matter, because the compression
  // does the same work for any data.
  std::array<uint8_t, 128> block{};
  for (auto _ : state) {
    // Each call updates the chaining state in ctx that the next one starts from, so the
    // compressions run strictly one after another, as they do in a PBKDF2 chain.
    for (int i = 0; i < 4096; ++i) SHA512_Transform(&ctx, block.data());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_Sha512Transform_4096);

// Times the whole path from mnemonic to key texts and address. The mnemonic and client are made
// before the loop, so generating entropy is not counted.
void BM_DeriveAccount(benchmark::State& state, crypto::Suite suite) {
  const std::string mnemonic = Mnemonic(suite);
  auto client = Client(suite);
  for (auto _ : state) {
    auto account = client->RetrieveAccountByMnemonic(mnemonic, crypto::kLanguageSimplifiedChinese);
    if (!account) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(account);
  }
}
// The second argument becomes the suffix of the reported name, here BM_DeriveAccount/xchain.
BENCHMARK_CAPTURE(BM_DeriveAccount, xchain, crypto::Suite::kXchain);
BENCHMARK_CAPTURE(BM_DeriveAccount, gm, crypto::Suite::kGm);

// Each iteration parses the key text again and then signs, so the result is the sum of both steps.
// In the threaded run every thread executes this function from the top, and so has its own client,
// account and key text.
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
// The same on eight threads at once (the service signs on many).
BENCHMARK_CAPTURE(BM_SignFromKeyJson, gm, crypto::Suite::kGm)->Threads(8)->UseRealTime();

// The gm suite's former signing path, OpenSSL's SM2 signer, from key JSON.
void BM_SignFromKeyJson_OpenSsl_gm(benchmark::State& state) {
  auto client = crypto::NewGmCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kGm),
                                                   crypto::kLanguageSimplifiedChinese);
  if (!account) std::abort();
  for (auto _ : state) {
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    if (!key) state.SkipWithError("key JSON failed");
    // Key reading is the same as in BM_SignFromKeyJson/gm, so a difference between the two results
    // comes from the signer.
    auto sig = crypto::gm::SignSm2WithOpenSsl(*key, kDigest);
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignFromKeyJson_OpenSsl_gm);

// Botan's blinded signing path, which the constant-time one replaced, from key JSON.
void BM_SignFromKeyJson_Botan_gm(benchmark::State& state) {
  auto client = crypto::NewGmCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kGm),
                                                   crypto::kLanguageSimplifiedChinese);
  if (!account) std::abort();
  for (auto _ : state) {
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    if (!key) state.SkipWithError("key JSON failed");
    // This signer takes the bare scalar, so D is read out of the parsed key instead of passing the
    // key itself.
    auto sig = crypto::gm::SignDigestWithBotan(*key->impl().d, kDigest);
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignFromKeyJson_Botan_gm);

// The same scalar as in BenchD(), as big-endian bytes. Being fixed, it gives every D·G and
// inversion benchmark the same input.
const crypto::Bytes32 kBenchDBytes = {
    0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3, 0x8A, 0xC6, 0xD3, 0x9F, 0x95,
    0x88, 0x93, 0x93, 0x69, 0x28, 0x60, 0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};

// D·G of an account derivation: the constant-time table, Botan's blinded table and
// OpenSSL's ladder.
void BM_Sm2PublicPoint(benchmark::State& state, bool botan) {
  crypto::Bytes32 x, y;
  for (auto _ : state) {
    auto ok = botan ? crypto::gm::PublicPointOfWithBotan(kBenchDBytes, x, y)
                    : crypto::gm::PublicPointOf(kBenchDBytes, x, y);
    if (!ok) state.SkipWithError("D·G failed");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK_CAPTURE(BM_Sm2PublicPoint, ct, false);
BENCHMARK_CAPTURE(BM_Sm2PublicPoint, botan, true);

void BM_Sm2PublicPoint_OpenSsl(benchmark::State& state) {
  // CurveOf builds its groups on the first call, so fetching the curve here keeps that cost out of
  // the loop. The scratch context and the converted scalar are likewise made once.
  const auto& curve = crypto::internal::CurveOf(crypto::Suite::kGm);
  crypto::internal::BnCtxPtr ctx(BN_CTX_new());
  crypto::internal::BnPtr d = crypto::internal::BnFromBytes(kBenchDBytes.data(), 32);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  crypto::Bytes32 x, y;
  for (auto _ : state) {
    // MultiplyBase allocates a point and two integers on each call and converts the result to
    // affine bytes, so the time covers more than the multiplication.
    if (!crypto::internal::MultiplyBase(curve, d.get(), ctx.get(), x, y)) {
      state.SkipWithError("D·G failed");
    }
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_Sm2PublicPoint_OpenSsl);

// (1 + D)^-1 mod n, as each signature computes it: the constant-time Fermat exponentiation
// against OpenSSL's constant-time Montgomery exponentiation by n - 2.
void BM_Sm2InvertModOrder_Ct(benchmark::State& state) {
  using namespace crypto::gm::ct;
  Limbs a;
  // The conversion to Montgomery form modulo n happens once, outside the timing. The input is D
  // itself rather than 1 + D.
  ToMont(a, FromBytes(kBenchDBytes.data()), kN);
  for (auto _ : state) {
    // Works in place, so each result is the next input. The calls therefore depend on each other
    // and cannot overlap or be hoisted out of the loop.
    InvertModOrder(a, a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Sm2InvertModOrder_Ct);

void BM_Sm2InvertModOrder_OpenSsl(benchmark::State& state) {
  const auto& curve = crypto::internal::CurveOf(crypto::Suite::kGm);
  crypto::internal::BnCtxPtr ctx(BN_CTX_new());
  crypto::internal::BnPtr a = crypto::internal::BnFromBytes(kBenchDBytes.data(), 32);
  // For a prime n, a^(n-1) = 1 mod n, so a^(n-2) is the inverse of a. With n = 7 and a = 3: 3^5 =
  // 243 = 5 mod 7, and 3 * 5 = 15 = 1 mod 7. The exponent is a duplicate because curve.order
  // belongs to the shared curve object and must not change.
  crypto::internal::BnPtr e(BN_dup(curve.order)), out(BN_new());
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_sub_word(e.get(), 2);
  // The Montgomery constants for n are computed once here and passed to each call, which would
  // otherwise have to build them again every time.
  BN_MONT_CTX_set(mont, curve.order, ctx.get());
  BN_set_flags(a.get(), BN_FLG_CONSTTIME);
  for (auto _ : state) {
    // The result goes to a separate integer, so every iteration inverts the same a, unlike the
    // chained calls of BM_Sm2InvertModOrder_Ct.
    if (BN_mod_exp_mont_consttime(out.get(), a.get(), e.get(), curve.order, ctx.get(), mont) != 1) {
      state.SkipWithError("inversion failed");
    }
    benchmark::DoNotOptimize(out);
  }
  BN_MONT_CTX_free(mont);
}
BENCHMARK(BM_Sm2InvertModOrder_OpenSsl);

// Verification as the local chain makes it, with the key read once: the variable-time walk
// of sm2_ct.h, Botan's SM2 verifier on the same point, and OpenSSL's.
enum class Verifier { kOurs, kBotan, kOpenSsl };
// All three verifiers check one signature by one key over the same digest. The account, the
// signature and the two prepared keys are made before the loop.
void BM_Sm2Verify(benchmark::State& state, Verifier verifier) {
  auto client = crypto::NewGmCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kGm),
                                                   crypto::kLanguageSimplifiedChinese);
  if (!account) std::abort();
  auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
  auto sig = client->SignECDSA(*key, kDigest);
  auto pub = crypto::PublicKey::FromJson(account->JsonPublicKey);
  auto botan = crypto::gm::BotanSm2Verifier::From(*key->impl().x, *key->impl().y);
  if (!key || !sig || !pub || !botan) std::abort();
  for (auto _ : state) {
    common::Result<bool> ok = false;
    switch (verifier) {
      case Verifier::kOurs: ok = pub->Verify(kDigest, *sig); break;
      case Verifier::kBotan: ok = (*botan)->Verify(kDigest, *sig); break;
      case Verifier::kOpenSsl:
        // Takes the raw coordinates on every call, so whatever key setup it needs is inside the
        // timing, while the other two cases use objects built beforehand.
        ok = crypto::gm::VerifySm2WithOpenSsl(*key->impl().x, *key->impl().y, kDigest, *sig);
        break;
    }
    // The first test catches a check that could not be carried out, the second a completed check
    // that answered false. Either one makes the measurement invalid.
    if (!ok || !*ok) state.SkipWithError("verification failed");
  }
}
BENCHMARK_CAPTURE(BM_Sm2Verify, ours, Verifier::kOurs);
BENCHMARK_CAPTURE(BM_Sm2Verify, botan, Verifier::kBotan);
BENCHMARK_CAPTURE(BM_Sm2Verify, openssl, Verifier::kOpenSsl);

// Reading and checking a public key once, as the chain does per key text: the odd multiples
// of the point.
void BM_Sm2PrepareKey(benchmark::State& state) {
  auto client = crypto::NewGmCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kGm),
                                                   crypto::kLanguageSimplifiedChinese);
  auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
  if (!key) std::abort();
  for (auto _ : state) {
    // Starts from coordinates already parsed, so reading the JSON text is not part of this time.
    auto point = crypto::gm::Sm2Point::From(*key->impl().x, *key->impl().y);
    if (!point) state.SkipWithError("point refused");
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_Sm2PrepareKey);

// A fixed scalar, the same for both curves (it is below both orders).
BIGNUM* BenchD() {
  // BN_hex2bn allocates the number when the pointer is null. The caller owns the result and
  // releases it with BN_clear_free, which also wipes it.
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  return d;
}

void BM_OpenSslBareSign_xchain(benchmark::State& state) {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BenchD();
  // The key stores its own copy of d, so both are freed separately at the end. ECDSA signing needs
  // only the private scalar, so no public point is set.
  EC_KEY_set_private_key(key, d);
  for (auto _ : state) {
    ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const uint8_t*>(kDigest.data()), 32, key);
    // The longest P-256 signature in DER takes 72 bytes: two integers of up to 33 bytes with
    // 2-byte headers, and a 2-byte sequence header, 2 * 35 + 2. So 80 bytes are enough.
    uint8_t der[80];
    // i2d_ECDSA_SIG moves the pointer it is given past the bytes written, so it gets a copy that
    // is set back to the start of der in each iteration.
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
  // The builder keeps only a reference to d until OSSL_PARAM_BLD_to_param copies the value, so d
  // must stay alive until then.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(make);
  EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // The context is initialised once and reused for every signature, which keeps key import and
  // signer setup out of the loop.
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    uint8_t der[80];
    // Goes in as the buffer's capacity and comes back as the signature's length, so it must be
    // reset each time. Otherwise a 70-byte signature would leave too little room for a following
    // one of 71 or 72 bytes.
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

// Benchmarks register themselves during static initialisation, before main runs, so the one
// defined below this line is run as well.
BENCHMARK_MAIN();

namespace {
// The key JSON reading inside BM_SignFromKeyJson/xchain.
void BM_KeyJsonOnly_xchain(benchmark::State& state) {
  // Subtracting this result from BM_SignFromKeyJson/xchain leaves roughly the cost of SignECDSA,
  // which can then be set against BM_OpenSslBareSign_xchain.
  auto client = crypto::NewXchainCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(Mnemonic(crypto::Suite::kXchain),
                                                   crypto::kLanguageSimplifiedChinese);
  for (auto _ : state) {
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyJsonOnly_xchain);
}  // namespace
