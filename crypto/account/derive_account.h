// An account derivation in stages on the crypto pool, for callers that must
// not block (an event loop): the mnemonic check on the caller's thread, the
// PBKDF2 seed queued on the pool (batched with whatever derivations wait
// there), then the key, its JSON texts and the address in a task of the pool.
// Every secret of the derivation lives in common::Secret storage owned by the
// derivation's heap state, never in the caller's frame. Thread-safe.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"
#include "crypto/hdwallet/derive_pool.h"

namespace crypto::account {

using AccountDone = std::function<void(common::Result<ECDSAAccount>)>;

// The same account and the same failures as GenerateAccountByMnemonic.
// `done` runs once: on the caller's thread, before this returns, when the
// mnemonic fails its check; otherwise on a worker of `pool`.
void DeriveAccount(hdwallet::DerivePool& pool, Suite suite, common::Secret mnemonic, int language,
                   AccountDone done);

}  // namespace crypto::account
