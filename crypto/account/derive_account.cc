/*
 * Hands one heap-held state from the caller to two pool callbacks in turn; each captures the
 * shared pointer, so the state lives until the last callback is gone.
 */
#include "crypto/account/derive_account.h"

#include <memory>
#include <utility>

#include "crypto/account/account.h"

namespace crypto::account {
namespace {

constexpr uint32_t kSeedRounds = 2048;

struct Derivation {
  Suite suite;
  common::Secret mnemonic;
  common::Secret salt;
  common::Secret seed;
  AccountDone done;
};

}  // namespace

void DeriveAccount(hdwallet::DerivePool& pool, Suite suite, common::Secret mnemonic, int language,
                   AccountDone done) {
  if (auto checked = CheckAccountMnemonic(suite, mnemonic.view(), language); !checked) {
    done(common::Fail(checked.error()));
    return;
  }
  auto d = std::make_shared<Derivation>();
  d->suite = suite;
  d->mnemonic = std::move(mnemonic);
  d->salt = AccountSeedSalt();
  d->seed = common::Secret::Zeroed(kAccountSeedLen);
  d->done = std::move(done);
  // The job refers to storage inside d, so the fields are filled first and must not be reassigned
  // until the seed is written.
  hdwallet::Pbkdf2Job job{d->mnemonic.view(), d->salt.view(), kSeedRounds,
                          {d->seed.bytes(), d->seed.size()}};
  // The pool is captured by reference and must outlive the queued work.
  pool.Submit(job, [&pool, d] {
    // A task of its own, so that the keys of a batch spread over the free workers.
    pool.Post([d] {
      d->done(AccountFromSeed(d->suite, d->mnemonic.view(), std::move(d->seed)));
    });
  });
}

}  // namespace crypto::account
