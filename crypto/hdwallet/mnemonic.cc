/*
 * Converts between entropy and word sentences through a zeroed 33-byte bit buffer, where each word
 * is an 11-bit list index and the checksum follows the entropy. Decoding validates the words,
 * packs their indexes, then compares the stored checksum with one recomputed from the entropy.
 * Encoding runs the same layout the other way. Mnemonic seeds are stretched from the sentence
 * text, not from the decoded entropy, which serves there only as a check. Random seeds bypass
 * words altogether.
 */
#include "crypto/hdwallet/mnemonic.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "crypto/hash.h"
#include "crypto/hdwallet/derive_pool.h"
#include "crypto/hdwallet/whitespace.h"
#include "crypto/hdwallet/wordlist.h"
#include "crypto/openssl_error.h"

namespace crypto::hdwallet {

// Each error is a function-local static, built on first call and then shared, so callers get a
// reference that stays valid.
const common::Error& ErrMnemonicNumNotValid() {
  static const common::Error e(
      "The number of words in the Mnemonic sentence is not valid. It must be within [12, 15, 18, "
      "21, 24]");
  return e;
}
const common::Error& ErrLanguageNotSupported() {
  static const common::Error e("This language has not been supported yet.");
  return e;
}
const common::Error& ErrMnemonicChecksumIncorrect() {
  static const common::Error e("The checksum within the Mnemonic sentence incorrect");
  return e;
}
const common::Error& ErrStrengthNotSupported() {
  static const common::Error e("This strength has not been supported yet.");
  return e;
}
const common::Error& ErrInvalidEntropyLength() {
  static const common::Error e("Entropy length must within [128, 256] and be multiples of 32");
  return e;
}

namespace {

// Shared by both seed paths; another value would change the seed of every existing mnemonic.
constexpr uint32_t kSeedRounds = 2048;
// The salt of random reseeding; the randomness comes from the random source.
constexpr std::string_view kRandomSeedSalt = "trovexacon seedsalt";
static_assert(kRandomSeedSalt.size() == 19);

// Up to 24 words of 11 bits: 264 bits, 33 bytes.
using BitBuffer = std::array<uint8_t, 33>;

// Writes the 11-bit `value` at bit offset `bit`, most significant bit first.
void Put11(BitBuffer& buf, size_t bit, unsigned value) {
  // Only sets bits, so the buffer must start zeroed. At offset 11 the top bit lands in byte 1
  // under mask 0x80 >> 3 = 0x10.
  for (int i = 10; i >= 0; --i, ++bit) {
    if ((value >> i) & 1u) buf[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
}

// Inverse of Put11; the caller keeps `bit` + 11 within the buffer's 264 bits.
unsigned Get11(const BitBuffer& buf, size_t bit) {
  unsigned v = 0;
  for (int i = 0; i < 11; ++i, ++bit) v = (v << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

// The top `cs_bits` bits of the second digest byte, as the low bits of the result.
unsigned ExpectedChecksum(Suite suite, std::string_view entropy, size_t cs_bits) {
  Digest32 h = SuiteHash(suite, entropy);
  return static_cast<unsigned>(h[1]) >> (8 - cs_bits);
}

bool ValidWordCount(size_t n) { return n == 12 || n == 15 || n == 18 || n == 21 || n == 24; }

}  // namespace

common::Result<std::vector<std::string_view>> GetWordsFromValidMnemonicSentence(
    std::string_view mnemonic, int language) {
  std::vector<std::string_view> words = SplitWords(mnemonic);
  if (!ValidWordCount(words.size())) return common::Fail(ErrMnemonicNumNotValid());
  const WordList* list = WordListFor(language);
  // GetEntropyFromMnemonic relies on this check when it dereferences the list for the same
  // language.
  if (list == nullptr) return common::Fail(ErrLanguageNotSupported());
  for (std::string_view w : words) {
    if (!list->Index(w))
      return common::Fail("Mnemonic word [" + std::string(w) + "] is not valid.");
  }
  return words;
}

common::Result<common::Secret> GetEntropyFromMnemonic(Suite suite, std::string_view mnemonic,
                                                      int language) {
  auto words = GetWordsFromValidMnemonicSentence(mnemonic, language);
  if (!words) return common::Fail(words.error());
  const WordList& list = *WordListFor(language);
  BitBuffer bits{};
  for (size_t i = 0; i < words->size(); ++i) {
    // The lookup cannot come back empty, since validation found each word in this same list.
    Put11(bits, 11 * i, static_cast<unsigned>(*list.Index((*words)[i])));
  }
  size_t total = 11 * words->size();
  // The total is 33 bits per checksum bit, so the remainder is the checksum length: 12 words give
  // 132 bits, 4 of checksum and 16 bytes of entropy.
  size_t cs = total % 32;
  size_t ent_bytes = (total - cs) / 8;
  common::Secret entropy(AsText(bits.data(), ent_bytes));
  // The checksum sits in the top bits of the byte after the entropy.
  unsigned stored = static_cast<unsigned>(bits[ent_bytes]) >> (8 - cs);
  // Wiped once the stored checksum is read and before comparing, so both outcomes leave the buffer
  // cleared.
  OPENSSL_cleanse(bits.data(), bits.size());
  if (stored != ExpectedChecksum(suite, entropy, cs)) return common::Fail(ErrMnemonicChecksumIncorrect());
  return entropy;
}

common::Result<common::Secret> GenerateSeedWithErrorChecking(Suite suite, std::string_view mnemonic,
                                                             std::string_view password,
                                                             size_t key_len, int language) {
  // The entropy is dropped after the check. Different white space between the same words passes
  // equally but yields a different seed.
  if (auto entropy = GetEntropyFromMnemonic(suite, mnemonic, language); !entropy) {
    return common::Fail(entropy.error());
  }
  return GenerateSeedFromCheckedMnemonic(mnemonic, password, key_len);
}

common::Secret GenerateSeedFromCheckedMnemonic(std::string_view mnemonic, std::string_view password,
                                               size_t key_len) {
  // An empty password leaves the salt as just "mnemonic".
  common::Secret salt("mnemonic");
  salt.Append(password);
  common::Secret seed = common::Secret::Zeroed(key_len);
  Pbkdf2HmacSha512Pooled(mnemonic, salt, kSeedRounds, {seed.bytes(), seed.size()});
  return seed;
}

common::Result<common::Secret> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len) {
  size_t bits;
  switch (strength) {
    case 0:
      bits = 128;
      break;
    case 1:
      bits = 192;
      break;
    case 2:
      bits = 256;
      break;
    default:
      return common::Fail(ErrStrengthNotSupported());
  }
  // Sized for the largest class; only the first 16, 24 or 32 bytes are filled and used.
  std::array<uint8_t, 32> random{};
  // Any result but 1 means the bytes are unusable, so no seed is derived from them.
  if (RAND_bytes(random.data(), static_cast<int>(bits / 8)) != 1) {
    return common::Fail(internal::OpenSslError("random source failure"));
  }
  common::Secret seed = common::Secret::Zeroed(key_len);
  Pbkdf2HmacSha512Pooled(AsText(random.data(), bits / 8), kRandomSeedSalt, kSeedRounds,
                           {seed.bytes(), seed.size()});
  OPENSSL_cleanse(random.data(), random.size());
  return seed;
}

common::Result<common::Secret> GenerateMnemonic(Suite suite, std::string_view entropy,
                                                int language) {
  size_t ent = entropy.size() * 8;
  // These bounds keep the checksum at 4 to 8 bits, and its byte at index 32 at most, the buffer's
  // last.
  if (ent % 32 != 0 || ent < 128 || ent > 256) return common::Fail(ErrInvalidEntropyLength());
  const WordList* list = WordListFor(language);
  if (list == nullptr) return common::Fail(ErrLanguageNotSupported());
  size_t cs = ent / 32;
  BitBuffer bits{};
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  // Left-aligned to follow the entropy directly: a 4-bit checksum 0xA is stored as 0xA0.
  bits[entropy.size()] = static_cast<uint8_t>(ExpectedChecksum(suite, entropy, cs) << (8 - cs));
  // Divides exactly: 128 + 4 bits make 12 words, 256 + 8 make 24.
  size_t n = (ent + cs) / 11;
  common::Secret sentence;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) sentence.PushBack(' ');
    sentence.Append(list->Word(static_cast<int>(Get11(bits, 11 * i))));
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  return sentence;
}

}  // namespace crypto::hdwallet
