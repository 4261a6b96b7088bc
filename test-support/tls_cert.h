// A throw-away self-signed certificate for 127.0.0.1, made in memory with
// OpenSSL when a test needs an HTTPS gateway. Owns its key and certificate;
// not shared between threads while being built.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tarnwick::testing {

class SelfSignedCert {
 public:
  // Makes a P-256 key and a certificate for CN=127.0.0.1 (with the address as
  // subjectAltName) valid for a day. Aborts the test binary on OpenSSL failure.
  SelfSignedCert();
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  // Borrowed pointers, valid for the object's lifetime.
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  std::string CertPem() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace tarnwick::testing
