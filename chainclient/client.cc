#include "chainclient/client.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "chainclient/connection/channel_settings.h"

namespace chainclient {

XClient::XClient(std::string node, clientOptions opt)
    : node_(std::move(node)), opt_(std::move(opt)) {}

XClient::~XClient() = default;

common::Result<std::unique_ptr<XClient>> XClient::New(std::string node,
                                                      std::vector<ClientOption> options) {
  clientOptions opt;
  for (const auto& option : options) {
    if (!option) continue;
    auto st = option(opt);
    if (!st) return common::Fail("option failed: " + st.error().text());
  }
  std::unique_ptr<XClient> client(new XClient(std::move(node), std::move(opt)));
  auto st = client->init();
  if (!st) return common::Fail(st.error());
  return client;
}

common::Status XClient::init() {
  if (!opt_.configFile.empty()) {
    auto cfg = GetConfig(opt_.configFile);
    if (!cfg) return common::Fail(cfg.error());
    own_cfg_ = std::move(*cfg);
    cfg_ = &*own_cfg_;
  } else {
    cfg_ = &GetInstance();
  }
  return initConn();
}

common::Status XClient::initConn() {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args = BaseArguments();
  if (opt_.grpcTLS && !opt_.grpcTLS->serverName.empty()) {
    auto tls = TlsCredentials(*opt_.grpcTLS, args);
    if (!tls) return common::Fail(tls.error());
    creds = std::move(*tls);
  }
  if (opt_.useGrpcGZIP) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // The endorser is always plaintext and never compressed.
  if (cfg_->ComplianceCheck.IsNeedComplianceCheck) {
    endorser_dial_ = DirectDial::Start(cfg_->EndorseServiceHost);
    endorser_args_ = BaseArguments();
  }

  if (!creds) {
    // The connection starts now and becomes a channel on the first call, so that an
    // unreachable node fails that call, not New.
    node_dial_ = DirectDial::Start(node_);
    node_args_ = std::move(args);
    return {};
  }
  // Creating a channel does not connect: the connection is made in the
  // background and the first call waits for it.
  xconn_ = grpc::CreateCustomChannel(node_, creds, args);
  if (!xconn_) return common::Fail("grpc: cannot create channel for " + node_);
  xc_ = pb::Xchain::NewStub(xconn_);
  esc_ = pb::EventService::NewStub(xconn_);
  return {};
}

std::shared_ptr<grpc::Channel> XClient::PlaintextChannel(const std::string& target,
                                                         std::optional<DirectDial>& dial,
                                                         const grpc::ChannelArguments& args) {
  std::shared_ptr<grpc::Channel> channel;
  if (dial) channel = dial->Finish(args);
  dial.reset();
  if (channel) return channel;
  // A target only gRPC's resolver understands, or no connection: gRPC's own channel tries
  // again and, if it fails too, reports it on the call in its own words.
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

pb::Xchain::StubInterface& XClient::xc() {
  if (!xc_) {
    xconn_ = PlaintextChannel(node_, node_dial_, *node_args_);
    node_args_.reset();
    xc_ = pb::Xchain::NewStub(xconn_);
    esc_ = pb::EventService::NewStub(xconn_);
  }
  return *xc_;
}

pb::xendorser::StubInterface* XClient::ec() {
  if (!ec_ && endorser_args_) {
    econn_ = PlaintextChannel(cfg_->EndorseServiceHost, endorser_dial_, *endorser_args_);
    endorser_args_.reset();
    ec_ = pb::xendorser::NewStub(econn_);
  }
  return ec_.get();
}

}  // namespace chainclient
