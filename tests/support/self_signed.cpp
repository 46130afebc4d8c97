// Key, certificate fields, extensions, signature; aborts the test binary if
// OpenSSL refuses, since nothing can be tested without the identity.
#include "self_signed.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace gl::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "self-signed certificate: %s failed\n", what);
    std::abort();
  }
}

bool isIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

SelfSignedCert::SelfSignedCert(const std::vector<std::string>& names) {
  key_ = EVP_EC_gen("P-256");
  require(key_ != nullptr, "key generation");
  cert_ = X509_new();
  require(cert_ != nullptr, "X509_new");
  X509_set_version(cert_, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
  X509_set_pubkey(cert_, key_);

  X509_NAME* subject = X509_get_subject_name(cert_);
  std::string cn = names.empty() ? "fake-backend" : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert_, subject);

  addExtension(cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert_, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (isIpAddress(n) ? "IP:" : "DNS:") + n;
    }
    addExtension(cert_, NID_subject_alt_name, san);
  }
  require(X509_sign(cert_, key_, EVP_sha256()) > 0, "signing");
}

SelfSignedCert::~SelfSignedCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string SelfSignedCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace gl::testing
