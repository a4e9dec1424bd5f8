// The chain client's configuration: the CommConfig record, its YAML file form
// (conf/sdk.yaml under the working directory) and the one shared record that
// every client reads. The shared record is loaded once under a one-time guard
// and then only read; a record once published stays alive for the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "crypto/crypto_client.h"

namespace chainclient {

inline constexpr char kDefaultEndorseServiceHost[] = "127.0.0.1:8848";
// ./conf joined with sdk.yaml, relative to the working directory.
inline constexpr char kConfigPath[] = "conf/sdk.yaml";

struct ComplianceCheckConfig {
  bool IsNeedComplianceCheck = false;
  bool IsNeedComplianceCheckFee = false;
  int64_t ComplianceCheckEndorseServiceFee = 10;
  std::string ComplianceCheckEndorseServiceFeeAddr = "XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX";
  std::string ComplianceCheckEndorseServiceAddr = "TYyA3y8wdFZyzExtcbRNVd7ZZ2XXcfjdw";

  bool operator==(const ComplianceCheckConfig&) const = default;
};

struct CommConfig {
  std::string EndorseServiceHost = kDefaultEndorseServiceHost;
  ComplianceCheckConfig ComplianceCheck;
  std::string MinNewChainAmount = "100";
  std::string Crypto = "xchain";
  int32_t TxVersion = 0;

  void SetGMCrypto() { Crypto = "gm"; }
  void SetXchainCrypto() { Crypto = "xchain"; }

  bool operator==(const CommConfig&) const = default;
};

// The record as "&{host {false false 10 addr addr} 100 xchain 0}": field values
// in order, blanks between, the nested record in its own braces.
std::string FormatCommConfig(const CommConfig& cfg);

// Parses a YAML text over the defaults. Absent keys keep their default, a key
// with an empty or null value sets the zero value, unknown keys are ignored;
// a value that does not fit its field makes the text malformed.
common::Result<CommConfig> ParseCommConfig(const std::string& yaml_text);

// What GetConfig gives: the record, an error, or both. A file that cannot be read
// gives the default record beside the read error; a malformed one gives the parse
// error and no record.
struct ConfigLoad {
  std::optional<CommConfig> record;
  std::optional<common::Error> error;
  explicit operator bool() const { return !error; }
};

// Reads and parses the file at `path` over the defaults; on success the record also
// becomes the shared record.
ConfigLoad GetConfig(const std::string& path);

// The shared record; the first call loads ./conf/sdk.yaml (defaults and one
// notice line on standard error when that fails). Never fails.
const CommConfig& GetInstance();
// The shared record once loaded, else null; never loads it (so never reads a file).
const CommConfig* LoadedInstance();

// A new crypto suite: the gm suite when the shared record's Crypto is exactly
// "gm", else the xchain suite.
std::unique_ptr<crypto::CryptoClient> GetCryptoClient();
// The suite `cfg` names, by the same rule.
std::unique_ptr<crypto::CryptoClient> GetCryptoClient(const CommConfig& cfg);
crypto::Suite SuiteOf(const CommConfig& cfg);

// Tests only: installs `cfg` as the shared record, or with nullopt forgets it
// so that the next GetInstance loads the file again.
void ResetInstanceForTesting(std::optional<CommConfig> cfg);

}  // namespace chainclient
