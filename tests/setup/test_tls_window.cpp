// Connections inside TLS as Windows makes them (SChannel, the chain engine
// and the root store of the Wine prefix) against the real vexl-server
// serving inside TLS on loopback: the library's client with each way of
// checking the server, and Setup.exe with a "vexls://" address, which
// installs from a server whose authority the system trusts, updates over
// TLS again from its stamped copy, and refuses every other certificate
// with the reason in its memo and Setup.log.
//
// Run through run-window-tests.sh. It makes a throw-away authority and four
// servers inside TLS on the served folder, with certificates for 127.0.0.1
// and localhost: VEXL_SETUP_TLS_TRUSTED_PORT (signed by the authority),
// ..._UNTRUSTED_PORT (another authority), ..._EXPIRED_PORT (ended
// yesterday), ..._OTHERNAME_PORT (for other.example only), ..._ECDSA_PORT
// (a P-256 key), ..._CHAINED_PORT (signed by an authority below the
// trusted one, which the server sends along), ..._WILDCARD_PORT (for
// *.example.com), ..._PARTIAL_PORT (f*.example.com), ..._CNBESIDE_PORT (the
// common name files.example.com beside the DNS name other.example),
// ..._CNONLY_PORT (that common name and no alternative names);
// VEXL_SETUP_TLS_CA (DER) and VEXL_SETUP_TLS_CA_PEM the authority,
// VEXL_SETUP_TLS_OTHER_CA_PEM the other one, VEXL_SETUP_TLS_<NAME>_PIN the
// pin of each server's key. The authority is
// trusted in the prefix's root store only while a test runs.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "served_catalogue.h"
#include "setup_driver.h"
#include "testutil.h"
#include "trusted_authority.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = vexl::LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});

std::string TlsPort(const std::string& name) { return Env(("VEXL_SETUP_TLS_" + name + "_PORT").c_str()); }

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    ASSERT_FALSE(TlsPort("TRUSTED").empty()) << "run-window-tests.sh started no server inside TLS";
    Authority = std::make_unique<TTrustedAuthority>(WinePath(Env("VEXL_SETUP_TLS_CA")));
    ASSERT_EQ(Authority->Error(), "");
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = "Tls\\" + Name + "\\";
  }
  void TearDown() override { Authority.reset(); }

  TServedRoot Served;
  std::unique_ptr<TTrustedAuthority> Authority;
  std::string Name, Remote;
};

// --- the library's client --------------------------------------------------------

using TlsClient = TlsTest;

