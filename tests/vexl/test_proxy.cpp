// HTTP proxies: the settings as a user writes them (URL, environment,
// bypass list), pins, and the CONNECT exchange against scripted proxies
// that answer as recorded proxies do (keep-alive and closing 407s, a
// challenge in two legs, answers that are no HTTP).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripted_peer.h"
#include "vexl/connection.h"
#include "vexl/proxy.h"
#include "vexl/tls.h"

namespace vexl {
namespace {

using test::TScriptedPeer;

TEST(ProxyUrl, AsUsersWriteThem) {
  struct Case {
    std::string Url, Host;
    std::uint16_t Port;
    std::string User, Password;
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, "", ""},
      {"http://proxy.corp:3128/", "proxy.corp", 3128, "", ""},
      {"proxy.corp:8080", "proxy.corp", 8080, "", ""},
      {"http://proxy.corp", "proxy.corp", 1080, "", ""},
      {"HTTP://10.0.0.1:3128", "10.0.0.1", 3128, "", ""},
      {"http://pat:s3cret@proxy.corp:3128", "proxy.corp", 3128, "pat", "s3cret"},
      {"http://dom%5Cpat:p%40ss%3Aword@proxy.corp:3128", "proxy.corp", 3128, "dom\\pat", "p@ss:word"},
      {"http://pat@[::1]:3128", "::1", 3128, "pat", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    const Expected<ProxySettings> p = ParseProxyUrl(c.Url);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Host, c.Host);
    EXPECT_EQ(p->Port, c.Port);
    EXPECT_EQ(p->User, c.User);
    EXPECT_EQ(p->Password, c.Password);
  }
  EXPECT_EQ(ParseProxyUrl("http://[::1]:3128")->Address(), "[::1]:3128");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"socks5://proxy:1080", "is no http:// proxy"},
      {"https://proxy:443", "is no http:// proxy"},
      {"http://proxy:0", "no port number 1 to 65535"},
      {"http://proxy:99999", "no port number 1 to 65535"},
      {"http://proxy:31x", "no port number 1 to 65535"},
      {"http://:3128", "names no host"},
      {"http://proxy:3128/path", "has a path"},
      {"http://[::1:3128", "unclosed ["},
  };
  for (const auto& [url, why] : bad) {
    const Expected<ProxySettings> p = ParseProxyUrl(url);
    ASSERT_FALSE(p) << url;
    EXPECT_NE(p.error().Message().find(why), std::string::npos) << p.error().Message();
  }
  // A message about a proxy URL never repeats the password in it.
  const std::vector<std::pair<std::string, std::string>> withPassword = {
      {"socks5://pat:s3cret@proxy:1080", "the proxy socks5://pat:***@proxy:1080 is no http:// proxy"},
      {"http://pat:s3cret@proxy:99999", "the proxy http://pat:***@proxy:99999 has no port number"},
      {"http://pat:s3c@ret@proxy:0", "the proxy http://pat:***@proxy:0 has no port number"},
      {"http://pat:s3cret@proxy/path", "the proxy http://pat:***@proxy/path has a path"},
      {"http://pat:s3cret@[::1", "the proxy http://pat:***@[::1 has an unclosed ["},
      {"pat:s3cret@:3128", "the proxy pat:***@:3128 names no host"},
  };
  for (const auto& [url, why] : withPassword) {
    const Expected<ProxySettings> p = ParseProxyUrl(url);
    ASSERT_FALSE(p) << url;
    EXPECT_NE(p.error().Message().find(why), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3c"), std::string::npos) << p.error().Message();
  }
  const Expected<ProxySettings> list = ProxyFromWindowsList("http=pat:s3cret@web.corp:1;https=pat:s3cret@[::1", true);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("\"http=pat:***@web.corp:1;https=pat:***@[::1\""), std::string::npos)
      << list.error().Message();
  EXPECT_EQ(list.error().Message().find("s3c"), std::string::npos) << list.error().Message();
}

TEST(ProxyBypass, AsNoProxyIsRead) {
  const std::vector<std::string> list = SplitBypassList("localhost, .corp.example,10.0.0.7;[::1]");
  EXPECT_EQ(list, (std::vector<std::string>{"localhost", ".corp.example", "10.0.0.7", "[::1]"}));
  struct Case {
    std::string Host;
    bool Direct;
  };
  for (const Case& c : std::vector<Case>{{"localhost", true},
                                         {"LOCALHOST", true},
                                         {"corp.example", true},
                                         {"files.corp.example", true},
                                         {"files.corp.example.", true},
                                         {"evilcorp.example", false},
                                         {"corp.example.net", false},
                                         {"10.0.0.7", true},
                                         {"10.0.0.70", false},
                                         {"::1", true},
                                         {"files.example", false}})
    EXPECT_EQ(ProxyBypassed(c.Host, list), c.Direct) << c.Host;
  EXPECT_TRUE(ProxyBypassed("anything", {"*"}));
  EXPECT_FALSE(ProxyBypassed("anything", {}));
}

