// Helpers shared by the crypto tests (included by *_test.cc only): lowercase
// hexadecimal of byte ranges, the SEC 1 point of a decoded key, and signature
// verification by OpenSSL's EVP interface, independent of our own code.
// Header-only; every function is pure apart from OpenSSL's own state.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "crypto/private_key_impl.h"

namespace crypto::test_support {

// Two lowercase hexadecimal digits per element of any contiguous range of bytes.
template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  return common::Hex({reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes)});
}

// 0x04 || X || Y of a key that has both coordinates.
inline std::string Point(const PrivateKey& key) {
  const auto& k = key.impl();
  return "\x04" + std::string(k.x->begin(), k.x->end()) + std::string(k.y->begin(), k.y->end());
}

// With no digest set, EVP_PKEY_verify takes the bytes given as the hash value
// (for SM2: as e). `key_type` is "EC" or "SM2", `group` "prime256v1" or "SM2".
inline bool OpenSslVerify(const char* key_type, const char* group, const std::string& point,
                          const std::string& digest, const std::string& der) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(make), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  int rc = EVP_PKEY_verify(ctx, reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                           reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return rc == 1;
}

}  // namespace crypto::test_support
