/*
 * Builds a throwaway certificate chain in memory: a self-signed P-256 authority and a localhost
 * server certificate signed by it. Only the authority is written as PEM into a temporary folder,
 * for clients to trust. Each failing step sets error_ and ends the constructor early; the
 * destructor frees the keys and certificates and removes the folder.
 */
#include "fakes/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "fakes/process.h"

namespace camdrv::fakes {

namespace {

// The context pairs issuer and subject, so "keyid:always" takes the issuer's key identifier and
// "hash" takes the subject's key. Returns false when the text form cannot be turned into an
// extension or the extension cannot be added.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuerKey (itself when issuer is null), valid from an hour
// ago for a day.
X509* makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* name, long serial) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // Version 2 stands for X.509 v3, which is needed for extensions; -3600 and 86400 seconds set the
  // validity from an hour before now to a day after.
  bool ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr && X509_set_pubkey(cert, key) == 1;
  X509_NAME* subject = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                                        -1, -1, 0) == 1;
  // A certificate without an issuer names itself as its issuer.
  ok = ok && X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1;
  X509* signer = issuer != nullptr ? issuer : cert;
  ok = ok && addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert, signer, NID_authority_key_identifier, "keyid:always") &&
         addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, signer, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1,IP:::ffff:127.0.0.1");
  }
  ok = ok && X509_sign(cert, issuerKey, EVP_sha256()) > 0;
  // On any failed step the partial certificate is freed, so the caller gets either a complete
  // signed certificate or null.
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

TestCertificate::TestCertificate() {
  caKey_ = EVP_EC_gen("P-256");
  key_ = EVP_EC_gen("P-256");
  if (caKey_ == nullptr || key_ == nullptr) {
    error_ = "cannot make keys";
    return;
  }
  ca_ = makeCertificate(caKey_, nullptr, caKey_, "camdrv test authority", 1);
  // The server certificate is made only once the authority exists, because it needs the
  // authority's subject and key.
  if (ca_ != nullptr) cert_ = makeCertificate(key_, ca_, caKey_, "localhost", 2);
  if (ca_ == nullptr || cert_ == nullptr) {
    error_ = "cannot make certificates";
    return;
  }
  dir_ = MakeTempDir("camdrv-tls");
  if (dir_.empty()) {
    error_ = "cannot make a folder";
    return;
  }
  caFile_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(caFile_.c_str(), "w");
  bool written = f != nullptr && PEM_write_X509(f, ca_) == 1;
  // A failed fclose also counts as a failed write, since buffered data may not have reached the
  // file.
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written) error_ = "cannot write " + caFile_;
}

// The OpenSSL free functions accept null, so members left unset by an early return need no checks.
TestCertificate::~TestCertificate() {
  X509_free(cert_);
  X509_free(ca_);
  EVP_PKEY_free(key_);
  EVP_PKEY_free(caKey_);
  if (!dir_.empty()) RemoveTree(dir_);
}

}  // namespace camdrv::fakes
