/*
 * Runs a real gRPC server inside the test process and answers Xchain and endorser calls from
 * handlers that a test may swap at run time. A call takes the same steps in each service method:
 * it is recorded, its handler is copied out under the node's mutex, and then that handler or else
 * a built-in answer fills the reply. Both services hold a bare pointer to the node and share its
 * handlers and call log, so the server has to stop before the node's members go away. Tests read
 * the log back as raw calls or parsed again into request messages.
 */
#include "chainclient/testing/fake_node.h"

#include <grpcpp/security/server_credentials.h>

#include <utility>

#include "chainclient/testing/used_ports.h"
#include "wire/message_json.h"

namespace chainclient::fake {

namespace {

// The endorser speaks the same message JSON form as the client.
bool DecodeJson(const std::string& json, google::protobuf::Message* msg) {
  return wire::FromMessageJson(json, msg).has_value();
}

bool EncodeJson(const google::protobuf::Message& msg, std::string* out) {
  auto r = wire::ToMessageJson(msg);
  if (!r) return false;
  *out = std::move(*r);
  return true;
}

}  // namespace

class FakeNode::XchainService final : public pb::Xchain::Service {
 public:
  explicit XchainService(FakeNode* node) : node_(node) {}

  grpc::Status PreExecWithSelectUTXO(grpc::ServerContext* ctx,
                                     const pb::PreExecWithSelectUTXORequest* req,
                                     pb::PreExecWithSelectUTXOResponse* resp) override {
    // Recorded before the handler runs, so a call that the handler refuses is in the log as well.
    node_->Record("/pb.Xchain/PreExecWithSelectUTXO", *req, *ctx);
    // Handler() copies the function under the lock and releases the lock before the copy runs. A
    // handler may thus call back into the node, say Calls() or a setter, without a deadlock, and
    // replacing it does not disturb a call in progress.
    auto h = node_->Handler(node_->pre_exec_);
    if (h) return h(*req, resp);
    *resp = DefaultPreExecReply(*req);
    return grpc::Status::OK;
  }

  grpc::Status SelectUTXO(grpc::ServerContext* ctx, const pb::UtxoInput* req,
                          pb::UtxoOutput* resp) override {
    node_->Record("/pb.Xchain/SelectUTXO", *req, *ctx);
    auto h = node_->Handler(node_->select_utxo_);
    if (h) return h(*req, resp);
    auto* utxo = resp->add_utxolist();
    utxo->set_toaddr(req->address());
    // The id and offset are fixed, so two default answers name the same UTXO whatever was asked.
    utxo->set_reftxid(std::string(32, '\x5a'));
    utxo->set_refoffset(0);
    // The amount bytes are left empty; tests that care about them set a handler.
    resp->set_totalselected(req->totalneed());
    return grpc::Status::OK;
  }

  grpc::Status PostTx(grpc::ServerContext* ctx, const pb::TxStatus* req,
                      pb::CommonReply* resp) override {
    node_->Record("/pb.Xchain/PostTx", *req, *ctx);
    auto h = node_->Handler(node_->post_tx_);
    if (h) return h(*req, resp);
    resp->mutable_header()->set_error(pb::SUCCESS);
    return grpc::Status::OK;
  }

 private:
  FakeNode* node_;
};

class FakeNode::EndorserService final : public pb::xendorser::Service {
 public:
  explicit EndorserService(FakeNode* node) : node_(node) {}

