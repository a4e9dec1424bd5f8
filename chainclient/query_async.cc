// The query driver without blocking: the proposal's requests and reply readers around the
// asynchronous calls, with the outcomes and texts of the blocking driver (query.cc).
#include <functional>
#include <memory>
#include <utility>

#include "chainclient/client.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/sign.h"

namespace chainclient {
namespace {

// One query in flight; the completions of its calls share it.
struct AsyncQuery {
  Request request;
  std::unique_ptr<Proposal> proposal;
  XClient::QueryDone done;

  void Finish(common::Status st) {
    st = proposal->checkPreExec(std::move(st));
    if (!st) {
      done(common::Fail(st.error()));
      return;
    }
    Transaction result;
    result.ContractResponse = lastContractResponse(*proposal);
    done(std::move(result));
  }
};

}  // namespace

void XClient::QueryWasmContract(CallQueue& queue, const Account& from, const std::string& name,
                                const std::string& method,
                                std::map<std::string, std::string> args, QueryDone done,
                                std::vector<RequestOption> options, Offload offload) {
  auto req = NewInvokeContractRequest(&from, "wasm", name, method, std::move(args), options);
  if (!req) return done(common::Fail(req.error()));
  auto q = std::make_shared<AsyncQuery>();
  q->request = std::move(*req);
  q->done = std::move(done);
  auto proposal = Proposal::NewProposal(this, &q->request, cfg_);
  if (!proposal) return q->done(common::Fail(proposal.error()));
  q->proposal = std::move(*proposal);
  auto pre = q->proposal->genPreExecUtxoRequest();
  if (!pre) return q->done(common::Fail(pre.error()));

  if (cfg_->ComplianceCheck.IsNeedComplianceCheck) {
    auto ereq = q->proposal->genEndorserPreExecRequest(*pre);
    if (!ereq) return q->Finish(common::Fail(ereq.error()));
    EndorserCalls* ec = this->ec();
    if (ec == nullptr) return q->Finish(Proposal::NoEndorser());
    ec->EndorserCall(queue, *ereq, [q](grpc::Status st, pb::EndorserResponse& reply) {
      q->Finish(q->proposal->readEndorserPreExecReply(st, reply));
    });
    return;
  }
  NodeCalls* xc = this->xc();
  if (xc == nullptr) {
    return q->Finish(q->proposal->readPreExecReply(Proposal::NoNode(), {}));
  }
  std::function<void(const grpc::Status&, pb::PreExecWithSelectUTXOResponse)> read =
      [q, xc, &queue](const grpc::Status& st, pb::PreExecWithSelectUTXOResponse reply) {
    if (auto read = q->proposal->readPreExecReply(st, std::move(reply)); !read) {
      return q->Finish(std::move(read));
    }
    if (!q->proposal->needsFeeSelection()) return q->Finish({});
    auto in = q->proposal->genFeeSelectionRequest();
    if (!in) return q->Finish(common::Fail(in.error()));
    xc->SelectUTXO(queue, *in, [q](grpc::Status st, pb::UtxoOutput& out) {
      q->Finish(q->proposal->readFeeSelectionReply(st, std::move(out)));
    });
  };
  xc->PreExecWithSelectUTXO(
      queue, *pre,
      [read = std::move(read), offload = std::move(offload)](
          grpc::Status st, pb::PreExecWithSelectUTXOResponse& reply) mutable {
        if (!offload) return read(st, std::move(reply));
        // Moving the reply swaps its parts; the task then reads it, and the last holder of the
        // query (the task, as a rule) frees its messages there.
        auto moved = std::make_shared<pb::PreExecWithSelectUTXOResponse>(std::move(reply));
        offload([read = std::move(read), st = std::move(st), moved]() mutable {
          read(st, std::move(*moved));
          moved.reset();
          read = nullptr;
        });
      });
}

}  // namespace chainclient
