/*
 * Answers the gRPC calls by passing each to the shared node, writing one outcome line to the log
 * and turning a refusal into a gRPC status. PostTx differs: its verdict arrives through a callback
 * and travels in the reply's header, while the gRPC status stays OK. The anonymous helpers build
 * the log text and cut long pieces taken from a call. In the other methods the log line is built
 * from the result before the result is moved into the reply.
 */
#include "devchain/grpc_services.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/log.h"
#include "wire/message_json.h"

namespace devchain {
namespace {

grpc::Status ToStatus(const Refusal& r) {
  switch (r.kind) {
    case RefusalKind::kInvalidArgument:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, r.message);
    case RefusalKind::kNotFound:
      return grpc::Status(grpc::StatusCode::NOT_FOUND, r.message);
    case RefusalKind::kFailedPrecondition:
      break;
  }
  // The break above leads here, so a kind not named in the switch would also be answered as a
  // failed precondition.
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, r.message);
}

// Texts that come from a call (its initiator, method and txid, a refusal or a contract
// message that quotes its arguments) are logged up to this many bytes. A 10 MiB argument
// would otherwise make a 10 MiB line, and its one write would hold up every other call's.
constexpr std::size_t kShownBytes = 1024;

std::string Shown(std::string_view text) {
  // The limit counts bytes and covers only the quoted text: 100000 bytes become the first 1024
  // followed by "...(100000 bytes)".
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "...(" + std::to_string(text.size()) +
         " bytes)";
}

std::string Method(const pb::InvokeRPCRequest& rpc) {
  // Only the first contract call is named; a request without calls shows "-".
  return rpc.requests_size() > 0 ? Shown(rpc.requests(0).method_name()) : std::string("-");
}

// A short account of a pre-execution: the contract's verdict, gas and the selected total.
std::string PreExecOutcome(const pb::PreExecWithSelectUTXOResponse& r) {
  std::string out = "ok";
  for (const auto& c : r.response().responses()) {
    // The first contract response with status 400 or more replaces "ok", and later ones are not
    // looked at. The call itself still succeeded, so gas and selection are added either way.
    if (c.status() >= 400) {
      out = "contract status " + std::to_string(c.status()) + " (" + Shown(c.message()) + ")";
      break;
    }
  }
  out += " gas=" + std::to_string(r.response().gas_used());
  if (r.has_utxooutput()) {
    out += " selected=" + r.utxooutput().totalselected() + " in " +
           std::to_string(r.utxooutput().utxolist_size()) + " utxos";
  }
  return out;
}

}  // namespace

grpc::Status XchainService::AnswerPreExec(const pb::PreExecWithSelectUTXORequest& req,
                                          pb::PreExecWithSelectUTXOResponse* reply) {
  const auto* request = &req;
  auto r = node_.PreExecWithSelectUtxo(*request);
  const std::string who = "PreExecWithSelectUTXO initiator=" +
                          Shown(request->request().initiator()) +
                          " method=" + Method(request->request()) + " outcome=";
  if (!r) {
    // The client gets the whole refusal message; only the log's copy is cut.
    common::LogLine(who + "refused (" + Shown(r.error().message) + ")");
    return ToStatus(r.error());
  }
  common::LogLine(who + PreExecOutcome(*r));
  *reply = std::move(*r);
  return grpc::Status::OK;
}

grpc::Status XchainService::AnswerSelectUtxo(const pb::UtxoInput& req, pb::UtxoOutput* reply) {
  const auto* request = &req;
  auto r = node_.SelectUtxo(*request);
  const std::string who = "SelectUTXO address=" + Shown(request->address()) + " outcome=";
  if (!r) {
    common::LogLine(who + "refused (" + Shown(r.error().message) + ")");
    return ToStatus(r.error());
  }
  // The total is read here because the next statement moves the result away.
  common::LogLine(who + "selected=" + r->totalselected());
  *reply = std::move(*r);
  // Touching the header makes it present in the reply even when the node left it unset.
  reply->mutable_header();
  return grpc::Status::OK;
}