  grpc::Status EndorserCall(grpc::ServerContext* ctx, const pb::EndorserRequest* req,
                            pb::EndorserResponse* resp) override {
    node_->Record("/pb.xendorser/EndorserCall", *req, *ctx);
    auto h = node_->Handler(node_->endorser_);
    // A custom handler takes over the whole call: the response name and the branches on the
    // request name below are then skipped.
    if (h) return h(*req, resp);
    resp->set_responsename(req->requestname());
    if (req->requestname() == "PreExecWithFee") {
      // The inner request reaches the pre-exec handler without passing Record, so a test finds it
      // in EndorserRequests and not in PreExecRequests.
      pb::PreExecWithSelectUTXORequest inner;
      if (!DecodeJson(req->requestdata(), &inner)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad PreExecWithFee payload");
      }
      pb::PreExecWithSelectUTXOResponse reply;
      auto pre = node_->Handler(node_->pre_exec_);
      if (pre) {
        grpc::Status st = pre(inner, &reply);
        if (!st.ok()) return st;
      } else {
        reply = DefaultPreExecReply(inner);
      }
      std::string json;
      if (!EncodeJson(reply, &json)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "cannot encode reply");
      }
      resp->set_responsedata(json);
      return grpc::Status::OK;
    }
    if (req->requestname() == "ComplianceCheck") {
      resp->mutable_endorsersign()->set_publickey("fake-endorser-key");
      resp->mutable_endorsersign()->set_sign("fake-endorser-sign");
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown request name");
  }

