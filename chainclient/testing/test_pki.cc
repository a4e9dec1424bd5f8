/*
 * Builds a small certificate tree in memory and returns it as PEM text. MakeTestPki generates
 * three keys, has MakeCert sign a CA certificate with its own key and then the server and client
 * certificates with the CA's, and writes each out through a memory BIO. The CA has to be made
 * first, because the other two take their issuer name and signature from it.
 */
#include "chainclient/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "common/owned.h"

namespace chainclient::fake {

namespace {

using BioPtr = common::Owned<BIO, BIO_free>;
using X509Ptr = common::Owned<X509, X509_free>;
using PkeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;
using ExtPtr = common::Owned<X509_EXTENSION, X509_EXTENSION_free>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO is still alive.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

std::string CertPem(X509* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return BioText(b.get());
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ExtPtr still frees its own.
  if (ext) X509_add_ext(cert, ext.get(), -1);
}

X509Ptr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                   long serial, bool is_ca, const std::string& san) {
  X509Ptr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a clock slightly behind, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own signer. Its subject must be set by now, as the
  // next line copies it into the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  // The signature covers all the fields above, so it comes last. `issuer_key` must belong to
  // `signer`; for the CA that is `key` itself.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

TestPki MakeTestPki(const std::string& server_name) {
  TestPki pki;
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr server_key(EVP_EC_gen("P-256"));
  PkeyPtr client_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key || !client_key) return pki;
  // Serials 1, 2 and 3 keep the certificates of this one issuer distinct. The CA's private key is
  // not returned, so nothing more can be issued under it later.
  X509Ptr ca = MakeCert(ca_key.get(), "test ca", nullptr, ca_key.get(), 1, true, "");
  X509Ptr server = MakeCert(server_key.get(), server_name, ca.get(), ca_key.get(), 2, false,
                              "DNS:" + server_name);
  X509Ptr client =
      MakeCert(client_key.get(), "test client", ca.get(), ca_key.get(), 3, false, "");
  pki.ca_cert_pem = CertPem(ca.get());
  pki.server_cert_pem = CertPem(server.get());
  pki.server_key_pem = KeyPem(server_key.get());
  pki.client_cert_pem = CertPem(client.get());
  pki.client_key_pem = KeyPem(client_key.get());
  return pki;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace chainclient::fake
