/*
 * Builds signers and transactions for tests. The path is PreExecRequest, then the pre-execution
 * response into Assemble, then SignTx, and StatusOf to wrap the result for posting or checking. No
 * state is shared between calls except a random generator that each thread has for itself. A
 * crypto or hashing failure ends the process through Must, so callers get plain values.
 */
#include "devchain/testing/tx_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "crypto/crypto_client.h"
#include "devchain/amount.h"
#include "wire/txhash/txhash.h"

namespace devchain::testing {
namespace {

// Moves the value out of a good result; a failure prints `what` with the error text and aborts, so
// no caller goes on with half-made data.
template <typename T>
T Must(common::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

Signer NewSigner(bool gm) {
  auto m = Must(crypto::NewAccountMnemonic(gm ? crypto::Suite::kGm : crypto::Suite::kXchain, 1),
                "new mnemonic");
  auto client = gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  auto a = Must(client->RetrieveAccountByMnemonic(m, 1), "account");
  return Signer{a.Address, a.JsonPublicKey, std::string(a.JsonPrivateKey.view()), gm};
}

// Makes a new client of the signer's own suite, since the private key text must be read by the
// suite that made it.
pb::SignatureInfo Sign(const Signer& s, const std::string& digest) {
  auto client = s.gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  auto key = Must(client->GetEcdsaPrivateKeyFromJsonStr(s.private_key), "key");
  pb::SignatureInfo info;
  info.set_publickey(s.public_key);
  info.set_sign(Must(client->SignECDSA(key, digest), "sign"));
  return info;
}

void SignTx(pb::Transaction& tx, const Signer& s) {
  // Order matters: the digest is taken before this signature goes in, and the ID last, from the
  // transaction with its signatures in place.
  auto sig = Sign(s, Must(wire::MakeTxDigestHash(tx), "digest"));
  tx.clear_initiator_signs();
  *tx.add_initiator_signs() = sig;
  *tx.add_auth_require_signs() = sig;
  tx.set_txid(Must(wire::MakeTxId(tx), "txid"));
}

void ResetSigs(pb::Transaction& tx) {
  tx.clear_txid();
  tx.clear_initiator_signs();
  tx.clear_auth_require_signs();
}

pb::TxStatus StatusOf(const pb::Transaction& tx) {
  pb::TxStatus st;
  st.set_bcname("xuper");
  st.set_txid(tx.txid());
  st.set_status(pb::UNCONFIRM);
  *st.mutable_tx() = tx;
  return st;
}

// The chain name and the initiator go into both the outer request and the inner one; outside, the
// initiator is called the address.
pb::PreExecWithSelectUTXORequest PreExecRequest(const std::string& initiator,
                                                const std::vector<std::string>& auth,
                                                const std::string& method,
                                                const std::map<std::string, std::string>& args,
                                                int64_t total) {
  pb::PreExecWithSelectUTXORequest req;
  req.set_bcname("xuper");
  req.set_address(initiator);
  req.set_totalamount(total);
  auto* rpc = req.mutable_request();
  rpc->set_bcname("xuper");
  auto* call = rpc->add_requests();
  call->set_module_name("wasm");
  call->set_contract_name("trovexacon");
  call->set_method_name(method);
  for (const auto& [k, v] : args) (*call->mutable_args())[k] = v;
  rpc->set_initiator(initiator);
  for (const auto& a : auth) rpc->add_auth_require(a);
  return req;
}

// Spends every selected output whole and splits the sum. Inputs of 70 and 50 with gas 30 give
// change of 90 and a fee of 30. When the sum equals the gas there is no change output, and with
// zero gas there is no fee output.
pb::Transaction Assemble(const pb::PreExecWithSelectUTXOResponse& pre, const std::string& initiator,
                         const std::vector<std::string>& auth, int32_t version) {
  static thread_local std::mt19937 random(std::random_device{}());
  pb::Transaction tx;
  Amount total = 0;
  for (const auto& u : pre.utxooutput().utxolist()) {
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid(u.reftxid());
    in->set_ref_offset(u.refoffset());
    in->set_from_addr(u.toaddr());
    in->set_amount(u.amount());
    total += AmountFromBytes(u.amount()).value_or(0);
  }
  const Amount gas = static_cast<Amount>(pre.response().gas_used());
  // The test also keeps the subtraction below from going under zero.
  if (total > gas) {
    auto* change = tx.add_tx_outputs();
    change->set_to_addr(initiator);
    change->set_amount(AmountToBytes(total - gas));
  }
  if (gas > 0) {
    auto* fee = tx.add_tx_outputs();
    fee->set_to_addr("$");
    fee->set_amount(AmountToBytes(gas));
  }
  // The random part is not padded, so a remainder of 42 gives "170000000042".
  tx.set_nonce("1700000000" + std::to_string(random() % 100000000));
  tx.set_timestamp(std::chrono::system_clock::now().time_since_epoch().count());
  tx.set_version(version);
  *tx.mutable_tx_inputs_ext() = pre.response().inputs();
  *tx.mutable_tx_outputs_ext() = pre.response().outputs();
  *tx.mutable_contract_requests() = pre.response().requests();
  tx.set_initiator(initiator);
  for (const auto& a : auth) tx.add_auth_require(a);
  return tx;
}

}  // namespace devchain::testing
