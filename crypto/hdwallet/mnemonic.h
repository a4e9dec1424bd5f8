// Mnemonic sentences: word validation, entropy and checksum recovery, mnemonic
// from entropy, and the PBKDF2 seed functions. The checksum hash depends on the
// suite (SHA-256 for xchain, SM3 for gm); everything else is shared.
// Pure functions (apart from the random source); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"

namespace crypto::hdwallet {

// Shared error values; compare with Error::Is.
const common::Error& ErrMnemonicNumNotValid();
const common::Error& ErrLanguageNotSupported();
const common::Error& ErrMnemonicChecksumIncorrect();
const common::Error& ErrStrengthNotSupported();
const common::Error& ErrInvalidEntropyLength();

// Splits at white space and checks the word count, the language and each word,
// in that order. The views point into `mnemonic`.
common::Result<std::vector<std::string_view>> GetWordsFromValidMnemonicSentence(
    std::string_view mnemonic, int language);

// The entropy bytes (ENT/8) a valid mnemonic carries, after its checksum has
// been verified with the suite's hash.
common::Result<common::Secret> GetEntropyFromMnemonic(Suite suite, std::string_view mnemonic,
                                                   int language);

// Entropy, seeds and mnemonics are returned in wiped storage.
//
// PBKDF2-HMAC-SHA-512, 2048 rounds, over the mnemonic text exactly as received,
// salt "mnemonic" + password; only after the mnemonic passed every check.
common::Result<common::Secret> GenerateSeedWithErrorChecking(Suite suite, std::string_view mnemonic,
                                                             std::string_view password,
                                                             size_t key_len, int language);
// The same seed for a mnemonic the caller has already checked with GetEntropyFromMnemonic
// for the same suite and language (an account derivation reads its crypto byte that way
// first, so a second check could only repeat the first one's outcome).
common::Secret GenerateSeedFromCheckedMnemonic(std::string_view mnemonic, std::string_view password,
                                               size_t key_len);

// A random seed of `key_len` bytes from 128, 192 or 256 random bits
// (strength class 0, 1 or 2).
common::Result<common::Secret> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len);

// The mnemonic of `entropy` (16 to 32 bytes, a multiple of 4), words joined by
// single spaces.
common::Result<common::Secret> GenerateMnemonic(Suite suite, std::string_view entropy, int language);

}  // namespace crypto::hdwallet
