// Setup.exe behind the proxy Windows is set to use: the user's Internet
// settings in the prefix's registry (typed in, or a PAC file served on
// loopback) name tinyproxy, which run-window-tests.sh starts and stops on
// request; its log shows the tunnels. An install through the window and an
// unattended update go through it, and a proxy that will not carry the
// session (stopped, asking for Basic only, refusing the port) is named with
// its answer in the memo and in Setup.log. The settings found before each
// test come back after it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pac_server.h"
#include "scripted_peer.h"
#include "served_catalogue.h"
#include "setup_driver.h"
#include "testutil.h"
#include "trusted_authority.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = vexl::LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});
const wchar_t kInternet[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One registry value of the current user, put back (or deleted) at the end.
class TSavedValue {
 public:
  TSavedValue(const wchar_t* key, const wchar_t* name) : FName(name) {
    DWORD disposition = 0;
    const LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &FKey,
                                   &disposition);
    if (disposition == REG_CREATED_NEW_KEY) FMadeKey = key;
    if (r != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open HKCU\\" << vexl::Narrow(key) << ": error " << r;
      FKey = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(FKey, name, nullptr, &FType, nullptr, &size) != ERROR_SUCCESS) return;
    FData.resize(size);
    FHad = RegQueryValueExW(FKey, name, nullptr, &FType, reinterpret_cast<BYTE*>(FData.data()), &size) ==
           ERROR_SUCCESS;
    FData.resize(size);
  }
  ~TSavedValue() {
    if (!FKey) return;
    if (FHad)
      RegSetValueExW(FKey, FName.c_str(), 0, FType, reinterpret_cast<const BYTE*>(FData.data()), DWORD(FData.size()));
    else
      RegDeleteValueW(FKey, FName.c_str());
    RegCloseKey(FKey);
    // A key made here goes again once its last value has.
    if (!FMadeKey.empty()) RegDeleteKeyW(HKEY_CURRENT_USER, FMadeKey.c_str());
  }
  void Set(DWORD type, const std::string& bytes) {
    ASSERT_TRUE(FKey);
    ASSERT_EQ(RegSetValueExW(FKey, FName.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             DWORD(bytes.size())),
              ERROR_SUCCESS)
        << vexl::Narrow(FName);
  }
  void SetText(const std::string& text) {
    const std::wstring w = vexl::Wide(text);
    Set(REG_SZ, std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t)));
  }
  void SetNumber(std::uint32_t n) { Set(REG_DWORD, std::string(reinterpret_cast<const char*>(&n), 4)); }

 private:
  HKEY FKey = nullptr;
  std::wstring FName, FMadeKey;
  DWORD FType = 0;
  bool FHad = false;
  std::string FData;
};

// The user's Internet settings as the Internet Options write them: the
// binary DefaultConnectionSettings that WinHTTP reads, and beside it the
// older values ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL.
class TInternetSettings {
 public:
  TInternetSettings()
      : FConnections(kConnections, L"DefaultConnectionSettings"),
        FEnable(kInternet, L"ProxyEnable"),
        FServer(kInternet, L"ProxyServer"),
        FOverride(kInternet, L"ProxyOverride"),
        FScript(kInternet, L"AutoConfigURL") {}
  // Empty proxy: none typed in; empty script: no PAC file.
  void Set(const std::string& proxy, const std::string& bypass, const std::string& script) {
    const std::uint32_t flags = 1u | (proxy.empty() ? 0u : 2u) | (script.empty() ? 0u : 4u);
    std::string b;
    const auto dword = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
    };
    dword(0x46);
    dword(++FCounter);
    dword(flags);
    for (const std::string* s : {&proxy, &bypass, &script}) {
      dword(std::uint32_t(s->size()));
      b += *s;
    }
    FConnections.Set(REG_BINARY, b + std::string(32, '\0'));
    FEnable.SetNumber(proxy.empty() ? 0 : 1);
    FServer.SetText(proxy);
    FOverride.SetText(bypass);
    FScript.SetText(script);
  }

 private:
  TSavedValue FConnections, FEnable, FServer, FOverride, FScript;
  std::uint32_t FCounter = 100;
};

class ProxyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    ASSERT_FALSE(Env("VEXL_SETUP_PROXY_LOG").empty()) << "run through run-window-tests.sh (it starts tinyproxy)";
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { Control("proxy-stop", "proxy-stopped"); }

  // A request to run-window-tests.sh through the control folder (with
  // what it says), and its answer.
  static bool Control(const std::string& request, const std::string& answer, const std::string& says = {}) {
    const std::string dir = WinePath(Env("VEXL_SETUP_CONTROL")) + "\\";
    fs::remove(FsPath(dir + answer));
    // Written whole under another name first: the script takes the request
    // when its name appears.
    WriteFile(dir + request + ".part", says);
    fs::rename(FsPath(dir + request + ".part"), FsPath(dir + request));
    return Eventually([&] { return fs::exists(FsPath(dir + answer)); }, 30);
  }
  // tinyproxy's port, once it was started.
  static std::string ProxyPort() {
    return std::string(vexl::TrimRight(ReadFile(WinePath(Env("VEXL_SETUP_CONTROL")) + "\\proxy-port")));
  }
  static std::string ProxyLog() { return ReadFile(WinePath(Env("VEXL_SETUP_PROXY_LOG"))); }
  std::string Tunnel() const { return ": CONNECT 127.0.0.1:" + Served.Port() + " HTTP/1.1"; }

  // The product of this test (or of one case of it): two files.
  void Prepare(const std::string& label) {
    Label = label;
    Remote = "Prox\\" + Name + label + "\\";
    Folder = "C:\\VexlProxyTests\\" + Name + label + "\\";
    fs::remove_all(FsPath(Folder));
  }
  std::string Catalogue(const std::string& version) {
    TTestProduct product;
    product.Remote = Remote;
    product.Files = "a.dat;b.dat";
    product.Version = version;
    product.Uninstall = "VexlProxyTest" + Name + Label;
    product.Folder = Folder;
    return Served.Serve(product.Xml());
  }
  std::vector<std::string> InstallThroughWindow(const std::string& address) {
    TSetupProcess setup(SetupExe(), address);
    EXPECT_TRUE(setup.Window()) << "no window";
    if (!setup.Window()) return {};
    EXPECT_EQ(setup.Selected(), 0) << Text(setup.Control(idInstallMsg));
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    const std::vector<std::string> lines = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
    return lines;
  }
  // An installer copy beside the product, run in a mode that needs no hand;
  // whether it removed itself afterwards (as a run that updated does; one
  // that fetched nothing leaves it when it ends).
  bool RunUnattended(const std::string& mode, const std::string& address, bool removes = true) {
    const std::string copy = CopySetupTo(Folder + "Setup.exe", address);
    EXPECT_FALSE(copy.empty());
    if (copy.empty()) return false;
    {
      TSetupProcess setup(copy, mode);
      EXPECT_TRUE(setup.Started());
      EXPECT_TRUE(Eventually([&] { return WaitForSingleObject(setup.Process(), 0) == WAIT_OBJECT_0; }, 240))
          << mode << " did not end by itself";
    }
    const bool gone = removes ? Eventually([&] { return !fs::exists(FsPath(copy)); }) : !fs::exists(FsPath(copy));
    fs::remove(FsPath(copy));
    return gone;
  }

  TServedRoot Served;
  std::string Name, Label, Remote, Folder;
};

}  // namespace

