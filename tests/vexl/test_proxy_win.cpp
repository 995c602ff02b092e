// The proxy Windows is set to use, read through WinHTTP from the real
// registry: the user's Internet settings (the value the Internet Options
// write) and the machine's WinHTTP setting (the value "netsh winhttp set
// proxy" writes), each saved before and put back after each case; a PAC
// file served on loopback; and the user's logon answering a proxy's 407 (recorded
// answers, played by a scripted proxy).
#include <gtest/gtest.h>

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <string>
#include <vector>

#include "pac_server.h"
#include "scripted_peer.h"
#include "vexl/connection.h"
#include "vexl/proxy.h"
#include "vexl/text.h"

namespace vexl {
namespace {

using test::TScriptedPeer;

// The key opened under both roots: HKEY_CURRENT_USER for the user's Internet settings and
// HKEY_LOCAL_MACHINE for the machine's WinHTTP setting.
const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kDefault[] = L"DefaultConnectionSettings";

// What the Internet Options write: the proxy typed in, its exceptions and
// the PAC file's address, with the flags that switch each on.
enum : std::uint32_t { kDirect = 1, kProxy = 2, kScript = 4, kDetect = 8 };
// Builds the binary value as a run of little-endian dwords and length-prefixed strings, ending
// with 32 zero bytes. For example, proxy "proxy.corp:3128" becomes the dword 15 followed by its 15
// bytes, while an empty bypass becomes just a zero dword.
std::string ConnectionSettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                               const std::string& script) {
  std::string b;
  // Writes the least significant byte first, so kDirect | kProxy (3) becomes the bytes 03 00 00
  // 00.
  const auto dword = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
  };
  // The two leading dwords are the same for every case; only the flags and the strings vary.
  dword(0x46);
  dword(1);
  dword(flags);
  // The order is proxy, bypass, script. Each length counts bytes, and no terminator is written.
  for (const std::string* s : {&proxy, &bypass, &script}) {
    dword(std::uint32_t(s->size()));
    b += *s;
  }
  return b + std::string(32, '\0');
}

// One binary value of the connection settings for one case; the one
// before it comes back when it ends.
class TSavedSetting {
 public:
  // Creates the key if it is missing and records that, so the destructor deletes only a key it
  // made itself.
  TSavedSetting(HKEY root, const wchar_t* name) : FRoot(root), FName(name) {
    DWORD disposition = 0;
    const LONG r = RegCreateKeyExW(root, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &FKey,
                                   &disposition);
    FMadeKey = disposition == REG_CREATED_NEW_KEY;
    // A failure is reported without stopping the case. FKey is left null, so Set fails its
    // assertion and Clear and the destructor do nothing.
    if (r != ERROR_SUCCESS) {
      FKey = nullptr;
      ADD_FAILURE() << "cannot open " << Narrow(kConnections) << " for " << Narrow(name) << ": error " << r;
      return;
    }
    DWORD size = 0;
    // The first query, with no buffer, only fetches the size. FHadValue becomes true only if the
    // second read succeeds. When the value is absent, the destructor deletes whatever the case
    // wrote.
    if (RegQueryValueExW(FKey, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      FSaved.resize(size);
      FHadValue = RegQueryValueExW(FKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(FSaved.data()), &size) ==
                  ERROR_SUCCESS;
      // Trims the buffer to the size the second read actually returned.
      FSaved.resize(size);
    }
  }
  // Puts the saved bytes back as REG_BINARY, or deletes the value if there was none. The key is
  // closed before a key this object created is deleted.
  ~TSavedSetting() {
    if (!FKey) return;
    if (FHadValue)
      RegSetValueExW(FKey, FName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(FSaved.data()), DWORD(FSaved.size()));
    else
      RegDeleteValueW(FKey, FName);
    RegCloseKey(FKey);
    if (FMadeKey) RegDeleteKeyW(FRoot, kConnections);
  }
  // A failed ASSERT here returns only from Set, not from the test, so the case still calls
  // WindowsProxyFor.
  void Set(const std::string& blob) {
    ASSERT_TRUE(FKey);
    ASSERT_EQ(RegSetValueExW(FKey, FName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                             DWORD(blob.size())),
              ERROR_SUCCESS)
        << Narrow(FName);
  }
  // Leaves the case with no such value. The result is ignored because the value may already be
  // absent.
  void Clear() {
    if (FKey) RegDeleteValueW(FKey, FName);
  }

 private:
  HKEY FRoot;
  // Only the pointer is kept, so the name must outlive the object; both callers pass literals.
  const wchar_t* FName;
  HKEY FKey = nullptr;
  bool FHadValue = false, FMadeKey = false;
  // The raw bytes of the value as it was before the case.
  std::string FSaved;
};

// The machine's WinHTTP setting as "netsh winhttp set proxy" writes it.
std::string MachineSetting(const std::string& proxy, const std::string& bypass) {
  // Unlike ConnectionSettings, this value has two strings and no trailing zero bytes.
  std::string b;
  const auto dword = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
  };
  dword(0x18);
  dword(0);
  // With no proxy only kDirect is set; otherwise the flags are kDirect | kProxy, which is 3.
  dword(proxy.empty() ? kDirect : kDirect | kProxy);
  for (const std::string* s : {&proxy, &bypass}) {
    dword(std::uint32_t(s->size()));
    b += *s;
  }
  return b;
}

