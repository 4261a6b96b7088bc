/*
 * Builds a self-signed X.509 certificate and exports it as PEM. The constructor fills in the
 * fields, copies the finished subject name into the issuer and signs last with the certificate's
 * own key, because the signature covers everything set before it. A step that fails its Check
 * aborts the process.
 */
#include "tls_cert.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "self-signed certificate: %s failed\n", what);
    std::abort();
  }
}

}  // namespace

SelfSignedCert::SelfSignedCert() {
  key_ = EVP_EC_gen("P-256");
  Check(key_ != nullptr, "EVP_EC_gen");
  cert_ = X509_new();
  Check(cert_ != nullptr, "X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  Check(X509_set_version(cert_, 2) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 60 * 60);
  Check(X509_set_pubkey(cert_, key_) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  Check(X509_set_issuer_name(cert_, name) == 1, "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  Check(san != nullptr, "subjectAltName");
  X509_add_ext(cert_, san, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  Check(X509_sign(cert_, key_, EVP_sha256()) > 0, "X509_sign");
}

SelfSignedCert::~SelfSignedCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string SelfSignedCert::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because data points into the buffer the BIO owns.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace tarnwick::testing
