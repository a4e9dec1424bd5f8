/*
 * Checks that a transaction's text fields are valid UTF-8 and copies a transaction by serializing
 * it and parsing the bytes again. TxToXledger runs CheckTxText before the copy, and a failure in
 * either gives the same error text, which does not tell which field or step was at fault.
 */
#include "wire/convert.h"

#include <string>

#include "common/json_string.h"

namespace wire {
namespace {

common::Status ConvertFail() { return common::Fail("tx convert fail"); }

}  // namespace

common::Status CheckTxText(const pb::Transaction& tx) {
  // Written out field by field rather than through reflection: this runs on every digest.
  using common::IsValidUtf8;
  // After the first bad field ok stays false and short-circuits the later checks; the loops still
  // run but validate nothing more.
  bool ok = IsValidUtf8(tx.nonce()) && IsValidUtf8(tx.initiator());
  for (const std::string& a : tx.auth_require()) ok = ok && IsValidUtf8(a);
  for (const pb::TxInputExt& in : tx.tx_inputs_ext()) ok = ok && IsValidUtf8(in.bucket());
  for (const pb::TxOutputExt& out : tx.tx_outputs_ext()) ok = ok && IsValidUtf8(out.bucket());
  for (const pb::InvokeRequest& req : tx.contract_requests()) {
    ok = ok && IsValidUtf8(req.module_name()) && IsValidUtf8(req.contract_name()) &&
         IsValidUtf8(req.method_name()) && IsValidUtf8(req.amount());
    // Only the argument keys must be text; the values are not checked and may hold any bytes.
    for (const auto& [key, value] : req.args()) ok = ok && IsValidUtf8(key);
  }
  for (const pb::SignatureInfo& s : tx.initiator_signs()) ok = ok && IsValidUtf8(s.publickey());
  for (const pb::SignatureInfo& s : tx.auth_require_signs()) {
    ok = ok && IsValidUtf8(s.publickey());
  }
  if (tx.has_modify_block()) {
    const pb::ModifyBlock& mb = tx.modify_block();
    ok = ok && IsValidUtf8(mb.effective_txid()) && IsValidUtf8(mb.public_key()) &&
         IsValidUtf8(mb.sign());
  }
  if (!ok) return ConvertFail();
  return {};
}

common::Result<pb::Transaction> TxToXledger(const pb::Transaction& tx) {
  // Checked first so that the protobuf library never gets to log its own UTF-8 complaint.
  if (auto st = CheckTxText(tx); !st) return std::unexpected(st.error());
  // The round trip through bytes yields an independent object, so later changes to it leave tx as
  // it was.
  std::string bytes;
  if (!tx.SerializeToString(&bytes)) return std::unexpected(ConvertFail().error());
  pb::Transaction ledger;
  if (!ledger.ParseFromString(bytes)) return std::unexpected(ConvertFail().error());
  return ledger;
}

}  // namespace wire