// Each case writes the user's value and sets or clears the machine's value, then asks
// WindowsProxyFor for one host. It checks the proxy chosen, a piece of the source text, and that
// an authenticator comes with every proxy and only with a proxy.
TEST(WindowsProxy, TheUserSettingsAsWindowsKeepsThem) {
  test::TPacServer pac(
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"files.example\") return \"PROXY 127.0.0.1:3999; DIRECT\";\n"
      "  if (shExpMatch(url, \"https:*\")) return \"PROXY 127.0.0.1:4443\";\n"
      "  return \"DIRECT\";\n"
      "}\n");
  // A port where no PAC file is served.
  const std::uint16_t closed = [] {
    // The peer lives only inside this lambda; only its port number outlives it.
    TScriptedPeer gone([](Connection&) {});
    return gone.Port();
  }();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed) + "/proxy.pac";
  struct Case {
    const char* What;
    std::string Settings;
    std::string Machine;  // the machine's WinHTTP setting; empty: none
    std::string Host;
    std::uint16_t Port;
    bool Tls;
    std::string Proxy;   // empty: direct
    std::string Source;  // part of what the source says
  };
  // Port 6950 with Tls true is used wherever the answer depends on the scheme, as with a
  // per-scheme proxy or the PAC file's https rule.
  const std::vector<Case> cases = {
      {"one proxy typed in", ConnectionSettings(kDirect | kProxy, "proxy.corp:3128", "", ""), "", "files.example", 695,
       false, "proxy.corp:3128", "the proxy proxy.corp:3128 of the user's Internet settings"},
      {"per scheme, plain", ConnectionSettings(kDirect | kProxy, "http=web.corp:3128;https=tls.corp:8443", "", ""), "",
       "files.example", 695, false, "web.corp:3128", "of the user's Internet settings"},
      {"per scheme, inside TLS",
       ConnectionSettings(kDirect | kProxy, "http=web.corp:3128;https=tls.corp:8443", "", ""), "", "files.example", 6950,
       true, "tls.corp:8443", "of the user's Internet settings"},
      {"an exception", ConnectionSettings(kDirect | kProxy, "proxy.corp:3128", "*.corp.example;<local>", ""), "",
       "files.corp.example", 695, false, "", "is among the exceptions of the user's Internet settings"},
      {"<local>", ConnectionSettings(kDirect | kProxy, "proxy.corp:3128", "*.corp.example;<local>", ""), "", "intranet",
       695, false, "", "is among the exceptions"},
      {"typed in but switched off", ConnectionSettings(kDirect, "proxy.corp:3128", "", ""), "", "files.example", 695,
       false, "", "direct: neither"},
      {"the PAC file's first proxy", ConnectionSettings(kDirect | kScript, "", "", pac.Url()), "", "files.example", 695,
       false, "127.0.0.1:3999", "of the proxy script " + pac.Url()},
      {"the PAC file by scheme", ConnectionSettings(kDirect | kScript, "", "", pac.Url()), "", "other.example", 6950,
       true, "127.0.0.1:4443", "of the proxy script"},
      {"the PAC file says DIRECT", ConnectionSettings(kDirect | kScript, "", "", pac.Url()), "", "other.example", 695,
       false, "", "direct, as the proxy script " + pac.Url() + " answers for http://other.example:695/"},
      {"no PAC file there: the proxy typed in",
       ConnectionSettings(kDirect | kProxy | kScript, "proxy.corp:3128", "", nowhere), "", "files.example", 695, false,
       "proxy.corp:3128", "(the proxy script " + nowhere + " gave no answer for http://files.example:695/: "},
      {"no user settings: the machine's WinHTTP setting", ConnectionSettings(kDirect, "", "", ""),
       MachineSetting("machine.corp:8080", "<local>"), "files.example", 695, false, "machine.corp:8080",
       "the proxy machine.corp:8080 of the machine's WinHTTP setting"},
      {"the machine's exceptions", ConnectionSettings(kDirect, "", "", ""),
       MachineSetting("machine.corp:8080", "<local>;*.corp.example"), "files.corp.example", 695, false, "",
       "is among the exceptions of the machine's WinHTTP setting"},
      {"the user's settings before the machine's", ConnectionSettings(kDirect | kProxy, "proxy.corp:3128", "", ""),
       MachineSetting("machine.corp:8080", ""), "files.example", 695, false, "proxy.corp:3128",
       "of the user's Internet settings"},
  };
  // Both savers are made anew in each iteration, so a case's registry changes are undone when its
  // iteration ends, before the next case writes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TSavedSetting user(HKEY_CURRENT_USER, kDefault), machine(HKEY_LOCAL_MACHINE, L"WinHttpSettings");
    // The user's value is written in every case, including the "no user settings" cases, which
    // write one with only kDirect set.
    user.Set(c.Settings);
    if (c.Machine.empty())
      machine.Clear();
    else
      machine.Set(c.Machine);
    std::string source;
    const Expected<ProxySettings> p = WindowsProxyFor(c.Host, c.Port, c.Tls, &source);
    ASSERT_TRUE(p) << p.error().Message();
    // A direct answer is compared as the empty string, matching the empty Proxy of direct cases.
    EXPECT_EQ(p->Enabled() ? p->Address() : std::string(), c.Proxy) << source;
    // This is a substring match, so Source holds only part of the text.
    EXPECT_NE(source.find(c.Source), std::string::npos) << source;
    EXPECT_EQ(bool(p->Authenticator), p->Enabled()) << "a proxy of Windows' settings is answered with the user's logon";
  }
  // Proves the PAC cases really fetched the script at least once, rather than falling back.
  EXPECT_GT(pac.Fetches(), 0);
}

