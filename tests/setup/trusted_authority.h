// A test authority trusted by the system for a test's while: its
// certificate in the user's root store, taken out again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "testutil.h"

namespace vexl::test {

// The authority's certificate in the user's root store ("Root" of
// HKEY_CURRENT_USER, which the system's default chain engine reads) for
// the object's life, as a user or an administrator adds a company's
// authority; taken out again afterwards. Both go through the store in the
// registry itself: Wine's "ROOT" system store reports a deletion done that
// it never writes.
class TTrustedAuthority {
 public:
  explicit TTrustedAuthority(const std::string& derFile) : FDer(ReadFile(derFile)) {
    if (FDer.empty()) {
      FError = "cannot read the authority's certificate " + derFile;
      return;
    }
    HCERTSTORE root = Open();
    if (!root) return;
    // No context of it is kept: the store is written out when its last
    // reference goes, where the installer's process reads it.
    if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, Bytes(), DWORD(FDer.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      FError = "cannot add the authority to the root store: error " + std::to_string(GetLastError());
    else
      FAdded = true;
    CertCloseStore(root, 0);
  }
  ~TTrustedAuthority() {
    if (!FAdded) return;
    if (HCERTSTORE root = Open()) {
      if (PCCERT_CONTEXT found = Find(root)) {
        EXPECT_TRUE(CertDeleteCertificateFromStore(found)) << "error " << GetLastError();
      }
      CertCloseStore(root, 0);
    }
    if (HCERTSTORE root = Open()) {
      PCCERT_CONTEXT stayed = Find(root);
      EXPECT_FALSE(stayed) << "the test authority stayed in the root store";
      if (stayed) CertFreeCertificateContext(stayed);
      CertCloseStore(root, 0);
    }
  }
  TTrustedAuthority(const TTrustedAuthority&) = delete;
  TTrustedAuthority& operator=(const TTrustedAuthority&) = delete;
  const std::string& Error() const { return FError; }

 private:
  const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(FDer.data()); }
  HCERTSTORE Open() {
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!root) FError = "cannot open the user's root store: error " + std::to_string(GetLastError());
    return root;
  }
  PCCERT_CONTEXT Find(HCERTSTORE root) const {
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(), DWORD(FDer.size()));
    if (!mine) return nullptr;
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
    CertFreeCertificateContext(mine);
    return found;
  }
  std::string FDer;
  bool FAdded = false;
  std::string FError;
};

}  // namespace vexl::test