// Blocks on the callback form below. The callback refers to this frame's locals, so the method
// must not return before it has run.
grpc::Status XchainService::AnswerPostTx(const pb::TxStatus& request, pb::CommonReply* reply) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  AnswerPostTx(request, reply, [&](const grpc::Status&) {
    // Notifying with the lock held keeps the waiter from returning, and destroying cv, while
    // notify_one is still running.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  // The node may answer before this line is reached, even on this thread; the flag makes the wait
  // return at once then, and also guards against spurious wake-ups. The lock is taken only after
  // PostTx returns, so an answer on this thread does not deadlock.
  cv.wait(lock, [&] { return done; });
  return grpc::Status::OK;
}

void XchainService::AnswerPostTx(const pb::TxStatus& request, pb::CommonReply* reply,
                                 std::function<void(const grpc::Status&)> done) {
  // The answer may come after `request` is gone: it keeps what it logs and dumps.
  std::string line = "PostTx initiator=" + Shown(request.tx().initiator()) +
                     " txid=" + Shown(common::Hex(request.tx().txid())) + " outcome=";
  std::string txid;
  std::optional<std::string> dumped;
  // The transaction is serialised only when there is a dump directory and a transaction to copy,
  // which spares other calls the cost.
  if (tx_dump_ && request.has_tx()) {
    txid = request.tx().txid();
    dumped = request.tx().SerializeAsString();
  }
  // The strings and the callback are moved in and owned by the lambda, whereas this and reply are
  // plain pointers that must stay valid until done is called. It is mutable because the line is
  // completed inside.
  node_.PostTx(request, [this, reply, line = std::move(line), txid = std::move(txid),
                         dumped = std::move(dumped), done = std::move(done)](
                            const PostVerdict& v) mutable {
    // A refused transaction is reported by this code, not by the gRPC status.
    reply->mutable_header()->set_error(v.code);
    line += ErrorName(v.code);
    if (!v.reason.empty()) line += " (" + Shown(v.reason) + ")";
    common::LogLine(line);
    if (dumped) {
      auto written =
          tx_dump_->Write(txid, v.code == pb::SUCCESS ? "accepted" : "refused", *dumped);
      // A failed dump is only logged; the verdict sent to the client does not change.
      if (!written) common::LogLine("trovexacon-devchain: " + written.error().text());
    }
    // Called last, since the caller may release the reply as soon as it runs.
    done(grpc::Status::OK);
  });
}

grpc::Status EndorserService::AnswerEndorserCall(const pb::EndorserRequest& req,
                                                 pb::EndorserResponse* reply) {
  const auto* request = &req;
  auto r = node_.EndorserCall(*request);
  // The initiator is inside the JSON payload; read just enough of it for the log line.
  std::string initiator = "-";
  // The request name decides how the payload is read: PreExecWithFee carries a pre-execution
  // request, and other names are tried as a transaction status. A payload that does not parse
  // leaves "-", which affects the log only, as the node has already answered.
  if (request->requestname() == "PreExecWithFee") {
    pb::PreExecWithSelectUTXORequest pre;
    if (wire::FromMessageJson(request->requestdata(), &pre)) initiator = pre.request().initiator();
  } else {
    pb::TxStatus st;
    if (wire::FromMessageJson(request->requestdata(), &st)) initiator = st.tx().initiator();
  }
  std::string line =
      "EndorserCall " + Shown(request->requestname()) + " initiator=" + Shown(initiator);
  if (request->has_fee()) line += " fee_txid=" + Shown(common::Hex(request->fee().txid()));
  line += " outcome=";
  if (!r) {
    common::LogLine(line + "refused (" + Shown(r.error().message) + ")");
    return ToStatus(r.error());
  }
  if (request->requestname() == "ComplianceCheck") {
    line += "signed";
  } else {
    pb::PreExecWithSelectUTXOResponse pre;
    // The response payload is parsed back to log its gas and selection; if it does not parse, a
    // plain "ok" is logged.
    line += wire::FromMessageJson(r->responsedata(), &pre) ? PreExecOutcome(pre) : "ok";
  }
  common::LogLine(line);
  *reply = std::move(*r);
  return grpc::Status::OK;
}

}  // namespace devchain