TEST_F(TlsClient, EachWayOfCheckingTheServerAcceptsOrSaysWhy) {
  // A file of 300,000 bytes: many records, some deciphered ahead of a read.
  const std::string content = Pattern(300000, 7);
  Served.Publish(Remote + "big.dat", content, kOld);
  const std::string caPem = WinePath(Env("VEXL_SETUP_TLS_CA_PEM"));
  const std::string otherCaPem = WinePath(Env("VEXL_SETUP_TLS_OTHER_CA_PEM"));
  struct Case {
    const char* Label;
    std::string Server;
    vexl::TlsClientSettings Settings;
    std::string Reason;  // empty: the session stands and the file comes whole
  };
  const auto on = [](std::string ca = {}, std::string pin = {}, bool insecure = false, std::string name = {}) {
    vexl::TlsClientSettings s;
    s.Enabled = true;
    s.CaFile = std::move(ca);
    s.Pin = std::move(pin);
    s.Insecure = insecure;
    s.ServerName = std::move(name);
    return s;
  };
  const auto named = [&](std::string name) { return on({}, {}, false, std::move(name)); };
  const std::string trusted = TlsPort("TRUSTED"), untrusted = TlsPort("UNTRUSTED"), expired = TlsPort("EXPIRED"),
                    otherName = TlsPort("OTHERNAME"), ecdsa = TlsPort("ECDSA"), chained = TlsPort("CHAINED"),
                    wildcard = TlsPort("WILDCARD"), partial = TlsPort("PARTIAL"), cnBeside = TlsPort("CNBESIDE"),
                    cnOnly = TlsPort("CNONLY");
  const std::string pin = Env("VEXL_SETUP_TLS_TRUSTED_PIN"), expiredPin = Env("VEXL_SETUP_TLS_EXPIRED_PIN"),
                    ecdsaPin = Env("VEXL_SETUP_TLS_ECDSA_PIN"), untrustedPin = Env("VEXL_SETUP_TLS_UNTRUSTED_PIN");
  const Case cases[] = {
      {"the system's authorities, an address", "127.0.0.1:" + trusted, on(), ""},
      {"the system's authorities, a name", "localhost:" + trusted, on(), ""},
      {"an ECDSA key", "127.0.0.1:" + ecdsa, on(), ""},
      {"through an authority below the trusted one", "127.0.0.1:" + chained, on(), ""},
      {"another authority", "127.0.0.1:" + untrusted, on(),
       "is not signed by an authority trusted here (the system's store)"},
      {"expired", "127.0.0.1:" + expired, on(), "the server's certificate expired on "},
      {"another address", "127.0.0.1:" + otherName, on(),
       "the server's certificate is for other.example, not for 127.0.0.1"},
      {"another name", "localhost:" + otherName, on(),
       "the server's certificate is for other.example, not for localhost"},
      // A CA file's authorities alone: the system's no longer count.
      {"the CA file's authority", "127.0.0.1:" + untrusted, on(otherCaPem), ""},
      {"not the CA file's authority", "127.0.0.1:" + trusted, on(otherCaPem),
       "is not signed by an authority trusted here (the authorities in "},
      {"the CA file with the system's authority", "localhost:" + trusted, on(caPem), ""},
      {"the CA file, through the authority below it", "localhost:" + chained, on(caPem), ""},
      {"a CA file that is not there", "127.0.0.1:" + trusted, on(caPem + ".missing"),
       "cannot read the certificate authorities in "},
      // A pin: only the key counts, not the chain, the name or the dates.
      {"the pinned key", "127.0.0.1:" + trusted, on({}, pin), ""},
      {"the pinned key, expired", "127.0.0.1:" + expired, on({}, expiredPin), ""},
      {"the pinned ECDSA key", "localhost:" + ecdsa, on({}, ecdsaPin), ""},
      {"another key than the pinned", "127.0.0.1:" + untrusted, on({}, pin), ", not the pinned " + pin},
      {"no pin", "127.0.0.1:" + trusted, on({}, "sha256:short"), "is not sha256: and 44 base64"},
      {"insecure", "127.0.0.1:" + untrusted, on({}, {}, true), ""},
      // A pin counts with Insecure too, as on POSIX.
      {"insecure, the pinned key", "127.0.0.1:" + untrusted, on({}, untrustedPin, true), ""},
      {"insecure, another key than the pinned", "127.0.0.1:" + untrusted, on({}, pin, true),
       ", not the pinned " + pin},
      // The name check's rules, as OpenSSL checks them on POSIX.
      {"a whole-label wildcard", "127.0.0.1:" + wildcard, named("files.example.com"), ""},
      {"a whole-label wildcard for two labels", "127.0.0.1:" + wildcard, named("a.files.example.com"),
       "the server's certificate is for *.example.com, not for a.files.example.com"},
      {"a partial wildcard", "127.0.0.1:" + partial, named("files.example.com"),
       "the server's certificate is for f*.example.com, not for files.example.com"},
      {"the common name beside a DNS name", "127.0.0.1:" + cnBeside, named("files.example.com"),
       "the server's certificate is for other.example, not for files.example.com"},
      {"the common name alone", "127.0.0.1:" + cnOnly, named("files.example.com"), ""},
      {"an address with a zone index", "127.0.0.1:" + trusted, named("::1%lo"),
       "the server's certificate cannot be checked: the address ::1%lo has a zone index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    vexl::TVEXLClient client;
    client.SetServer(c.Server);
    client.SetUsername("<INSTALL>");  // an anonymous login
    client.SetTls(c.Settings);
    client.SetConnectTimeout(10000);
    client.SetReadTimeout(10000);
    vexl::MemoryStream into;
    const vexl::TQXTransferState state = client.Download(Remote + "big.dat", &into, 0);
    if (c.Reason.empty()) {
      EXPECT_EQ(state, vexl::tsSuccessed) << client.LastError();
      EXPECT_TRUE(into.Data() == content) << "the file came as " << into.Data().size() << " bytes";
      EXPECT_TRUE(client.Connection().Secure());
      EXPECT_TRUE(client.Connection().SecureDescription().starts_with("TLSv1."))
          << client.Connection().SecureDescription();
      // The same session goes on: a second command over it.
      std::vector<std::string> lines;
      EXPECT_EQ(client.ListFile(Remote + "*", lines), 1) << client.LastError();
    } else {
      EXPECT_NE(state, vexl::tsSuccessed);
      EXPECT_NE(client.LastError().find(c.Reason), std::string::npos) << client.LastError();
      EXPECT_FALSE(client.Connected());
    }
  }
}

// --- Setup.exe -------------------------------------------------------------------

class TlsWindow : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    if (HasFatalFailure()) return;
    Folder = "C:\\VexlTlsTests\\" + Name + "\\";
    fs::remove_all(FsPath(Folder));
  }

  // The catalogue of this test's product, served; its "vexls://" address
  // through the server inside TLS named (TRUSTED, UNTRUSTED, ...).
  std::string Catalogue(const std::string& server, const std::string& version, const std::string& files) {
    TTestProduct product;
    product.Remote = Remote;
    product.Files = files;
    product.Version = version;
    product.Uninstall = "VexlTlsTest" + Name;
    product.Folder = Folder;
    Served.Serve(product.Xml(), "T");
    return Address(server);
  }
  std::string Address(const std::string& server) const {
    return "vexls://127.0.0.1:" + TlsPort(server) + "/C/" + Served.Name();
  }

  // The installed product updates itself silently with a stamped copy of
  // the installer; the lines the run added to its log.
  std::string SilentUpdate(const std::string& address, bool accepted) {
    return SilentUpdateBy(CopySetupTo(Folder + "Setup.exe", address), Folder, accepted);
  }

  std::string Folder;
};

