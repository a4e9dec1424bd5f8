// The genesis file of the local chain: which addresses and contract accounts start with funds,
// which addresses may sign for each contract account, who the first contract administrators
// are, and the endorser's identity and fee. Read once at start; the record is a plain value.
// The file is YAML (JSON is accepted too, being a subset).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devchain/amount.h"

namespace devchain {

struct GenesisFunding {
  std::string to;     // an address or a contract-account name
  Amount amount = 0;  // per unspent output
  int utxos = 1;      // how many outputs of `amount` to create
};

struct GenesisContractAccount {
  std::string name;                  // e.g. XC1111111111111111@xuper
  std::vector<std::string> signers;  // addresses allowed to sign for it
};

struct GenesisEndorser {
  std::string mnemonic;  // secret: never logged
  bool gm = false;       // derive with the SM2 suite instead of P-256
  int language = 1;      // mnemonic word list
  std::string address;   // optional; when set it must match the derived key
  Amount fee = 0;        // minimum the fee transaction pays to fee_address
  std::string fee_address;
};

struct Genesis {
  std::string chain = "xuper";
  std::vector<GenesisFunding> funds;
  std::vector<GenesisContractAccount> accounts;
  std::vector<std::string> admins;  // addresses or contract-account names
  std::optional<GenesisEndorser> endorser;
};

common::Result<Genesis> ParseGenesis(std::string_view text);

// A SHA-256 (hex) of everything the genesis sets, in a fixed encoding: two genesis files that
// make the same chain (comments, layout and key order aside) give the same fingerprint. A
// stored chain keeps it to recognise its genesis file; it reveals nothing of the endorser's
// mnemonic.
std::string GenesisFingerprint(const Genesis& genesis);
common::Result<Genesis> LoadGenesisFile(const std::string& path);

}  // namespace devchain
