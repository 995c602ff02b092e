// A throw-away certificate authority for the TLS tests, made with OpenSSL:
// P-256 keys, an authority certificate, and server certificates it (or
// nobody) signs for given names and times, written as PEM files.
//
//   vexl::test::TTestCa ca("Test Authority");
//   ca.WriteCertificate(dir.Path("ca.pem"));
//   ca.Issue({"localhost", "127.0.0.1"}, dir.Path("srv.pem"), dir.Path("srv.key"));
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vexl/tls.h"

namespace vexl::test {

class TTestCa {
 public:
  explicit TTestCa(const std::string& name) : FKey(NewKey()), FCert(X509_new()) {
    Fill(FCert, name, FKey, -1, 30);
    X509_set_issuer_name(FCert, X509_get_subject_name(FCert));
    AddExtension(FCert, FCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(FCert, FCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(FCert, FKey, EVP_sha256());
  }
  ~TTestCa() {
    X509_free(FCert);
    EVP_PKEY_free(FKey);
  }
  TTestCa(const TTestCa&) = delete;
  TTestCa& operator=(const TTestCa&) = delete;

  void WriteCertificate(const std::string& path) const { WritePem(path, FCert, nullptr); }

  // A server certificate for the names (DNS names or IPv4 addresses), valid
  // from fromDays to untilDays around now, signed by this authority; its
  // chain (the certificate alone) and key go to the files. The key's pin
  // ("sha256:...") comes back.
  std::string Issue(const std::vector<std::string>& names, const std::string& certPath, const std::string& keyPath,
                    long fromDays = -1, long untilDays = 30) const {
    TRequest wanted;
    wanted.CommonName = names.empty() ? "server" : names.front();
    for (const std::string& n : names) {
      const bool ip = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
      wanted.AltNames.push_back(std::string(ip ? "IP:" : "DNS:") + n);
    }
    wanted.FromDays = fromDays;
    wanted.UntilDays = untilDays;
    return IssueWith(wanted, certPath, keyPath);
  }

  // A server certificate as a request asks for it: the subject's common name,
  // the alternative names as OpenSSL writes them ("DNS:*.example.com",
  // "IP:::1"; none: no such extension), and a passphrase the key file is
  // enciphered with (empty: none).
  struct TRequest {
    std::string CommonName = "server";
    std::vector<std::string> AltNames;
    long FromDays = -1, UntilDays = 30;
    std::string Passphrase;
  };
  std::string IssueWith(const TRequest& wanted, const std::string& certPath, const std::string& keyPath) const {
    EVP_PKEY* key = NewKey();
    X509* cert = X509_new();
    Fill(cert, wanted.CommonName, key, wanted.FromDays, wanted.UntilDays);
    X509_set_issuer_name(cert, X509_get_subject_name(FCert));
    std::string alt;
    for (const std::string& n : wanted.AltNames) alt += (alt.empty() ? "" : ",") + n;
    if (!alt.empty()) AddExtension(cert, FCert, NID_subject_alt_name, alt);
    AddExtension(cert, FCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, FCert, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, FKey, EVP_sha256());
    WritePem(certPath, cert, nullptr);
    WritePem(keyPath, nullptr, key, wanted.Passphrase);
    const std::string pin = PinOf(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pin;
  }

 private:
  static EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

  static void Fill(X509* cert, const std::string& commonName, EVP_PKEY* key, long fromDays, long untilDays) {
    static long serial = 1;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), untilDays * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_pubkey(cert, key);
  }

  static void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static std::string PinOf(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(der, std::size_t(len), digest.data(), &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return PinText(digest);
  }

  static void WritePem(const std::string& path, X509* cert, EVP_PKEY* key, const std::string& passphrase = {}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    if (cert) PEM_write_X509(f, cert);
    if (key && passphrase.empty()) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (key && !passphrase.empty())
      PEM_write_PKCS8PrivateKey(f, key, EVP_aes_256_cbc(), const_cast<char*>(passphrase.data()),
                                int(passphrase.size()), nullptr, nullptr);
    std::fclose(f);
  }

  EVP_PKEY* FKey;
  X509* FCert;
};

}  // namespace vexl::test