TEST(ProxyEnvironment, AsCurlReadsIt) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* What;
    Env Vars;
    bool Tls;
    std::string Host;  // empty: direct
    std::vector<std::string> Bypass;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, true, "", {}},
      {"https_proxy inside TLS", {{"https_proxy", "http://a:1"}, {"all_proxy", "http://b:2"}}, true, "a", {}},
      {"HTTPS_PROXY in capitals", {{"HTTPS_PROXY", "http://a:1"}}, true, "a", {}},
      {"https_proxy is not for plain connections", {{"https_proxy", "http://a:1"}}, false, "", {}},
      {"all_proxy for plain connections", {{"https_proxy", "http://a:1"}, {"all_proxy", "http://b:2"}}, false, "b", {}},
      {"ALL_PROXY inside TLS", {{"ALL_PROXY", "http://b:2"}}, true, "b", {}},
      {"no_proxy", {{"all_proxy", "http://b:2"}, {"no_proxy", "localhost,.corp"}}, false, "b", {"localhost", ".corp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Expected<ProxySettings> p = ProxyFromEnvironment(c.Tls, [&](const char* name) -> const char* {
      const auto it = c.Vars.find(name);
      return it == c.Vars.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Host, c.Host);
    EXPECT_EQ(p->Bypass, c.Bypass);
  }
  EXPECT_FALSE(ProxyFromEnvironment(false, [](const char* n) -> const char* {
    return std::string(n) == "all_proxy" ? "socks5://s:1" : nullptr;
  }));
}

// The proxy lists Windows keeps: typed into the Internet settings, the
// machine's WinHTTP setting, or what a PAC script answers.
TEST(WindowsProxyList, TheEntryForTheConnection) {
  struct Case {
    std::string List;
    bool Tls;
    std::string Address;  // empty: direct
  };
  const std::vector<Case> cases = {
      {"proxy.corp:3128", false, "proxy.corp:3128"},
      {"proxy.corp:3128", true, "proxy.corp:3128"},
      {"proxy.corp", true, "proxy.corp:80"},
      {"http://proxy.corp:8080/", false, "proxy.corp:8080"},
      {"http=web.corp:3128;https=secure.corp:8443", false, "web.corp:3128"},
      {"http=web.corp:3128;https=secure.corp:8443", true, "secure.corp:8443"},
      {"HTTPS=secure.corp:8443", true, "secure.corp:8443"},
      {"http=web.corp:3128", true, ""},
      {"ftp=ftp.corp:21;socks=socks.corp:1080", false, ""},
      {"socks=socks.corp:1080;all.corp:3128", true, "all.corp:3128"},
      {"PROXY a.corp:1; DIRECT", true, "a.corp:1"},
      {"proxy a.corp:1;PROXY b.corp:2", false, "a.corp:1"},
      {"DIRECT; PROXY a.corp:1", false, ""},
      {"SOCKS s.corp:1080; PROXY a.corp:1", false, "a.corp:1"},
      {"a.corp:1 b.corp:2", false, "a.corp:1"},
      {"10.0.0.1:3128;10.0.0.2:3128", false, "10.0.0.1:3128"},
      {"[fd00::1]:3128", false, "[fd00::1]:3128"},
      {"", false, ""},
      {" ; ", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List + (c.Tls ? " inside TLS" : " plain"));
    const Expected<ProxySettings> p = ProxyFromWindowsList(c.List, c.Tls);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Enabled() ? p->Address() : std::string(), c.Address);
  }
  const Expected<ProxySettings> bad = ProxyFromWindowsList("https=proxy.corp:99999", true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("the proxy setting \"https=proxy.corp:99999\" names no proxy I can use"),
            std::string::npos)
      << bad.error().Message();
}