// What a proxy asked; the lines of each CONNECT up to the empty one.
std::vector<std::string> ReadRequest(TScriptedPeer& p, Connection& c) {
  std::vector<std::string> lines;
  // Stops at the first empty line Read returns, so an empty result is later taken to mean that no
  // CONNECT arrived.
  for (std::string line = p.Read(c); !line.empty(); line = p.Read(c)) lines.push_back(line);
  return lines;
}

std::string HeaderOf(const std::vector<std::string>& request, const std::string& name) {
  for (const std::string& l : request)
    if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
  return {};
}

// Whether this Windows can answer Negotiate with the user's logon at all.
std::string NegotiateUnusable() {
  CredHandle credentials{};
  TimeStamp expiry{};
  wchar_t package[] = L"Negotiate";
  // Acquiring outbound Negotiate credentials for the current logon is the whole check; the handle
  // is freed at once when it succeeds.
  const SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                                      nullptr, nullptr, &credentials, &expiry);
  if (s != SEC_E_OK) return "AcquireCredentialsHandle failed";
  FreeCredentialsHandle(&credentials);
  return {};
}

// The user's logon against recorded 407s: which scheme it answers, in how
// many legs, and what it says when it cannot.
TEST(UserLogon, RecordedChallenges) {
  // The empty or non-empty result decides whether the last case expects an answer with the logon
  // or a refusal carrying this text.
  const std::string unusable = NegotiateUnusable();
  struct Case {
    const char* What;
    std::vector<std::string> Challenges;  // of the first 407
    bool Tls;
    std::string Why;  // empty: it answers with the user's logon
  };
  const std::vector<Case> cases = {
      {"Basic only, plain", {"Basic realm=\"corp\""}, false,
       ": it takes only Basic credentials, which would cross the network unprotected, and there is no password to "
       "give it without asking the user"},
      {"Basic only, inside TLS", {"Basic realm=\"corp\""}, true,
       ": it takes only Basic credentials, and there is no password to give it without asking the user"},
      {"Digest only", {"Digest realm=\"corp\", nonce=\"x\""}, true,
       ": it asks for no scheme the user's logon can answer (Negotiate or NTLM)"},
      {"Negotiate and NTLM beside Basic", {"Basic realm=\"corp\"", "NTLM", "Negotiate"}, true,
       unusable.empty() ? "" : ": it asks for Negotiate, and the user's logon cannot be used for it: " + unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::vector<std::string>> requests;
    // Runs on the proxy's thread. It answers the first CONNECT with 407 and the case's challenges.
    // If a second CONNECT comes, it answers that with a bare Negotiate challenge, so no case ever
    // gets through.
    TScriptedPeer proxy([&](TScriptedPeer& p, Connection& conn) {
      requests.push_back(ReadRequest(p, conn));
      std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
      for (const std::string& ch : c.Challenges) answer += "Proxy-Authenticate: " + ch + "\r\n";
      answer += "Content-Length: 0\r\n\r\n";
      conn.WriteRaw(answer.data(), answer.size());
      // A second leg: the proxy refuses what the logon sent.
      requests.push_back(ReadRequest(p, conn));
      // No second CONNECT means the client gave up after the first 407, so no refusal is sent.
      if (requests.back().empty()) return;
      const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                                  "Content-Length: 0\r\n\r\n";
      conn.WriteRaw(refusal.data(), refusal.size());
    });
    ProxySettings settings = *ParseProxyUrl(proxy.Address());
    // Captures settings by reference, so Host is read when the connection calls the authenticator,
    // not when the lambda is made.
    settings.Authenticator = [&] { return UserAuthenticator(settings.Host, c.Tls); };
    Connection conn;
    // Must fail in every case, because the scripted proxy never answers anything but 407.
    EXPECT_NE(conn.ConnectThrough(settings, "files.example", 6950, 5000), IOStatus::Ok);
    // Joins before reading requests, which the proxy's thread fills.
    proxy.Join();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(HeaderOf(requests[0], "Proxy-Authorization"), "") << "the first CONNECT goes without credentials";
    const std::string said = "proxy " + proxy.Address() +
                             " answered 407 (Proxy Authentication Required) to CONNECT files.example:6950";
    // rfind at position 0 returning 0 means the error starts with this text.
    EXPECT_EQ(conn.LastError().rfind(said, 0), 0u) << conn.LastError();
    if (!c.Why.empty()) {
      EXPECT_NE(conn.LastError().find(c.Why), std::string::npos) << conn.LastError();
      // Where the logon cannot answer, at most an empty second read is allowed; a real second
      // CONNECT would mean credentials were sent anyway.
      EXPECT_TRUE(requests.size() < 2 || requests[1].empty()) << "a second CONNECT went out";
    } else {
      // The logon's first leg, then the refusal of the bare challenge.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization").rfind("Negotiate ", 0), 0u);
      EXPECT_NE(conn.LastError().find(": it refused the user's logon (Negotiate)"), std::string::npos)
          << conn.LastError();
    }
  }
}

}  // namespace
}  // namespace vexl
