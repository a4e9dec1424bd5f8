/*
 * Turns raw input into a transaction and a transaction into a report and an exit status.
 * ReadTransaction decides between hex and bytes, applies the size limits and decodes;
 * InspectTransaction fills a TxInspection from the wire helpers and the shared checker;
 * FormatInspection and InspectionExitStatus only read that result. Failures, open questions and
 * notes stay in separate lists, and both the last line of the report and the exit status follow
 * from which lists are empty.
 */
#include "tools/tx/tx_inspect.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "chainclient/transaction/tx_checker.h"
#include "common/hex.h"
#include "crypto/crypto_client.h"
#include "wire/message_json.h"
#include "wire/txhash/txhash.h"

namespace tools {
namespace {

// Negative for a character that is no hex digit, which is how ReadTransaction finds the first
// foreign byte.
int HexValue(char c) { return common::HexDigitValue(c); }
// Without the cast a byte of 0x80 or above could reach isspace as a negative number, for which its
// behaviour is undefined.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The address comes from the key JSON alone, so being listed does not mean that the signature
// verifies. A key without an address still gets its line, which keeps each index equal to the
// position in the list.
void AddSigners(const google::protobuf::RepeatedPtrField<pb::SignatureInfo>& list,
                const char* name, std::vector<std::string>& out) {
  for (int i = 0; i < list.size(); ++i) {
    auto address = crypto::AddressFromKeyJson(list[i].publickey());
    out.push_back(std::string(name) + "[" + std::to_string(i) + "]: " +
                  (address ? *address : "(no address: " + address.error().text() + ")"));
  }
}

std::string TooLarge(std::size_t limit, const char* unit) {
  return "the input is larger than " + std::to_string(limit) + " " + unit +
         ", the largest transaction a node takes";
}

// The node's view without its ledger: an auth_require entry is backed by its address's
// signature anywhere in auth_require_signs (the endorser's signature comes first under
// compliance checks, with no entry of its own), and a contract account's signers are the
// chain's to say.
chainclient::TxCheckOptions OfflineNodeView() {
  chainclient::TxCheckOptions options;
  options.auth_signs_by_position = false;
  options.accounts_undecided = true;
  return options;  // the balance is checked: inputs carry their amounts
}

}  // namespace

// Takes the input by value because hex is decoded over its own text; a caller with a large input
// can move it in.
common::Result<pb::Transaction> ReadTransaction(std::string input, TxForm form) {
  if (form != TxForm::kBinary) {
    // Hex digits and white space only, up to the first other byte.
    std::size_t digits = 0, bad = std::string::npos;
    // In kAuto the first foreign byte settles that the input is not hex, so the scan of binary
    // input can stop there. `digits` then counts only what came before it.
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (IsSpace(input[i])) continue;
      if (HexValue(input[i]) < 0) {
        bad = i;
        break;
      }
      ++digits;
    }
    if (form == TxForm::kHex && bad != std::string::npos) {
      char code[8];
      // The cast prevents sign extension: a byte 0xff would otherwise print as 0xffffffff and be
      // cut off by the small buffer.
      std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(input[bad]));
      return common::Fail("the input has an invalid hex character, byte " + std::string(code) +
                          " at offset " + std::to_string(bad));
    }
    // Applies only to input that is hex text throughout; other input in kAuto meets the byte limit
    // further down. This comes before the parity test, so that oversized text is refused for its
    // size.
    if (bad == std::string::npos &&
        (digits > kMaxHexDigits || input.size() > kMaxHexTextBytes)) {
      return common::Fail(input.size() > kMaxHexTextBytes
                              ? TooLarge(kMaxHexTextBytes, "bytes of hex text")
                              : TooLarge(kMaxHexDigits, "hex digits"));
    }
    // In kAuto an odd number of digits is no error here: "0a1" goes on to be parsed as three
    // bytes.
    const bool is_hex = bad == std::string::npos && digits > 0 && digits % 2 == 0;
    if (form == TxForm::kHex && !is_hex) {
      return common::Fail(digits == 0 ? "the input is empty"
                                      : "the input is not an even number of hex digits");
    }
    if (is_hex) {
      // Each byte written takes two digits read, so the bytes never overtake the digits.
      std::size_t out = 0;
      // -1 means that the next digit opens a pair. For "0a 1f" the pairs give 0 * 16 + 10 and 1 *
      // 16 + 15, the bytes 0x0a and 0x1f. The even count checked above leaves no digit over.
      int high = -1;
      for (char c : input) {
        if (IsSpace(c)) continue;
        if (high < 0) {
          high = HexValue(c);
        } else {
          input[out++] = static_cast<char>(high * 16 + HexValue(c));
          high = -1;
        }
      }
      input.resize(out);
    }
  }
  // Protobuf can decode zero bytes as a message with no field set, so empty input has to be
  // refused explicitly.
  if (input.empty()) return common::Fail("the input is empty");
  // The limit, 67108864, also keeps the size within the int that ParseFromArray takes.
  if (input.size() > kMaxTransactionBytes) return common::Fail(TooLarge(kMaxTransactionBytes, "bytes"));
  pb::Transaction tx;
  if (!tx.ParseFromArray(input.data(), static_cast<int>(input.size()))) {
    return common::Fail("the bytes do not decode as a pb.Transaction");
  }
  return tx;
}

