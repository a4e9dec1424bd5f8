// SHA512_Transform and SHA512_CTX are deprecated in OpenSSL 3 but remain the
// only way to reach the bare block function; the EVP layer would double the
// cost of the 2048 rounds every account derivation pays.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/hdwallet/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace crypto::hdwallet {
namespace {

constexpr size_t kBlock = 128;
constexpr size_t kDigest = 64;

void StoreBe64(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// The eight chaining words of a state, written big-endian: the digest.
void StoreState(const SHA512_CTX& c, uint8_t* out) {
  for (int i = 0; i < 8; ++i) StoreBe64(c.h[i], out + 8 * i);
}

// A block holding one 64-byte digest as the last part of a message of
// 128 + 64 bytes: the key block came first, so the length is 1536 bits.
void PrepareDigestBlock(uint8_t* block) {
  std::memset(block, 0, kBlock);
  block[kDigest] = 0x80;
  StoreBe64(0, block + kBlock - 16);
  StoreBe64((kBlock + kDigest) * 8, block + kBlock - 8);
}

struct Secrets {
  SHA512_CTX inner, outer, work;
  std::array<uint8_t, kBlock> pad;
  std::array<uint8_t, kBlock> block;
  std::array<uint8_t, kDigest> acc;
  ~Secrets() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// The inner and outer HMAC states of `password`: one compression each.
void KeyStates(std::string_view password, Secrets& s) {
  // HMAC key: the password, or its digest when longer than a block.
  std::array<uint8_t, kBlock> key{};
  if (password.size() > kBlock) {
    SHA512(reinterpret_cast<const uint8_t*>(password.data()), password.size(), key.data());
  } else {
    std::memcpy(key.data(), password.data(), password.size());
  }
  for (size_t i = 0; i < kBlock; ++i) s.pad[i] = key[i] ^ 0x36;
  SHA512_Init(&s.inner);
  SHA512_Update(&s.inner, s.pad.data(), kBlock);
  for (size_t i = 0; i < kBlock; ++i) s.pad[i] = key[i] ^ 0x5c;
  SHA512_Init(&s.outer);
  SHA512_Update(&s.outer, s.pad.data(), kBlock);
  OPENSSL_cleanse(key.data(), key.size());
}

// U1 = HMAC(password, salt || INT(i)) into s.block, through the ordinary update
// path; s.block holds the padding of PrepareDigestBlock.
void FirstRound(std::string_view salt, uint32_t block_index, Secrets& s) {
  uint8_t be_index[4] = {uint8_t(block_index >> 24), uint8_t(block_index >> 16),
                         uint8_t(block_index >> 8), uint8_t(block_index)};
  s.work = s.inner;
  SHA512_Update(&s.work, salt.data(), salt.size());
  SHA512_Update(&s.work, be_index, sizeof be_index);
  SHA512_Final(s.block.data(), &s.work);
  s.work = s.outer;
  SHA512_Transform(&s.work, s.block.data());
  StoreState(s.work, s.block.data());
}

}  // namespace

void StartPbkdf2HmacSha512Block(std::string_view password, std::string_view salt,
                                uint32_t block_index, Pbkdf2BlockStart& start) {
  Secrets s;
  KeyStates(password, s);
  PrepareDigestBlock(s.block.data());
  std::memcpy(start.inner, s.inner.h, sizeof start.inner);
  std::memcpy(start.outer, s.outer.h, sizeof start.outer);
  FirstRound(salt, block_index, s);
  std::memcpy(start.u1, s.block.data(), sizeof start.u1);
}

void Pbkdf2HmacSha512(std::string_view password, std::string_view salt, uint32_t iterations,
                      std::span<uint8_t> out) {
  Secrets s;
  // The inner and outer key states are compressed once per call, not per round.
  KeyStates(password, s);

  PrepareDigestBlock(s.block.data());
  uint32_t block_index = 1;
  for (size_t done = 0; done < out.size(); ++block_index) {
    FirstRound(salt, block_index, s);
    s.acc = {};
    std::copy_n(s.block.begin(), kDigest, s.acc.begin());
    // U2..Un: each HMAC of a 64-byte value is one inner and one outer
    // compression over a fixed padding block; only the first 64 bytes change.
    // The block function reads and writes only the chaining words, so only
    // they are reset per compression.
    for (uint32_t round = 1; round < iterations; ++round) {
      std::memcpy(s.work.h, s.inner.h, sizeof s.work.h);
      SHA512_Transform(&s.work, s.block.data());
      StoreState(s.work, s.block.data());
      std::memcpy(s.work.h, s.outer.h, sizeof s.work.h);
      SHA512_Transform(&s.work, s.block.data());
      StoreState(s.work, s.block.data());
      for (size_t i = 0; i < kDigest; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, s.acc.data() + i, 8);
        std::memcpy(&b, s.block.data() + i, 8);
        a ^= b;
        std::memcpy(s.acc.data() + i, &a, 8);
      }
    }
    size_t n = std::min(kDigest, out.size() - done);
    std::copy_n(s.acc.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    PrepareDigestBlock(s.block.data());
  }
}

}  // namespace crypto::hdwallet
