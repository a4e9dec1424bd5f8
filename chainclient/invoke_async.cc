// The invoke driver without blocking: the proposal's request builders and reply readers around
// the asynchronous calls, with the calls, order, outcomes and texts of the blocking driver
// (invoke.cc). Replies are read on the call queue's thread; the assembly and the signatures
// run in offloaded tasks, never on the queue's thread nor on the caller's.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "chainclient/client.h"
#include "chainclient/transaction/proposal.h"

namespace chainclient {
namespace {

// One invocation in flight; the completions of its calls and its offloaded stages share it.
struct AsyncInvoke : std::enable_shared_from_this<AsyncInvoke> {
  XClient* client = nullptr;
  CallQueue* queue = nullptr;
  XClient::Offload offload;
  XClient::InvokeDone done;
  Account from;
  Request request;
  std::unique_ptr<Proposal> proposal;
  std::optional<pb::Transaction> to_endorse;
  std::optional<Transaction> record;
  // The post: its outcome, read once both its reply has come and the borrowed transaction
  // is back in the record (whichever happens last reads it).
  std::atomic<int> post_pending{2};
  grpc::Status post_status;
  pb::CommonReply post_reply;

  void Finish(std::exception_ptr failure, InvokeResult result) {
    XClient::InvokeDone d = std::move(done);
    done = nullptr;
    if (d) d(std::move(failure), std::move(result));
  }
  void Fail(const common::Error& e) { Finish(nullptr, InvokeResult{std::nullopt, e}); }

  // Runs one step; whatever it raises ends the invocation with that exception, as the
  // blocking driver raises it to its caller.
  template <class Step>
  void Guarded(Step step) {
    try {
      step();
    } catch (...) {
      Finish(std::current_exception(), {});
    }
  }
  // Runs `stage` as an offloaded task.
  template <class Stage>
  void Offloaded(Stage stage) {
    offload([self = shared_from_this(), stage = std::move(stage)]() mutable {
      self->Guarded([&] { stage(*self); });
    });
  }

