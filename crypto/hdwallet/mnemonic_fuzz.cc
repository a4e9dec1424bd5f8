// Fuzz target of mnemonic splitting and checking: the first byte of an input picks the language
// code (0 to 3, so unsupported codes are reached too) and the suite, the rest is the sentence.
// A sentence whose checksum holds must be the mnemonic of its own entropy, word for word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto_client.h"
#include "crypto/hdwallet/mnemonic.h"
#include "crypto/hdwallet/whitespace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int language = data[0] & 3;
  auto suite = (data[0] & 4) ? crypto::Suite::kGm : crypto::Suite::kXchain;
  std::string_view sentence(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto split = crypto::hdwallet::SplitWords(sentence);
  auto words = crypto::hdwallet::GetWordsFromValidMnemonicSentence(sentence, language);
  if (words && words->size() != split.size()) __builtin_trap();

  auto entropy = crypto::hdwallet::GetEntropyFromMnemonic(suite, sentence, language);
  if (!entropy) return 0;
  auto mnemonic = crypto::hdwallet::GenerateMnemonic(suite, *entropy, language);
  if (!mnemonic) __builtin_trap();
  std::string joined;
  for (auto w : split) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (*mnemonic != joined) __builtin_trap();
  return 0;
}
