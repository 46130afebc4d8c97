// A throw-away TLS identity for test servers: a fresh P-256 key and a
// self-signed certificate (valid from an hour ago for a day) whose subject
// alternative names are the given DNS names and IP addresses.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace gl::testing {

class SelfSignedCert {
 public:
  // `names`: "localhost", "127.0.0.1", ... (IP addresses become IP entries).
  // With no names the certificate carries no subject alternative name.
  explicit SelfSignedCert(const std::vector<std::string>& names);
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // The certificate in PEM form.
  std::string pem() const;

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace gl::testing
