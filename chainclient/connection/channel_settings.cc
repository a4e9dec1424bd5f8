#include "chainclient/connection/channel_settings.h"

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <utility>

#include "common/owned.h"
#include "chainclient/config/read_file.h"

namespace chainclient {

namespace {

using BioPtr = common::Owned<BIO, BIO_free>;
using X509Ptr = common::Owned<X509, X509_free>;
using PkeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;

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

}  // namespace

grpc::ChannelArguments BaseArguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  return args;
}

common::Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(
    const grpcTLSConfig& tls, grpc::ChannelArguments& args) {
  auto cert = ReadWholeFile(tls.certFile);
  if (!cert) return common::Fail(cert.error());
  auto key = ReadWholeFile(tls.keyFile);
  if (!key) return common::Fail(key.error());
  if (auto st = CheckKeyPair(*cert, *key); !st) return common::Fail(st.error());
  auto ca = ReadWholeFile(tls.cacertFile);
  if (!ca) return common::Fail(ca.error());
  std::string roots = CertificatePool(*ca);
  if (roots.empty()) return common::Fail("certPool add ca cert failed");
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = std::move(roots);
  ssl.pem_private_key = std::move(*key);
  ssl.pem_cert_chain = std::move(*cert);
  args.SetSslTargetNameOverride(tls.serverName);
  return grpc::SslCredentials(ssl);
}

}  // namespace chainclient
