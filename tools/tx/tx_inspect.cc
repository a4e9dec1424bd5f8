/*
 * Turns raw input into a transaction, gathers the findings about it in one struct and renders that
 * struct as text. ReadTransaction settles the input form and parses, InspectTransaction computes
 * the digest, ID and signer lines and takes the failures from the shared checker, and
 * FormatInspection only lays out the result. A digest, ID or JSON form that cannot be computed
 * stays empty and is shown as such, so it does not stop the rest.
 */
#include "tools/tx/tx_inspect.h"

#include <cctype>
#include <optional>

#include "chainclient/transaction/tx_checker.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

namespace tools {
namespace {

int HexValue(char c) { return common::HexDigitValue(c); }

// The digits of `input` without white space, or nothing when another character is there.
std::optional<std::string> HexDigits(std::string_view input) {
  std::string digits;
  for (char c : input) {
    // The cast is needed because isspace is undefined for negative char values, which raw protobuf
    // bytes can give.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (HexValue(c) < 0) return std::nullopt;
    digits.push_back(c);
  }
  return digits;
}

void AddSigners(const google::protobuf::RepeatedPtrField<pb::SignatureInfo>& list,
                const char* name, std::vector<std::string>& out) {
  for (int i = 0; i < list.size(); ++i) {
    // A key that yields no address still gets a line, with the reason, so the indexes keep
    // matching the transaction's list.
    auto address = crypto::AddressFromKeyJson(list[i].publickey());
    out.push_back(std::string(name) + "[" + std::to_string(i) + "]: " +
                  (address ? *address : "(no address: " + address.error().text() + ")"));
  }
}

}  // namespace

common::Result<pb::Transaction> ReadTransaction(std::string_view input, TxForm form) {
  std::string bytes(input);
  if (form != TxForm::kBinary) {
    auto digits = HexDigits(input);
    // In the auto form, input that fails this test is parsed as bytes instead: "abc" has three
    // digits and so is not hex.
    const bool is_hex = digits && !digits->empty() && digits->size() % 2 == 0;
    if (form == TxForm::kHex && !is_hex) {
      return common::Fail("the input is not an even number of hex digits");
    }
    if (is_hex) {
      bytes.clear();
      for (size_t i = 0; i < digits->size(); i += 2) {
        // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74.
        bytes.push_back(static_cast<char>(HexValue((*digits)[i]) * 16 + HexValue((*digits)[i + 1])));
      }
    }
  }
  // Protobuf accepts zero bytes as a valid message with default values, so empty input has to be
  // turned away here.
  if (bytes.empty()) return common::Fail("the input is empty");
  pb::Transaction tx;
  if (!tx.ParseFromString(bytes)) return common::Fail("the bytes do not decode as a pb.Transaction");
  return tx;
}

TxInspection InspectTransaction(const pb::Transaction& tx) {
  TxInspection r;
  if (auto json = wire::ToMessageJson(tx)) r.message_json = *json;
  r.version = tx.version();
  r.rules = tx.version() >= 3 ? "binary digest rules (version 3 and above)"
                              : "JSON digest rules (version 2 and below)";
  if (auto digest = wire::MakeTxDigestHash(tx)) r.digest_hex = common::Hex(*digest);
  // If the ID cannot be computed, id_matches stays false and the report says that the txid does
  // not match.
  if (auto id = wire::MakeTxId(tx)) {
    r.id_hex = common::Hex(*id);
    r.id_matches = *id == tx.txid();
  }
  r.txid_hex = common::Hex(tx.txid());
  AddSigners(tx.initiator_signs(), "initiator_signs", r.signers);
  AddSigners(tx.auth_require_signs(), "auth_require_signs", r.signers);
  r.failures = chainclient::CheckTransaction(tx);
  return r;
}

std::string FormatInspection(const TxInspection& r) {
  std::string out;
  out += "message JSON: " + (r.message_json.empty() ? "(none)" : r.message_json) + "\n";
  out += "version: " + std::to_string(r.version) + ", " + r.rules + "\n";
  out += "digest: " + (r.digest_hex.empty() ? "(cannot be computed)" : r.digest_hex) + "\n";
  out += "id: " + (r.id_hex.empty() ? "(cannot be computed)" : r.id_hex) + "\n";
  out += "txid: " + (r.txid_hex.empty() ? "(empty)" : r.txid_hex) +
         (r.id_matches ? " (matches the id)" : " (does NOT match the id)") + "\n";
  for (const auto& s : r.signers) out += "signer " + s + "\n";
  if (r.failures.empty()) {
    out += "result: every check passed\n";
  } else {
    for (const auto& f : r.failures) out += "FAILED: " + f + "\n";
    out += "result: " + std::to_string(r.failures.size()) + " check(s) failed\n";
  }
  return out;
}

}  // namespace tools
