#include "chainclient/client.h"

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "chainclient/read_file.h"

namespace chainclient {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

int NoPassphrase(char*, int, int, void*) { return 0; }

BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Checks that the certificate file holds a certificate and the key file a key
// that belongs to it, as loading an X.509 key pair does.
common::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cb = MemBio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return common::Fail("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb = MemBio(key_pem);
  // A key that wants a passphrase is refused: without a callback OpenSSL would
  // prompt on the terminal and block the caller.
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    if (key_pem.find("-----BEGIN ") == std::string::npos) {
      return common::Fail("tls: failed to find any PEM data in key input");
    }
    return common::Fail("tls: failed to parse private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return common::Fail("tls: private key does not match public key");
  }
  return {};
}

// Every certificate of a PEM text, re-encoded, so that only parsable
// certificates become trusted roots. Blocks of other types, with headers, or
// that do not parse are skipped, and the certificates after them still count.
// Empty when there is none.
std::string CertificatePool(const std::string& pem) {
  BioPtr in = MemBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  int added = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++added;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (added == 0) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

grpc::ChannelArguments BaseArguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  // Each client gets its own connection, closed when the client goes, instead
  // of sharing subchannels from the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A connection made for one operation carries one to three small calls:
  // estimating its bandwidth (BDP pings) to grow the flow-control window and
  // registering it for channelz introspection (a process-wide registry under
  // one lock) are work that nothing here ever uses.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

}  // namespace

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
    const grpcTLSConfig& tls = *opt_.grpcTLS;
    auto cert = ReadWholeFile(tls.certFile);
    if (!cert) return common::Fail(cert.error());
    auto key = ReadWholeFile(tls.keyFile);
    if (!key) return common::Fail(key.error());
    if (auto st = CheckKeyPair(*cert, *key); !st) return st;
    auto ca = ReadWholeFile(tls.cacertFile);
    if (!ca) return common::Fail(ca.error());
    std::string roots = CertificatePool(*ca);
    if (roots.empty()) return common::Fail("certPool add ca cert failed");
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(roots);
    ssl.pem_private_key = std::move(*key);
    ssl.pem_cert_chain = std::move(*cert);
    creds = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride(tls.serverName);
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