// A first install through the window and an AUTO update, each through the
// proxy the settings name: typed in (its exceptions do not name the
// server), or the first proxy of a PAC file's answer.
TEST_F(ProxyWindow, InstallsAndUpdatesThroughTheUserProxy) {
  ASSERT_TRUE(Control("proxy-start", "proxy-started")) << "tinyproxy did not start";
  const std::string proxy = "127.0.0.1:" + ProxyPort();
  vexl::test::TPacServer pac("function FindProxyForURL(url, host) {\n  return \"PROXY " + proxy + "; DIRECT\";\n}\n");
  struct Case {
    const char* What;
    std::string Proxy, Bypass, Script;
    std::string Source;  // what the "Proxy:" line says
  };
  const std::vector<Case> cases = {
      {"typed in", proxy, "*.corp.example;<local>", "", "Proxy: the proxy " + proxy + " of the user's Internet settings"},
      {"PAC", "", "", pac.Url(), "Proxy: the proxy " + proxy + " of the proxy script " + pac.Url()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Prepare(c.What[0] == 't' ? "Typed" : "Pac");
    TInternetSettings settings;
    settings.Set(c.Proxy, c.Bypass, c.Script);

    Served.Publish(Remote + "a.dat", "alpha 1", kOld);
    Served.Publish(Remote + "b.dat", std::string(200000, 'b'), kOld);
    std::size_t tunnels = CountOf(ProxyLog(), Tunnel());
    const std::vector<std::string> memo = InstallThroughWindow(Catalogue("1.0"));
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.front(), c.Source);
    EXPECT_EQ(memo.back(), "Install Completed!");
    EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 1");
    EXPECT_TRUE(ReadFile(Folder + "b.dat") == std::string(200000, 'b')) << "b.dat differs from the served one";
    EXPECT_GT(CountOf(ProxyLog(), Tunnel()), tunnels) << "no tunnel to the server in the proxy's log:\n" << ProxyLog();

    Served.Publish(Remote + "a.dat", "alpha 2, newer", kNew);
    tunnels = CountOf(ProxyLog(), Tunnel());
    const std::size_t logged = CountOf(ReadFile(Folder + "Setup.log"), c.Source);
    EXPECT_TRUE(RunUnattended("AUTO", Catalogue("2.0"))) << "the update's copy stayed";
    const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
    ASSERT_FALSE(run.empty()) << ReadFile(Folder + "Setup.log");
    EXPECT_EQ(run.back(), "Update Completed!");
    EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 2, newer");
    EXPECT_EQ(CountOf(ReadFile(Folder + "Setup.log"), c.Source), logged + 1) << ReadFile(Folder + "Setup.log");
    EXPECT_GT(CountOf(ProxyLog(), Tunnel()), tunnels) << "the update went around the proxy:\n" << ProxyLog();
  }
  EXPECT_GT(pac.Fetches(), 0) << "the PAC file was never fetched";
}

// A proxy that will not carry the session: stopped, asking for Basic
// credentials only (there is no password to give it without asking), or
// refusing the server's port. The window's memo, and the installed
// product's log after an unattended update, name the proxy and its answer;
// nothing goes around it.
TEST_F(ProxyWindow, AProxyThatWillNotCarryTheSessionIsNamed) {
  Prepare("");
  TInternetSettings settings;
  // Installed directly first.
  settings.Set("", "", "");
  Served.Publish(Remote + "a.dat", "alpha 1", kOld);
  Served.Publish(Remote + "b.dat", "beta 1", kOld);
  const std::vector<std::string> memo = InstallThroughWindow(Catalogue("1.0"));
  ASSERT_FALSE(memo.empty());
  ASSERT_EQ(memo.back(), "Install Completed!");
  Served.Publish(Remote + "a.dat", "alpha 2", kNew);

  struct Case {
    const char* What;
    std::string Configuration;  // lines added to tinyproxy's
    bool Stopped;
    std::string Says;  // after "Cannot fetch the catalogue ... from ...: "; PROXY stands for its address
  };
  const std::string target = "CONNECT 127.0.0.1:" + Served.Port();
  const std::vector<Case> cases = {
      {"stopped", "", true, "cannot reach the proxy PROXY: "},
      {"Basic only", "BasicAuth pat secret\n", false,
       "proxy PROXY answered 407 (Proxy Authentication Required) to " + target +
           ": it takes only Basic credentials, which would cross the network unprotected, and there is no password "
           "to give it without asking the user"},
      {"the server's port refused", "ConnectPort 1\n", false, "proxy PROXY answered 403 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(Control("proxy-stop", "proxy-stopped")) << "tinyproxy did not stop";
    ASSERT_TRUE(Control("proxy-start", "proxy-started", c.Configuration)) << "tinyproxy did not start";
    if (c.Stopped) {
      ASSERT_TRUE(Control("proxy-stop", "proxy-stopped")) << "tinyproxy did not stop";
    }
    const std::string proxy = "127.0.0.1:" + ProxyPort();
    settings.Set(proxy, "", "");
    const std::string address = Catalogue("2.0");
    std::string says = c.Says;
    says.replace(says.find("PROXY"), 5, proxy);
    const std::string said =
        "Cannot fetch the catalogue C/" + Served.Name() + " from 127.0.0.1:" + Served.Port() + ": " + says;
    {
      TSetupProcess setup(SetupExe(), address);
      ASSERT_TRUE(setup.Window());
      EXPECT_TRUE(setup.Products().empty());
      EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idInstallMsg)).find(said) != std::string::npos; }, 30))
          << Text(setup.Control(idInstallMsg));
      EXPECT_TRUE(Shows(setup.Control(idInstallMsg)));
      EXPECT_TRUE(setup.Cancel());
    }
    EXPECT_FALSE(RunUnattended("SILENT", address, false)) << "a run that fetched nothing removed its copy";
    EXPECT_NE(ReadFile(Folder + "Setup.log").find(said), std::string::npos) << ReadFile(Folder + "Setup.log");
    EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 1");
  }
}

