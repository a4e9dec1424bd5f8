// Fuzz target of the write path after the node's pre-execution reply: the reply (and, in
// fee-from-contract-account mode, the node's UTXO selection for the fee) as the node's protobuf
// bytes, fed through assembly, signing and the transaction ID as the invoke driver runs them.
//
// Input: one flags byte (bit 0 fee from the contract account, bit 1 a fee option, bit 2 a
// contract invoke amount, bit 3 a transfer, bit 4 an initiator with a contract account), two
// bytes (little-endian) of the reply's length, the PreExecWithSelectUTXOResponse bytes, then the
// UtxoOutput bytes of the fee selection. The crypto suite is P-256; the steps are the same for
// SM2, whose signing the key JSON target reaches.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/account.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/request.h"
#include "crypto/crypto_client.h"
#include "wire/proto/xchain.pb.h"
#include "wire/txhash/txhash.h"

namespace {

struct Fixture {
  std::unique_ptr<chainclient::XClient> client;
  chainclient::Account account;
  chainclient::Account contract_account;
};

const Fixture& TheFixture() {
  static const Fixture* fixture = [] {
    chainclient::ResetInstanceForTesting(std::optional<chainclient::CommConfig>(std::in_place));
    auto* f = new Fixture;
    // A resolver-scheme target: the channel stays idle, no call is ever made on it.
    auto client = chainclient::XClient::New("unix:/nonexistent/trovexacon-fuzz.sock");
    if (!client) __builtin_trap();
    f->client = std::move(*client);
    auto mnemonic = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageEnglish);
    if (!mnemonic) __builtin_trap();
    auto account = chainclient::RetrieveAccount(*mnemonic, crypto::kLanguageEnglish);
    if (!account) __builtin_trap();
    f->account = *account;
    f->contract_account = *account;
    if (!f->contract_account.SetContractAccount("XC1111111111111111@xuper")) __builtin_trap();
    return f;
  }();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Fixture& f = TheFixture();
  const uint8_t flags = data[0];
  size_t reply_size = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
  pb::PreExecWithSelectUTXOResponse reply;
  if (!reply.ParseFromArray(data + 3, static_cast<int>(reply_size))) return 0;
  pb::UtxoOutput fee_selection;
  if (!fee_selection.ParseFromArray(data + 3 + reply_size, static_cast<int>(size - 3 - reply_size))) {
    return 0;
  }

  std::vector<chainclient::RequestOption> options;
  if (flags & 1) options.push_back(chainclient::WithOnlyFeeFromAccount());
  if (flags & 2) options.push_back(chainclient::WithFee("10"));
  if (flags & 4) options.push_back(chainclient::WithContractInvokeAmount("5"));
  const chainclient::Account* initiator = (flags & 16) ? &f.contract_account : &f.account;
  auto request = chainclient::NewRequest(initiator, "wasm", "trovexacon", "createGoods",
                                         {{"id", "7"}, {"desc", "apples"}},
                                         (flags & 8) ? "receiver" : "", (flags & 8) ? "3" : "",
                                         options);
  if (!request) return 0;
  auto proposal =
      chainclient::Proposal::NewProposal(f.client.get(), &*request, &f.client->cfg());
  if (!proposal) __builtin_trap();
  auto& p = **proposal;

  // What PreExecWithSelectUtxo keeps of the replies, including its refusal of failed contracts.
  if (reply.has_response()) {
    for (const auto& r : reply.response().responses()) {
      if (r.status() >= 400) return 0;
    }
  }
  p.preResp = std::move(reply);
  if (request->opt.onlyFeeFromAccount) p.feePreResp = std::move(fee_selection);

  auto record = p.GenCompleteTx();
  if (!record) return 0;
  // A signed transaction carries the ID of its own bytes.
  auto id = wire::MakeTxId(*record->Tx);
  if (!id || *id != record->Tx->txid()) __builtin_trap();
  return 0;
}