TEST(WindowsProxyList, ExceptionsAsWindowsReadsThem) {
  struct Case {
    std::string List, Host;
    std::uint16_t Port;
    bool Direct;
  };
  const std::vector<Case> cases = {
      {"<local>", "intranet", 695, true},
      {"<local>", "files.example", 695, false},
      {"<local>", "127.0.0.1", 695, false},
      {"<local>", "::1", 695, false},
      {"*.corp.example", "files.corp.example", 695, true},
      {"*.corp.example", "FILES.Corp.Example", 695, true},
      {"*.corp.example", "corp.example", 695, false},
      {"*.corp.example", "files.corp.example.net", 695, false},
      {"files.example", "files.example", 695, true},
      {"files.example", "www.files.example", 695, false},
      {"*files.example", "www.files.example", 695, true},
      {"10.*", "10.1.2.3", 695, true},
      {"10.*", "110.1.2.3", 695, false},
      {"192.168.1.*;*.corp", "192.168.1.20", 6950, true},
      {"192.168.1.*;*.corp", "a.corp", 6950, true},
      {"files.example:6950", "files.example", 6950, true},
      {"files.example:6950", "files.example", 695, false},
      {"http://files.example", "files.example", 695, true},
      {"https://*.example/", "files.example", 695, true},
      {"f*s.ex*le", "files.example", 695, true},
      {"*", "anything.at.all", 1, true},
      {"[::1]", "::1", 695, true},
      {"localhost; <local>", "localhost", 695, true},
      {"", "intranet", 695, false},
      {";;", "intranet", 695, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowsProxyBypassed(c.Host, c.Port, c.List), c.Direct)
        << "\"" << c.List << "\" for " << c.Host << ":" << c.Port;
}

// What a 407 offers an authenticator of several legs: the scheme it
// prefers and the token each leg carries.
TEST(ProxyChallenges, SchemeAndToken) {
  ProxyAnswer first;
  first.Challenges = {"Basic realm=\"corp\"", "NTLM", "Negotiate"};
  EXPECT_EQ(OfferedScheme(first, {"Negotiate", "NTLM"}), "Negotiate");
  EXPECT_EQ(OfferedScheme(first, {"NTLM", "Negotiate"}), "NTLM");
  EXPECT_EQ(OfferedScheme(first, {"Digest"}), "");
  ProxyAnswer onlyNtlm;
  onlyNtlm.Challenges = {"ntlm"};
  EXPECT_EQ(OfferedScheme(onlyNtlm, {"Negotiate", "NTLM"}), "NTLM");
  EXPECT_EQ(ChallengeToken(first, "Negotiate"), std::string());
  EXPECT_EQ(ChallengeToken(first, "Digest"), std::nullopt);
  ProxyAnswer second;
  second.Challenges = {"NTLM  " + Base64Encode(std::string("NTLMSSP\0\2\0\0\0", 12)) + " "};
  EXPECT_EQ(ChallengeToken(second, "NTLM"), std::string("NTLMSSP\0\2\0\0\0", 12));
  second.Challenges = {"NTLM not*base64"};
  EXPECT_EQ(ChallengeToken(second, "NTLM"), std::nullopt);

  struct Case {
    std::string Bytes, Text;
  };
  for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="}, {std::string("\xFF\0\x80", 3), "/wCA"}}) {
    EXPECT_EQ(Base64Encode(c.Bytes), c.Text);
    EXPECT_EQ(Base64Decode(c.Text), c.Bytes) << c.Text;
  }
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob") << "the padding may be left off";
  for (const char* bad : {"Z", "Zm9v!", "Zm 9v"}) EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

// One Proxy-Authenticate value may offer several challenges.
TEST(ProxyChallenges, SeveralInOneHeader) {
  struct Case {
    std::string Value;
    std::vector<std::string> Challenges;
  };
  const std::vector<Case> cases = {
      {"Basic realm=\"corp\"", {"Basic realm=\"corp\""}},
      {"Negotiate, Basic", {"Negotiate", "Basic"}},
      {"Negotiate, Basic realm=\"corp\"", {"Negotiate", "Basic realm=\"corp\""}},
      {"Basic realm=\"a, b\", charset=\"UTF-8\", NTLM", {"Basic realm=\"a, b\", charset=\"UTF-8\"", "NTLM"}},
      {"Digest realm=\"x\", nonce = \"n\", qop=\"auth\",Basic realm=\"y\"",
       {"Digest realm=\"x\", nonce = \"n\", qop=\"auth\"", "Basic realm=\"y\""}},
      {"Basic realm=\"say \\\"hi, there\\\"\"", {"Basic realm=\"say \\\"hi, there\\\"\""}},
      {"NTLM TlRMTVNTUAACAAAA==", {"NTLM TlRMTVNTUAACAAAA=="}},
      {" , Negotiate ,, NTLM ", {"Negotiate", "NTLM"}},
      {"realm=\"orphan\", Basic", {"Basic"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitChallenges(c.Value), c.Challenges) << c.Value;
  ProxyAnswer answer;
  answer.Challenges = SplitChallenges("Negotiate, Basic realm=\"corp\"");
  EXPECT_EQ(OfferedScheme(answer, {"Basic"}), "Basic");
  answer.Challenges = {"Basically"};
  EXPECT_EQ(OfferedScheme(answer, {"Basic"}), "");
}

TEST(ProxyAnswers, StatusLines) {
  struct Case {
    std::string Line;
    bool Ok;
    int Status;
    std::string Reason;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1 200 Connection established", true, 200, "Connection established"},
                                         {"HTTP/1.0 200", true, 200, ""},
                                         {"HTTP/1.1 407 Proxy Authentication Required", true, 407,
                                          "Proxy Authentication Required"},
                                         {"HTTP/1.1 2000 OK", false, 0, ""},
                                         {"HTTP/1.1 20x OK", false, 0, ""},
                                         {">SUCCESSED::VEXLServer", false, 0, ""},
                                         {"SSH-2.0-OpenSSH_9.2", false, 0, ""}}) {
    ProxyAnswer a;
    EXPECT_EQ(ParseStatusLine(c.Line, a), c.Ok) << c.Line;
    if (!c.Ok) continue;
    EXPECT_EQ(a.Status, c.Status) << c.Line;
    EXPECT_EQ(a.Reason, c.Reason) << c.Line;
  }
  EXPECT_EQ(ConnectRequest("files.example", 6950, ""),
            "CONNECT files.example:6950 HTTP/1.1\r\nHost: files.example:6950\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(ConnectRequest("::1", 695, "Basic cGF0OnNlY3JldA=="),
            "CONNECT [::1]:695 HTTP/1.1\r\nHost: [::1]:695\r\nProxy-Authorization: Basic cGF0OnNlY3JldA==\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(Pins, TextAndBytes) {
  std::array<std::uint8_t, 32> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(i * 37 + 1);
  const std::string text = PinText(d);
  EXPECT_EQ(text.size(), 7u + 44u);
  EXPECT_EQ(ParsePin(text), d);
  std::string hex = "sha256:";
  for (const std::uint8_t b : d) {
    const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(ParsePin(hex), d);
  EXPECT_EQ(ParsePin("SHA256:" + text.substr(7)), d);
  EXPECT_EQ(ParsePin(text.substr(0, text.size() - 1)), d) << "the padding may be left off";
  for (const std::string& bad : std::vector<std::string>{"", "sha256:", "sha1:" + text.substr(7), text.substr(7), "sha256:" + hex.substr(8),
                                "sha256:" + std::string(43, '*'), text.substr(0, text.size() - 2) + "B="})
    EXPECT_FALSE(ParsePin(bad)) << bad;
}

// The names a certificate is for, by the rules both builds check by.
TEST(CertificateHost, WholeLabelWildcardsAndTheCommonNameOnlyWithoutDnsNames) {
  const std::string v4(std::string("\x7F\0\0\x01", 4)), v6(std::string(15, '\0') + "\x01");
  struct Case {
    const char* What;
    CertificateNames Names;
    std::string Host;
    bool Matches;
  };
  const std::vector<Case> cases = {
      {"the name", {{"files.example.com"}, {}, ""}, "files.example.com", true},
      {"in another letter case", {{"Files.Example.COM"}, {}, ""}, "files.EXAMPLE.com", true},
      {"another name", {{"other.example"}, {}, ""}, "files.example.com", false},
      {"one of several", {{"a.example", "files.example.com"}, {}, ""}, "files.example.com", true},
      {"a whole leftmost label", {{"*.example.com"}, {}, ""}, "files.example.com", true},
      {"a partial wildcard", {{"f*.example.com"}, {}, ""}, "files.example.com", false},
      {"a wildcard after a prefix", {{"*s.example.com"}, {}, ""}, "files.example.com", false},
      {"a wildcard inside a label", {{"fi*es.example.com"}, {}, ""}, "files.example.com", false},
      {"a wildcard for two labels", {{"*.example.com"}, {}, ""}, "a.files.example.com", false},
      {"a wildcard for no label", {{"*.example.com"}, {}, ""}, "example.com", false},
      {"a wildcard over a top-level domain", {{"*.com"}, {}, ""}, "example.com", false},
      {"a wildcard over one label", {{"*.localhost"}, {}, ""}, "files.localhost", false},
      {"a wildcard not leftmost", {{"files.*.com"}, {}, ""}, "files.example.com", false},
      {"two wildcards", {{"*.*.com"}, {}, ""}, "a.example.com", false},
      {"a wildcard alone", {{"*"}, {}, ""}, "files", false},
      {"a trailing dot is another name", {{"files.example.com"}, {}, ""}, "files.example.com.", false},
      {"the common name beside DNS names", {{"other.example"}, {}, "files.example.com"}, "files.example.com", false},
      {"the common name without alternative names", {{}, {}, "files.example.com"}, "files.example.com", true},
      {"a wildcard common name", {{}, {}, "*.example.com"}, "files.example.com", true},
      {"the common name beside IP names only", {{}, {v4}, "files.example.com"}, "files.example.com", true},
      {"an IPv4 address", {{}, {v4}, ""}, "127.0.0.1", true},
      {"another IPv4 address", {{}, {v4}, ""}, "127.0.0.2", false},
      {"an IPv6 address", {{}, {v4, v6}, ""}, "::1", true},
      {"an address never by a DNS name", {{"127.0.0.1"}, {}, ""}, "127.0.0.1", false},
      {"an address never by the common name", {{}, {}, "127.0.0.1"}, "127.0.0.1", false},
      {"an address with a zone index", {{}, {v6}, ""}, "::1%lo", false},
      {"a name with a wildcard", {{"*.example.com"}, {}, ""}, "*.example.com", false},
      {"a name with an empty label", {{"*.example.com"}, {}, ""}, ".example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchCertificateHost(c.Host, c.Names) == HostMatch::Matches, c.Matches) << c.What;

  struct Uncheckable {
    std::string Host, Why;  // empty: checkable
  };
  const std::vector<Uncheckable> hosts = {
      {"files.example.com", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"::1%lo", "the address ::1%lo has a zone index, which no certificate names"},
      {"::1%", "the address ::1% has a zone index"},
      {"fe80::1%2", "the address fe80::1%2 has a zone index"},
      {"files.example.com\r\nX: 1", "the host name \"files.example.com\\r\\nX: 1\" holds a blank or a control character"},
      {"files example", "holds a blank or a control character"},
      {std::string("files\0.example", 14), "the host name \"files\\x00.example\" holds a blank"},
      {"*.example.com", "holds a wildcard"},
      {".example.com", "has an empty label"},
      {"a..example.com", "has an empty label"},
      {"", "no host name"},
  };
  for (const Uncheckable& h : hosts) {
    const std::string why = UncheckableHost(h.Host);
    if (h.Why.empty()) EXPECT_EQ(why, "") << h.Host;
    else EXPECT_NE(why.find(h.Why), std::string::npos) << h.Host << ": " << why;
  }
}

TEST(TlsAddress, ThePortOfAVexlsAddress) {
  for (const auto& [given, wanted] : std::vector<std::pair<std::string, std::string>>{
           {"files.example", "files.example:6950"},
           {"files.example:443", "files.example:443"},
           {"10.0.0.1", "10.0.0.1:6950"},
           {"[::1]", "[::1]:6950"},
           {"[::1]:695", "[::1]:695"}})
    EXPECT_EQ(WithTlsPort(given), wanted) << given;
}

// An authenticator that answers each 407 with the next of its legs and
// keeps the challenges it was given.
class TLegs final : public ProxyAuthenticator {
 public:
  explicit TLegs(std::vector<std::string> legs, std::vector<std::vector<std::string>>* seen)
      : FLegs(std::move(legs)), FSeen(seen) {}
  std::optional<std::string> Answer(const ProxyAnswer& answer, std::string& why) override {
    FSeen->push_back(answer.Challenges);
    if (FNext >= FLegs.size()) {
      why = "no more legs";
      return std::nullopt;
    }
    return FLegs[FNext++];
  }
  std::string Scheme() const override { return "Test"; }

 private:
  std::vector<std::string> FLegs;
  std::size_t FNext = 0;
  std::vector<std::vector<std::string>>* FSeen;
};

// The request a scripted proxy read: its lines up to the empty one.
std::vector<std::string> ReadRequest(TScriptedPeer& p, Connection& c) {
  std::vector<std::string> lines;
  for (std::string line = p.Read(c); !line.empty(); line = p.Read(c)) lines.push_back(line);
  return lines;
}

void Send(Connection& c, const std::string& bytes) { c.WriteRaw(bytes.data(), bytes.size()); }

std::string HeaderOf(const std::vector<std::string>& request, const std::string& name) {
  for (const std::string& l : request)
    if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
  return {};
}

// A challenge in two legs on one kept-alive connection (the 407's body is
// skipped), then the tunnel: what the client writes next reaches the far
// side.
TEST(ProxyExchange, TwoLegsOnOneConnectionThenTheTunnel) {
  std::vector<std::vector<std::string>> requests;
  std::string tunnelled;
  TScriptedPeer proxy([&](TScriptedPeer& p, Connection& c) {
    const std::string body = "<html>407</html>";
    for (const char* challenge : {"Test", "Test second-token"}) {
      requests.push_back(ReadRequest(p, c));
      Send(c, std::string("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: ") + challenge +
                  "\r\nProxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
    }
    requests.push_back(ReadRequest(p, c));
    c.WriteLine("HTTP/1.1 200 Connection established");
    c.WriteLine("");
    tunnelled = p.Read(c);
  });
  std::vector<std::vector<std::string>> seen;
  ProxySettings settings = *ParseProxyUrl(proxy.Address());
  settings.Authenticator = [&] { return std::make_unique<TLegs>(std::vector<std::string>{"Test one", "Test two"}, &seen); };
  Connection c;
  ASSERT_EQ(c.ConnectThrough(settings, "files.example", 6950, 5000), IOStatus::Ok) << c.LastError();
  ASSERT_EQ(c.WriteLine(">SOCKET::WHO"), IOStatus::Ok);
  proxy.Join();
  EXPECT_EQ(proxy.Accepted(), 1);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].front(), "CONNECT files.example:6950 HTTP/1.1");
  EXPECT_EQ(HeaderOf(requests[0], "Proxy-Authorization"), "");
  EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "Test one");
  EXPECT_EQ(HeaderOf(requests[2], "Proxy-Authorization"), "Test two");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"Test", "Basic realm=\"corp\""}));
  EXPECT_EQ(seen[1][0], "Test second-token");
  EXPECT_EQ(tunnelled, ">SOCKET::WHO");
}

// A proxy that closes after its 407 (HTTP/1.0, or "Connection: close")
// is asked again on a new connection, with the credentials.
TEST(ProxyExchange, ANewConnectionAfterAClosing407) {
  std::vector<std::vector<std::string>> requests(2);
  TScriptedPeer proxy(
      [&](TScriptedPeer& p, Connection& c, int n) {
        requests[std::size_t(n)] = ReadRequest(p, c);
        if (n == 0) {
          Send(c, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                  "realm=\"Tinyproxy\"\r\nConnection: close\r\n\r\n<html/>");
          return;
        }
        c.WriteLine("HTTP/1.0 200 Connection established");
        c.WriteLine("Proxy-agent: tinyproxy/1.11.1");
        c.WriteLine("");
        p.Read(c);
      },
      2);
  ProxySettings settings = *ParseProxyUrl("http://pat:secret@" + proxy.Address());
  Connection c;
  ASSERT_EQ(c.ConnectThrough(settings, "127.0.0.1", 695, 5000), IOStatus::Ok) << c.LastError();
  c.WriteLine(">SOCKET::WHO");
  proxy.Join();
  EXPECT_EQ(proxy.Accepted(), 2);
  EXPECT_EQ(HeaderOf(requests[0], "Proxy-Authorization"), "");
  EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "Basic cGF0OnNlY3JldA==");
}