 private:
  FakeNode* node_;
};

FakeNode::FakeNode() = default;

// Shutdown and Wait let running calls end first; those calls use the mutex, the log and the
// services, so this must come before any member is destroyed. server_ is null when StartOnce could
// not start it.
FakeNode::~FakeNode() {
  if (server_) {
    server_->Shutdown();
    server_->Wait();
  }
}

std::unique_ptr<FakeNode> FakeNode::Start(FakeNodeOptions options) {
  // A port of the system's choice is taken only if this process never had it (see
  // used_ports.h); a given port (a node restarted where it was) is taken as it is.
  constexpr int kAttempts = 50;
  for (int i = 0; i < kAttempts; ++i) {
    auto node = StartOnce(options);
    if (!node) return nullptr;
    // ClaimPort is called first so that a given port is put on record too, though its result does
    // not matter then. Example: with port 0 the system picks 40001; if this process had it before,
    // the node is dropped, which stops its server, and the loop asks again.
    if (testing_support::ClaimPort(node->port_) || options.port != 0) return node;
  }
  return nullptr;
}

std::unique_ptr<FakeNode> FakeNode::StartOnce(const FakeNodeOptions& options) {
  // The constructor is private, which rules out make_unique. The node's heap address does not
  // change when the unique_ptr moves, so the pointers given to the services stay valid.
  std::unique_ptr<FakeNode> node(new FakeNode());
  node->xchain_service_ = std::make_unique<XchainService>(node.get());
  node->endorser_service_ = std::make_unique<EndorserService>(node.get());

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl(
        options.tls->client_ca_pem.empty()
            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.tls->client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({options.tls->server_key_pem, options.tls->server_cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port into port_, which is how a port chosen by the system
  // becomes known; a failed bind leaves 0 there.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &node->port_);
  builder.SetMaxSendMessageSize(options.max_send_message_size);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (!options.accept_gzip) {
    // The mask has one bit per algorithm: GRPC_COMPRESS_NONE is 0, so 1 << 0 = 1 enables
    // uncompressed messages alone.
    builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                               1 << GRPC_COMPRESS_NONE);
  }
  builder.RegisterService(node->xchain_service_.get());
  builder.RegisterService(node->endorser_service_.get());
  node->server_ = builder.BuildAndStart();
  if (!node->server_ || node->port_ == 0) return nullptr;
  return node;
}

std::string FakeNode::address() const { return "127.0.0.1:" + std::to_string(port_); }

// An empty function brings the default answer back, since the service methods test their copy
// before calling it. The same goes for the other setters.
void FakeNode::OnPreExecWithSelectUTXO(PreExecHandler h) {
  std::lock_guard lock(mu_);
  pre_exec_ = std::move(h);
}
void FakeNode::OnSelectUTXO(SelectUtxoHandler h) {
  std::lock_guard lock(mu_);
  select_utxo_ = std::move(h);
}
void FakeNode::OnPostTx(PostTxHandler h) {
  std::lock_guard lock(mu_);
  post_tx_ = std::move(h);
}
void FakeNode::OnEndorserCall(EndorserHandler h) {
  std::lock_guard lock(mu_);
  endorser_ = std::move(h);
}

// Builds the entry before taking the lock, so concurrent calls wait only for the push. The log's
// order is the order in which calls get the lock.
void FakeNode::Record(const std::string& method, const google::protobuf::Message& req,
                      const grpc::ServerContext& ctx) {
  RecordedCall call;
  call.method = method;
  // A string_ref only points into the call's own data, as do the metadata pairs below. The log
  // outlives the call, so the bytes are copied.
  grpc::string_ref authority = ctx.ExperimentalGetAuthority();
  call.authority.assign(authority.data(), authority.size());
  call.peer = ctx.peer();
  req.SerializeToString(&call.request_bytes);
  for (const auto& [k, v] : ctx.client_metadata()) {
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// Counts distinct peers in the log: calls from client ports 5001, 5001 and 5002 give 2. A
// connection without a recorded call, or whose calls were cleared, does not count.
size_t FakeNode::ConnectionCount() const {
  std::lock_guard lock(mu_);
  std::set<std::string> peers;
  for (const auto& c : calls_) peers.insert(c.peer);
  return peers.size();
}

std::vector<RecordedCall> FakeNode::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeNode::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

namespace {
// Parses from the copy that Calls() returned, so the lock is not held meanwhile. `method` must
// equal the path that the service passes to Record, or nothing is found.
template <typename M>
std::vector<M> Parsed(const std::vector<RecordedCall>& calls, const std::string& method) {
  std::vector<M> out;
  for (const auto& c : calls) {
    if (c.method != method) continue;
    M m;
    m.ParseFromString(c.request_bytes);
    out.push_back(std::move(m));
  }
  return out;
}
}  // namespace

std::vector<pb::PreExecWithSelectUTXORequest> FakeNode::PreExecRequests() const {
  return Parsed<pb::PreExecWithSelectUTXORequest>(Calls(), "/pb.Xchain/PreExecWithSelectUTXO");
}
std::vector<pb::UtxoInput> FakeNode::SelectUtxoRequests() const {
  return Parsed<pb::UtxoInput>(Calls(), "/pb.Xchain/SelectUTXO");
}
std::vector<pb::TxStatus> FakeNode::PostTxRequests() const {
  return Parsed<pb::TxStatus>(Calls(), "/pb.Xchain/PostTx");
}
std::vector<pb::EndorserRequest> FakeNode::EndorserRequests() const {
  return Parsed<pb::EndorserRequest>(Calls(), "/pb.xendorser/EndorserCall");
}

void FakeNode::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

pb::PreExecWithSelectUTXOResponse FakeNode::FundedPreExecReply(
    const pb::PreExecWithSelectUTXORequest& req) {
  auto resp = DefaultPreExecReply(req);
  resp.mutable_response()->set_gas_used(300);
  auto* utxo = resp.mutable_utxooutput()->add_utxolist();
  // Big-endian bytes: 0x03 * 256 + 0xe8 = 768 + 232 = 1000, the value that totalselected repeats
  // as decimal text. Change both together.
  utxo->set_amount(std::string("\x03\xe8", 2));
  utxo->set_toaddr(req.address());
  utxo->set_reftxid(std::string(32, '\x11'));
  resp.mutable_utxooutput()->set_totalselected("1000");
  return resp;
}

pb::PreExecWithSelectUTXOResponse FakeNode::DefaultPreExecReply(
    const pb::PreExecWithSelectUTXORequest& req) {
  pb::PreExecWithSelectUTXOResponse resp;
  resp.set_bcname(req.bcname());
  auto* cr = resp.mutable_response()->add_responses();
  cr->set_status(200);
  cr->set_body("ok");
  resp.mutable_response()->set_gas_used(0);
  resp.mutable_utxooutput()->set_totalselected("0");
  return resp;
}

}  // namespace chainclient::fake