TxInspection InspectTransaction(const pb::Transaction& tx) {
  TxInspection r;
  // A value that cannot be computed leaves its field empty, and FormatInspection prints a
  // placeholder for it.
  if (auto json = wire::ToMessageJson(tx)) r.message_json = *json;
  r.version = tx.version();
  r.rules = tx.version() >= 3 ? "binary digest rules (version 3 and above)"
                              : "JSON digest rules (version 2 and below)";
  if (auto digest = wire::MakeTxDigestHash(tx)) r.digest_hex = common::Hex(*digest);
  if (auto id = wire::MakeTxId(tx)) {
    r.id_hex = common::Hex(*id);
    // Serves the txid line only. The verdict on a wrong txid comes from the checker's findings,
    // which alone decide the exit status.
    r.id_matches = *id == tx.txid();
  }
  r.txid_hex = common::Hex(tx.txid());
  AddSigners(tx.initiator_signs(), "initiator_signs", r.signers);
  AddSigners(tx.auth_require_signs(), "auth_require_signs", r.signers);
  for (auto& finding : chainclient::FindTxFaults(tx, OfflineNodeView())) {
    (finding.rule == chainclient::TxRule::kUndecided ? r.undecided : r.failures)
        .push_back(std::move(finding.text));
  }
  for (const auto& entry : tx.auth_require()) {
    const std::string account = chainclient::AuthRequireAccount(entry);
    if (account.empty()) continue;
    std::string note = "the auth_require entry " + entry + " names " +
                       chainclient::AuthRequireAddress(entry) + " to sign for the contract account " +
                       account + "; whether the account allows it is known only to the chain";
    // Repeated entries yield the same text, which is noted once.
    if (std::find(r.notes.begin(), r.notes.end(), note) == r.notes.end()) {
      r.notes.push_back(std::move(note));
    }
  }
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
  for (const auto& f : r.failures) out += "FAILED: " + f + "\n";
  for (const auto& u : r.undecided) out += "CANNOT CHECK OFFLINE: " + u + "\n";
  for (const auto& n : r.notes) out += "note: " + n + "\n";
  // Failures outrank open questions, in the same order as in InspectionExitStatus; the two must
  // agree. Notes change the wording but not the status.
  if (!r.failures.empty()) {
    out += "result: " + std::to_string(r.failures.size()) + " check(s) failed\n";
  } else if (!r.undecided.empty()) {
    out += "result: every check that can be made offline passed; " +
           std::to_string(r.undecided.size()) + " need(s) the chain's accounts\n";
  } else {
    out += r.notes.empty() ? "result: every check passed\n"
                           : "result: every check passed, with what the notes say\n";
  }
  return out;
}

int InspectionExitStatus(const TxInspection& r) {
  if (!r.failures.empty()) return 1;
  return r.undecided.empty() ? 0 : 3;
}

}  // namespace tools