// The proxy stops between the catalogue and the install (its tunnels go
// with it): the run ends on the listing, and the memo and the install
// folder's Setup.log name the proxy that could not be reached.
TEST_F(ProxyWindow, AProxyStoppedBeforeTheInstallIsNamed) {
  ASSERT_TRUE(Control("proxy-start", "proxy-started")) << "tinyproxy did not start";
  const std::string proxy = "127.0.0.1:" + ProxyPort();
  Prepare("");
  TInternetSettings settings;
  settings.Set(proxy, "", "");
  Served.Publish(Remote + "a.dat", "alpha 1", kOld);
  Served.Publish(Remote + "b.dat", "beta 1", kOld);
  TSetupProcess setup(SetupExe(), Catalogue("1.0"));
  ASSERT_TRUE(setup.Window());
  ASSERT_EQ(setup.Selected(), 0) << "the catalogue did not come through the proxy: "
                                 << Text(setup.Control(idInstallMsg));
  ASSERT_TRUE(Control("proxy-stop", "proxy-stopped")) << "tinyproxy did not stop";
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
  ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
      << "the run did not end: " << Text(setup.Control(idInstallMsg));
  const std::string said = "cannot reach the proxy " + proxy + ": ";
  EXPECT_NE(Text(setup.Control(idInstallMsg)).find(said), std::string::npos) << Text(setup.Control(idInstallMsg));
  EXPECT_NE(ReadFile(Folder + "Setup.log").find(said), std::string::npos) << ReadFile(Folder + "Setup.log");
  EXPECT_FALSE(fs::exists(FsPath(Folder + "a.dat")));
  EXPECT_TRUE(setup.Cancel());
}

// A "vexls://" address goes as an https:// one would: through the https=
// entry of a proxy set per scheme (the http= one leads nowhere), the
// tunnel to the server inside TLS, whose authority the system trusts.
TEST_F(ProxyWindow, InsideTlsThroughTheHttpsEntry) {
  const std::string tlsPort = Env("VEXL_SETUP_TLS_TRUSTED_PORT");
  ASSERT_FALSE(tlsPort.empty()) << "run-window-tests.sh started no server inside TLS";
  TTrustedAuthority authority(WinePath(Env("VEXL_SETUP_TLS_CA")));
  ASSERT_EQ(authority.Error(), "");
  ASSERT_TRUE(Control("proxy-start", "proxy-started")) << "tinyproxy did not start";
  const std::string proxy = "127.0.0.1:" + ProxyPort();
  const std::uint16_t nowhere = [] {
    TScriptedPeer gone([](vexl::Connection&) {});
    return gone.Port();
  }();
  Prepare("");
  TInternetSettings settings;
  settings.Set("http=127.0.0.1:" + std::to_string(nowhere) + ";https=" + proxy, "", "");
  Served.Publish(Remote + "a.dat", "alpha inside TLS", kOld);
  Served.Publish(Remote + "b.dat", "beta inside TLS", kOld);
  Catalogue("1.0");
  const std::size_t tunnels = CountOf(ProxyLog(), ": CONNECT 127.0.0.1:" + tlsPort + " HTTP/1.1");
  const std::vector<std::string> memo =
      InstallThroughWindow("vexls://127.0.0.1:" + tlsPort + "/C/" + Served.Name());
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.front(), "Proxy: the proxy " + proxy + " of the user's Internet settings");
  EXPECT_EQ(memo.back(), "Install Completed!");
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha inside TLS");
  EXPECT_GT(CountOf(ProxyLog(), ": CONNECT 127.0.0.1:" + tlsPort + " HTTP/1.1"), tunnels)
      << "no tunnel to the server inside TLS in the proxy's log:\n"
      << ProxyLog();
}
