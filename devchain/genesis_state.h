// What a genesis puts on the chain before any transaction: its outputs, under a transaction
// ID derived from the chain name, and the contract's first administrator list. The node
// applies it at its first start; the audit of a stored chain replays from it.
#pragma once

#include <string>

#include "devchain/genesis.h"
#include "devchain/ledger.h"

namespace devchain {

class StoreBatch;

// The genesis transaction's ID: SHA-256 of a fixed label and the chain name, so that the same
// genesis file gives the same outpoints every run.
std::string GenesisTxid(const std::string& chain);

// Adds the genesis outputs and state to `ledger`, and the same writes to `batch` when given.
void ApplyGenesis(const Genesis& genesis, Ledger& ledger, StoreBatch* batch);

// The sum of every output the genesis makes, or nothing when it does not fit in an Amount.
std::optional<Amount> GenesisFunds(const Genesis& genesis);

}  // namespace devchain