  void Start();
  void PreExecDone(common::Status st);
  void Assemble();
  void Complete(pb::Transaction tx);
  void Post();
  void PostDone();
};

void AsyncInvoke::Start() {
  auto pre = proposal->genPreExecUtxoRequest();
  if (!pre) return Fail(pre.error());
  auto self = shared_from_this();
  if (client->cfg().ComplianceCheck.IsNeedComplianceCheck) {
    auto ereq = proposal->genEndorserPreExecRequest(*pre);
    if (!ereq) return PreExecDone(common::Fail(ereq.error()));
    EndorserCalls* ec = client->ec();
    if (ec == nullptr) return PreExecDone(Proposal::NoEndorser());
    ec->EndorserCall(*queue, *ereq, [self](grpc::Status st, pb::EndorserResponse& reply) {
      self->Guarded([&] { self->PreExecDone(self->proposal->readEndorserPreExecReply(st, reply)); });
    });
    return;
  }
  NodeCalls* xc = client->xc();
  if (xc == nullptr) return PreExecDone(proposal->readPreExecReply(Proposal::NoNode(), {}));
  xc->PreExecWithSelectUTXO(
      *queue, *pre, [self, xc](grpc::Status st, pb::PreExecWithSelectUTXOResponse& reply) {
        self->Guarded([&] {
          Proposal& p = *self->proposal;
          if (auto read = p.readPreExecReply(st, std::move(reply)); !read) {
            return self->PreExecDone(std::move(read));
          }
          if (!p.needsFeeSelection()) return self->PreExecDone({});
          auto in = p.genFeeSelectionRequest();
          if (!in) return self->PreExecDone(common::Fail(in.error()));
          xc->SelectUTXO(*self->queue, *in, [self](grpc::Status st, pb::UtxoOutput& out) {
            self->Guarded([&] {
              self->PreExecDone(self->proposal->readFeeSelectionReply(st, std::move(out)));
            });
          });
        });
      });
}

void AsyncInvoke::PreExecDone(common::Status st) {
  st = proposal->checkPreExec(std::move(st));
  if (!st) return Fail(st.error());
  Offloaded([](AsyncInvoke& self) { self.Assemble(); });
}

void AsyncInvoke::Assemble() {
  if (!proposal->preResp) return Fail(common::Error("proposal preResp can not be nil"));
  if (!client->cfg().ComplianceCheck.IsNeedComplianceCheck) {
    auto tx = proposal->genTx();
    if (!tx) return Fail(tx.error());
    return Complete(std::move(*tx));
  }
  auto tx = proposal->genTxToEndorse();
  if (!tx) return Fail(tx.error());
  auto req = proposal->genComplianceCheckRequest(*tx);
  if (!req) return Fail(req.error());
  EndorserCalls* ec = client->ec();
  if (ec == nullptr) return Fail(Proposal::NoComplianceEndorser());
  to_endorse = std::move(*tx);
  ec->EndorserCall(*queue, *req,
                   [self = shared_from_this()](grpc::Status st, pb::EndorserResponse& reply) {
                     self->Guarded([&] {
                       auto endorsement = self->proposal->readComplianceCheckReply(st, reply);
                       if (!endorsement) return self->Fail(endorsement.error());
                       Proposal::addEndorsement(*self->to_endorse, std::move(*endorsement));
                       self->Offloaded([](AsyncInvoke& s) {
                         pb::Transaction endorsed = std::move(*s.to_endorse);
                         s.to_endorse.reset();
                         s.Complete(std::move(endorsed));
                       });
                     });
                   });
}

void AsyncInvoke::Complete(pb::Transaction tx) {
  auto made = proposal->completeTx(std::move(tx));
  if (!made) return Fail(made.error());
  proposal->tx = *made;
  record = std::move(*made);
  if (request.opt.notPost) return Finish(nullptr, InvokeResult{std::move(record), std::nullopt});
  Post();
}

void AsyncInvoke::Post() {
  pb::Transaction& tx = *record->Tx;
  pb::TxStatus status = XClient::postTxRequest(record->Bcname, tx.txid());
  // As in the blocking driver, the message borrows the transaction: the call serializes it
  // before its start returns, and it goes back to the record right after.
  status.mutable_tx()->Swap(&tx);
  client->xc()->PostTx(*queue, status,
                       [self = shared_from_this()](grpc::Status st, pb::CommonReply& reply) {
                         self->post_status = std::move(st);
                         self->post_reply = std::move(reply);
                         if (self->post_pending.fetch_sub(1) == 1) self->PostDone();
                       });
  status.mutable_tx()->Swap(&tx);
  if (post_pending.fetch_sub(1) == 1) PostDone();
}

void AsyncInvoke::PostDone() {
  Guarded([&] {
    auto posted = XClient::readPostTxReply(post_status, post_reply);
    Finish(nullptr,
           InvokeResult{std::move(record),
                        posted ? std::nullopt : std::optional<common::Error>(posted.error())});
  });
}

}  // namespace

void XClient::InvokeWasmContract(CallQueue& queue, Offload offload, Account from,
                                 const std::string& name, const std::string& method,
                                 std::map<std::string, std::string> args, InvokeDone done,
                                 std::vector<RequestOption> options) {
  auto inv = std::make_shared<AsyncInvoke>();
  inv->client = this;
  inv->queue = &queue;
  inv->offload = std::move(offload);
  inv->done = std::move(done);
  inv->from = std::move(from);
  inv->Guarded([&] {
    auto request =
        NewInvokeContractRequest(&inv->from, "wasm", name, method, std::move(args), options);
    if (!request) return inv->Fail(request.error());
    inv->request = std::move(*request);
    auto proposal = Proposal::NewProposal(this, &inv->request, &cfg());
    if (!proposal) return inv->Fail(proposal.error());
    inv->proposal = std::move(*proposal);
    inv->Start();
  });
}

}  // namespace chainclient
