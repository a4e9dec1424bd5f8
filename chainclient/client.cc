/*
 * Builds a client in one pass: New applies the options, then init picks the configuration, derives
 * the crypto suite from it and takes the connections. The configuration has to come first, since
 * both the suite and the decision to connect to an endorser read it. A failure in any step returns
 * its error and no client.
 */
#include "chainclient/client.h"

#include <utility>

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
    if (cfg.error) return common::Fail(*cfg.error);
    own_cfg_ = std::move(*cfg.record);
    // Points at this object's own member, which holds only because a client is neither copied nor
    // moved; New hands out its unique_ptr instead.
    cfg_ = &*own_cfg_;
  } else {
    cfg_ = &GetInstance();
  }
  suite_ = GetCryptoClient(*cfg_);
  return initConn();
}

common::Status XClient::initConn() {
  auto node = SharedConnection(node_, NodeSettings(opt_));
  if (!node) return common::Fail(node.error());
  xconn_ = std::move(*node);
  // The endorser is always plaintext and never compressed.
  if (cfg_->ComplianceCheck.IsNeedComplianceCheck) {
    auto endorser = SharedConnection(cfg_->EndorseServiceHost, ConnectionSettings{});
    if (!endorser) return common::Fail(endorser.error());
    econn_ = std::move(*endorser);
  }
  return {};
}

NodeCalls* XClient::xc() { return &xconn_->node(); }

EndorserCalls* XClient::ec() {
  return econn_ ? &econn_->endorser() : nullptr;
}

}  // namespace chainclient