TEST_F(TlsWindow, InstallsOnlyFromAServerWhoseCertificateTheSystemTrusts) {
  Served.Publish(Remote + "a.dat", "alpha", kOld);
  Served.Publish(Remote + "big.dat", Pattern(200000, 3), kOld);
  struct Case {
    const char* Server;
    const char* Reason;  // empty: installs
  } cases[] = {
      {"UNTRUSTED", "the server's certificate (issued by CN=VEXL Test Authority (other-ca)) is not signed by an "
                    "authority trusted here (the system's store)"},
      {"EXPIRED", "the server's certificate expired on "},
      {"OTHERNAME", "the server's certificate is for other.example, not for 127.0.0.1"},
      {"TRUSTED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Server);
    const std::string address = Catalogue(c.Server, "1.0", "a.dat;big.dat");
    TSetupProcess setup(SetupExe(), address);
    ASSERT_TRUE(setup.Window()) << "no window";
    if (std::string(c.Reason).empty()) {
      ASSERT_EQ(setup.Selected(), 0) << "no catalogue from " << address;
      PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                   reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
      EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
          << "the install did not finish";
      EXPECT_EQ(MemoLines(setup.Control(idInstallMsg)).back(), "Install Completed!");
      EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha");
      EXPECT_EQ(ReadFile(Folder + "big.dat"), Pattern(200000, 3));
      // Every file came through the server inside TLS.
      const std::string log = ReadFile(WinePath(Env("VEXL_SETUP_TLS_TRUSTED_LOG")));
      EXPECT_NE(log.find("download " + Remote + "big.dat: tsSuccessed"), std::string::npos) << log;
    } else {
      // As for a server that cannot be reached: no product, Install
      // disabled, nothing placed; and the line that says why.
      const std::string line = "Cannot fetch the catalogue C/" + Served.Name() + " from 127.0.0.1:" +
                               TlsPort(c.Server) + ": TLS with 127.0.0.1 (127.0.0.1:" + TlsPort(c.Server) +
                               ") failed: " + c.Reason;
      EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idInstallMsg)).find(line) != std::string::npos; }, 20))
          << Text(setup.Control(idInstallMsg));
      EXPECT_TRUE(Shows(setup.Control(idInstallMsg)));
      EXPECT_TRUE(setup.Products().empty());
      EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));
      EXPECT_FALSE(fs::exists(FsPath(Folder)));
    }
    EXPECT_TRUE(setup.Cancel());
  }
}

TEST_F(TlsWindow, AnInstalledProductUpdatesOverTlsAndKeepsItselfWhenTheCertificateFails) {
  Served.Publish(Remote + "a.dat", "alpha 1", kOld);
  {
    TSetupProcess setup(SetupExe(), Catalogue("TRUSTED", "1.0", "a.dat"));
    ASSERT_TRUE(setup.Window()) << "no window";
    ASSERT_EQ(setup.Selected(), 0);
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240));
    EXPECT_TRUE(setup.Cancel());
  }
  ASSERT_EQ(ReadFile(Folder + "a.dat"), "alpha 1");

  // Version 2 over TLS, from the copy stamped with the "vexls" address.
  Served.Publish(Remote + "a.dat", "alpha 2", kNew);
  const std::string updated = SilentUpdate(Catalogue("TRUSTED", "2.0", "a.dat"), true);
  EXPECT_NE(updated.find("Update Completed!"), std::string::npos) << updated;
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 2");

  // Version 3 from a server whose certificate fails: the product stays, the
  // log says why.
  Served.Publish(Remote + "a.dat", "alpha 3", kNew + 1);
  const std::string refused = SilentUpdate(Catalogue("UNTRUSTED", "3.0", "a.dat"), false);
  EXPECT_NE(refused.find(") failed: the server's certificate (issued by CN=VEXL Test Authority (other-ca)) is not "
                         "signed by an authority trusted here (the system's store)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("Update Completed!"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 2");
}

}  // namespace
