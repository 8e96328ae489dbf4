#pragma once
// Certificates for loopback https servers in tests: a certificate authority made for the test
// and a server certificate it signed for localhost, 127.0.0.1, ::1 and ::ffff:127.0.0.1. The
// authority's certificate is written to a file that a client trusts (CAfile form); nothing of the
// machine's own trust changes.
#include <string>

struct x509_st;
struct evp_pkey_st;

namespace camdrv::fakes {

class TestCertificate {
 public:
  TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate();

  // Empty when everything was made; otherwise what was not.
  const std::string& error() const { return error_; }
  // The PEM file of the authority.
  const std::string& caFile() const { return caFile_; }
  // The server's certificate and key (owned here; a server takes its own references).
  x509_st* cert() const { return cert_; }
  evp_pkey_st* key() const { return key_; }

 private:
  std::string error_;
  std::string dir_;
  std::string caFile_;
  x509_st* ca_ = nullptr;
  evp_pkey_st* caKey_ = nullptr;
  x509_st* cert_ = nullptr;
  evp_pkey_st* key_ = nullptr;
};

}  // namespace camdrv::fakes