// What the client says when the proxy will not carry it.
TEST(ProxyExchange, RefusalsNameTheProxyAndItsAnswer) {
  struct Case {
    const char* What;
    std::string Answer;  // written after the request; the connection then closes
    std::string User;    // Basic credentials, if any
    std::string Why;
  };
  const std::vector<Case> cases = {
      {"forbidden port", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "",
       " answered 403 (Forbidden) to CONNECT files.example:6950"},
      {"credentials asked, none set",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
       "Content-Length: 0\r\n\r\n",
       "", " answered 407 (Proxy Authentication Required) to CONNECT files.example:6950: it asks for credentials "
           "(Negotiate, NTLM) and none are set"},
      {"Basic set, not asked for",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", "pat",
       ": it does not take Basic credentials"},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "", " answered CONNECT files.example:6950 with no HTTP status line"},
      {"silence, then the end", "", "", " gave no answer to CONNECT files.example:6950"},
      {"a broken head", "HTTP/1.1 200 OK\r\nVia: x", "", " broke off its answer to CONNECT files.example:6950"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TScriptedPeer proxy([&](TScriptedPeer& p, Connection& conn) {
      ReadRequest(p, conn);
      if (!c.Answer.empty()) Send(conn, c.Answer);
    });
    ProxySettings settings = *ParseProxyUrl(proxy.Address());
    settings.User = c.User;
    Connection conn;
    EXPECT_NE(conn.ConnectThrough(settings, "files.example", 6950, 3000), IOStatus::Ok);
    EXPECT_EQ(conn.LastError().rfind("proxy " + proxy.Address(), 0), 0u) << conn.LastError();
    EXPECT_NE(conn.LastError().find(c.Why), std::string::npos) << conn.LastError();
    EXPECT_FALSE(conn.Connected());
  }
  // Basic credentials the proxy refuses are not sent twice.
  int legs = 0;
  TScriptedPeer refusing(
      [&](TScriptedPeer& p, Connection& conn, int) {
        ReadRequest(p, conn);
        ++legs;
        Send(conn, "HTTP/1.0 407 No\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
      },
      2);
  Connection conn;
  EXPECT_NE(conn.ConnectThrough(*ParseProxyUrl("http://pat:wrong@" + refusing.Address()), "h", 1, 3000),
            IOStatus::Ok);
  EXPECT_NE(conn.LastError().find(": it refused the Basic credentials of pat"), std::string::npos) << conn.LastError();
  refusing.Join();
  EXPECT_EQ(legs, 2);
  // A proxy that is not there.
  const std::uint16_t closed = [] {
    TScriptedPeer gone([](Connection&) {});
    return gone.Port();
  }();
  EXPECT_NE(conn.ConnectThrough(*ParseProxyUrl("127.0.0.1:" + std::to_string(closed)), "h", 1, 3000), IOStatus::Ok);
  EXPECT_EQ(conn.LastError().rfind("cannot reach the proxy 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u)
      << conn.LastError();
}

// A 407 as proxies send it, each on a kept-alive connection: its body
// read past (counted or chunked), its challenges in several headers or in
// one; then Basic credentials and the tunnel, on the same connection.
TEST(ProxyExchange, A407AsProxiesSendItIsAnsweredOnTheSameConnection) {
  struct Case {
    const char* What;
    std::string Answer;
  };
  const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  const std::vector<Case> cases = {
      {"a counted body", head + "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 7\r\n\r\n<html/>"},
      {"a chunked body", head + "Proxy-Authenticate: Basic realm=\"corp\"\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "7\r\n<html/>\r\na;ext=1\r\n<p>407</p>\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"chunked after another coding",
       head + "Proxy-Authenticate: Basic\r\nTransfer-Encoding: identity, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"challenges in one header", head + "Proxy-Authenticate: Negotiate, NTLM, Basic realm=\"corp\"\r\n"
                                          "Content-Length: 0\r\n\r\n"},
      {"challenges in one header, Basic first", head + "Proxy-Authenticate: Basic realm=\"a, b\", Negotiate\r\n"
                                                       "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::vector<std::string>> requests;
    std::string tunnelled;
    TScriptedPeer proxy([&](TScriptedPeer& p, Connection& conn) {
      requests.push_back(ReadRequest(p, conn));
      Send(conn, c.Answer);
      requests.push_back(ReadRequest(p, conn));
      Send(conn, "HTTP/1.1 200 Connection established\r\n\r\n");
      tunnelled = p.Read(conn);
    });
    Connection conn;
    const IOStatus through =
        conn.ConnectThrough(*ParseProxyUrl("http://pat:secret@" + proxy.Address()), "files.example", 6950, 5000);
    EXPECT_EQ(through, IOStatus::Ok) << conn.LastError();
    if (through != IOStatus::Ok) continue;
    ASSERT_EQ(conn.WriteLine(">SOCKET::WHO"), IOStatus::Ok);
    proxy.Join();
    EXPECT_EQ(proxy.Accepted(), 1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "Basic cGF0OnNlY3JldA==");
    EXPECT_EQ(tunnelled, ">SOCKET::WHO");
  }
}

// A host that would break the request line (a line break would add
// headers of its own making) is refused before anything is sent: the
// proxy sees no connection.
TEST(ProxyExchange, AHostThatWouldBreakTheRequestIsNeverSent) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"files.example\r\nX-Injected: 1", "files.example\\r\\nX-Injected: 1"},
      {"files.example\nHost: evil", "files.example\\nHost: evil"},
      {"files.example 6950 HTTP/1.0", "files.example 6950 HTTP/1.0"},
      {"files\texample", "files\\texample"},
      {std::string("files\0example", 13), "files\\x00example"},
      {"", ""},
  };
  std::atomic<int> requests{0};
  TScriptedPeer proxy(
      [&](TScriptedPeer& p, Connection& c, int) {
        if (!ReadRequest(p, c).empty()) ++requests;
      },
      1);
  for (const auto& [host, shown] : hosts) {
    SCOPED_TRACE(shown);
    Connection conn;
    EXPECT_EQ(conn.ConnectThrough(*ParseProxyUrl(proxy.Address()), host, 6950, 3000), IOStatus::Invalid);
    EXPECT_EQ(conn.LastError().rfind("no CONNECT sent to the proxy " + proxy.Address() + ": ", 0), 0u)
        << conn.LastError();
    if (!host.empty()) {
      EXPECT_NE(conn.LastError().find("the host \"" + shown + "\" holds a line break, a blank or a control character"),
                std::string::npos)
          << conn.LastError();
    }
    EXPECT_EQ(conn.LastError().find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(conn.Connected());
  }
  EXPECT_EQ(proxy.Accepted(), 0);
  EXPECT_EQ(requests, 0);
}

// A proxy that answers as no proxy should: a header line now and then, a
// flood of headers or challenges. The whole exchange has one deadline,
// the answer's lines and challenges a bound, and each failure names the
// proxy. The authenticator never sees a flood.
TEST(ProxyExchange, AHostileAnswerIsBoundedInTimeAndSize) {
  constexpr int kPaced = 60;  // header lines the slow proxy has to give
  struct Case {
    const char* What;
    std::function<void(Connection&)> Answer;  // written after the request
    std::string Why;
  };
  std::atomic<int> pacedSent{0};
  const std::vector<Case> cases = {
      {"a header line now and then",
       [&](Connection& c) {
         Send(c, "HTTP/1.1 407 Proxy Authentication Required\r\n");
         // One line every 100 ms while the client stays; a client that
         // hangs up ends it.
         c.SetReadTimeout(100);
         for (int i = 0; i < kPaced; ++i) {
           std::string unused;
           if (c.ReadLine(unused) != IOStatus::Timeout) break;
           if (c.WriteLine("X-Slow: " + std::to_string(i)) != IOStatus::Ok) break;
           ++pacedSent;
         }
       },
       " did not finish its answer to CONNECT files.example:6950 within 1000 ms"},
      {"a status line never ended",
       [](Connection& c) {
         Send(c, "HTTP/1.1 407 ");
         c.SetReadTimeout(3000);
         std::string unused;
         c.ReadLine(unused);  // until the client hangs up
       },
       " did not finish its answer to CONNECT files.example:6950 within 1000 ms"},
      {"a flood of header lines",
       [](Connection& c) {
         Send(c, "HTTP/1.1 407 Proxy Authentication Required\r\n");
         for (int i = 0; i < 100000; ++i)
           if (c.WriteLine("X-Flood: " + std::to_string(i)) != IOStatus::Ok) break;
       },
       " sent more than 100 header lines in its answer to CONNECT files.example:6950"},
      {"a flood of challenges",
       [](Connection& c) {
         std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
         for (int i = 0; i < 40; ++i) answer += "Proxy-Authenticate: Test realm=\"" + std::to_string(i) + "\"\r\n";
         Send(c, answer + "Content-Length: 0\r\n\r\n");
       },
       " offered more than 16 challenges in its answer to CONNECT files.example:6950"},
      {"a flood of challenges in one line",
       [](Connection& c) {
         std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Test";
         for (int i = 0; i < 40; ++i) answer += ", Test" + std::to_string(i);
         Send(c, answer + "\r\nContent-Length: 0\r\n\r\n");
       },
       " offered more than 16 challenges in its answer to CONNECT files.example:6950"},
      {"a header line beyond the line limit",
       [](Connection& c) {
         Send(c, "HTTP/1.1 407 Proxy Authentication Required\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n");
       },
       " sent a line of more than 16384 bytes in its answer to CONNECT files.example:6950"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TScriptedPeer proxy([&](TScriptedPeer& p, Connection& conn) {
      ReadRequest(p, conn);
      c.Answer(conn);
    });
    std::vector<std::vector<std::string>> seen;
    ProxySettings settings = *ParseProxyUrl(proxy.Address());
    settings.Authenticator = [&] { return std::make_unique<TLegs>(std::vector<std::string>{"Test one"}, &seen); };
    Connection conn;
    EXPECT_NE(conn.ConnectThrough(settings, "files.example", 6950, 1000), IOStatus::Ok);
    EXPECT_EQ(conn.LastError().rfind("proxy " + proxy.Address(), 0), 0u) << conn.LastError();
    EXPECT_NE(conn.LastError().find(c.Why), std::string::npos) << conn.LastError();
    EXPECT_FALSE(conn.Connected());
    EXPECT_TRUE(seen.empty());
    proxy.Join();
  }
  EXPECT_LT(pacedSent, kPaced) << "the client hung up before the slow proxy ran out of lines";
}

}  // namespace
}  // namespace vexl
