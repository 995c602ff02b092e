// vexl through a real HTTP proxy on loopback (tinyproxy, tests/support/
// http_proxy.h) to the real vexl-server: downloads and uploads through the
// tunnel with and without Basic credentials, inside TLS too; refusals that
// name the proxy and its answer; the proxy the environment names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_proxy.h"
#include "scripted_peer.h"
#include "server_process.h"
#include "test_ca.h"
#include "testutil.h"

namespace vexl {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::TTinyproxy;
using test::WriteFile;

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root + "/docs");
    data = test::Pattern(1500000, 6);
    WriteFile(root + "/docs/data.bin", data);
    test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
    ca.WriteCertificate(dir.Path("ca.pem"));
    ca.Issue({"localhost", "127.0.0.1"}, dir.Path("server.pem"), dir.Path("server.key"));
    server = std::make_unique<TServerProcess>(
        root, std::vector<std::string>{"--anonymous", "--accounts", accounts, "--tls-cert", dir.Path("server.pem"),
                                       "--tls-key", dir.Path("server.key"), "--tls-listen", "127.0.0.1:0"});
    ASSERT_TRUE(server->Started());
    plain = "127.0.0.1:" + std::to_string(server->Port());
    secure = "vexls://localhost:" + std::to_string(server->TlsPort());
  }

  // vexl ARGS... in the folder work, with only the environment given (and
  // none of the caller's proxy variables).
  TRunResult Vexl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "http_proxy", "-u", "https_proxy", "-u", "all_proxy",
                                     "-u", "no_proxy", "-u", "HTTPS_PROXY", "-u", "ALL_PROXY", "-u", "NO_PROXY"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.Path(), test::ClientBinary()});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  TempDir dir, work;
  std::string root = dir.Path("root"), accounts = dir.Path("accounts"), data, plain, secure;
  test::TTestCa ca{"Proxy Test Authority"};
  std::unique_ptr<TServerProcess> server;
};

// get and put through the tunnel: plain and inside TLS, with no
// credentials, with Basic ones in the URL, and with Basic ones from
// VEXL_PROXY_USER and VEXL_PROXY_PASSWORD. The proxy's log shows each tunnel.
TEST_F(ThroughProxy, GetAndPutThroughTheTunnel) {
  struct Case {
    const char* What;
    std::string User, Password;    // asked for by the proxy
    std::string UrlCredentials;    // "pat:secret@" or empty
    std::vector<std::string> Env;  // more of the environment
  };
  const std::vector<Case> cases = {
      {"no credentials", "", "", "", {}},
      {"Basic in the URL", "pat", "s3cret", "pat:s3cret@", {}},
      {"Basic from the environment", "pat", "s3cret", "", {"VEXL_PROXY_USER=pat", "VEXL_PROXY_PASSWORD=s3cret"}},
  };
  const std::string upload = test::Pattern(700000, 8);
  WriteFile(work.Path("up.bin"), upload);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TTinyproxy proxy({{}, c.User, c.Password});
    ASSERT_TRUE(proxy.Started());
    const std::string url = "http://" + c.UrlCredentials + "127.0.0.1:" + std::to_string(proxy.Port());
    std::vector<std::string> maker = c.Env;
    maker.push_back("VEXL_PASSWORD=ada pass");
    const std::string name = "up" + std::to_string(++round) + ".bin";

    TRunResult r = Vexl({"--server", plain, "--proxy", url, "get", "docs\\data.bin", "got.bin"}, c.Env);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(ReadFile(work.Path("got.bin")) == data);
    r = Vexl({"--server", plain, "--proxy", url, "--password-outside-tls", "--user", "ada", "put", "up.bin",
              "docs\\" + name},
             maker);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(ReadFile(root + "/docs/" + name) == upload);
    r = Vexl({"--server", secure, "--ca", dir.Path("ca.pem"), "--proxy", url, "get", "docs\\" + name, "back.bin"},
             c.Env);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(ReadFile(work.Path("back.bin")) == upload);

    // Credentials go out only once the proxy asks: two requests a tunnel.
    const std::size_t legs = c.User.empty() ? 1 : 2;
    const std::string log = proxy.Log();
    EXPECT_EQ(test::CountOf(log, ": CONNECT " + plain + " HTTP/1.1"), 2 * legs) << log;
    EXPECT_EQ(test::CountOf(log, ": CONNECT localhost:" + std::to_string(server->TlsPort()) + " HTTP/1.1"), legs) << log;
  }
}

// The proxy will not carry the session: each refusal names the proxy and
// what it answered, and nothing is written.
TEST_F(ThroughProxy, RefusalsNameTheProxyAndItsAnswer) {
  TTinyproxy onlyWeb({{443}, "", ""});
  TTinyproxy asking({{}, "pat", "s3cret"});
  TTinyproxy stopped({{}, "", ""});
  ASSERT_TRUE(onlyWeb.Started() && asking.Started() && stopped.Started());
  const std::string stoppedAt = "127.0.0.1:" + std::to_string(stopped.Port());
  stopped.Stop();
  const auto at = [](const TTinyproxy& p) { return "127.0.0.1:" + std::to_string(p.Port()); };
  struct Case {
    const char* What;
    std::string Url;
    std::string Why;
  };
  const std::vector<Case> cases = {
      {"a port the proxy does not open", "http://" + at(onlyWeb),
       "proxy " + at(onlyWeb) + " answered 403 (Access violation) to CONNECT " + plain},
      {"credentials asked, none set", "http://" + at(asking),
       "proxy " + at(asking) + " answered 407 (Proxy Authentication Required) to CONNECT " + plain +
           ": it asks for credentials (Basic) and none are set"},
      {"wrong credentials", "http://pat:wrong@" + at(asking),
       "proxy " + at(asking) + " answered 401 (Unauthorized) to CONNECT " + plain},
      {"no proxy there", "http://" + stoppedAt, "cannot reach the proxy " + stoppedAt + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const TRunResult r = Vexl({"--server", plain, "--proxy", c.Url, "get", "docs\\data.bin", "got.bin"});
    EXPECT_EQ(r.Status, 12) << r.Err;
    EXPECT_NE(r.Err.find(c.Why), std::string::npos) << r.Err;
    EXPECT_FALSE(std::filesystem::exists(work.Path("got.bin")));
  }
  EXPECT_EQ(Vexl({"--proxy", "socks5://127.0.0.1:1080", "ls"}).Status, 2);
}

// The environment, as curl reads it: all_proxy for a plain connection,
// https_proxy inside TLS, no_proxy for the hosts reached directly, and
// --proxy "" for none at all. Without any, the connection is direct.
TEST_F(ThroughProxy, TheEnvironmentNamesTheProxyAsForCurl) {
  TTinyproxy proxy({{}, "", ""});
  ASSERT_TRUE(proxy.Started());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string tlsTarget = "CONNECT localhost:" + std::to_string(server->TlsPort());
  struct Case {
    const char* What;
    std::vector<std::string> Env, Args;
    std::string Tunnel;  // the CONNECT line the proxy logs; empty: none
  };
  const std::string ca = dir.Path("ca.pem");
  const std::vector<Case> cases = {
      {"all_proxy, plain", {"all_proxy=" + url}, {"--server", plain}, "CONNECT " + plain},
      {"https_proxy is for TLS only", {"https_proxy=" + url}, {"--server", plain}, ""},
      {"https_proxy inside TLS", {"https_proxy=" + url}, {"--server", secure, "--ca", ca}, tlsTarget},
      {"ALL_PROXY inside TLS", {"ALL_PROXY=" + url}, {"--server", secure, "--ca", ca}, tlsTarget},
      {"no_proxy names the host", {"all_proxy=" + url, "no_proxy=example.com,127.0.0.1"}, {"--server", plain}, ""},
      {"--proxy \"\" goes direct", {"all_proxy=" + url}, {"--server", plain, "--proxy", ""}, ""},
      {"nothing set", {}, {"--server", plain}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::size_t before = test::CountOf(proxy.Log(), ": CONNECT ");
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"cat", "docs\\data.bin"});
    const TRunResult r = Vexl(args, c.Env);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out == data);
    const std::string log = proxy.Log();
    EXPECT_EQ(test::CountOf(log, ": CONNECT "), before + (c.Tunnel.empty() ? 0 : 1)) << log;
    if (!c.Tunnel.empty()) {
      EXPECT_NE(log.find(c.Tunnel), std::string::npos) << log;
    }
  }
}

// A proxy that gives its answer a header line now and then holds vexl no
// longer than its time-out, and the message names the proxy; a proxy URL
// that is refused is never repeated with its password.
TEST_F(ThroughProxy, AProxyIsHeldToTheTimeOutAndItsPasswordToItself) {
  constexpr int kLines = 100;  // what the slow proxy has to give, one every 100 ms
  int sent = 0;
  test::TScriptedPeer slow([&](test::TScriptedPeer& p, Connection& c) {
    for (std::string line = p.Read(c); !line.empty(); line = p.Read(c)) {
    }
    c.WriteLine("HTTP/1.1 407 Proxy Authentication Required");
    c.SetReadTimeout(100);
    for (; sent < kLines; ++sent) {
      std::string unused;
      if (c.ReadLine(unused) != IOStatus::Timeout) break;  // vexl hung up
      if (c.WriteLine("Proxy-Authenticate: Basic realm=\"" + std::to_string(sent) + "\"") != IOStatus::Ok) break;
    }
  });
  const std::string at = "127.0.0.1:" + std::to_string(slow.Port());
  TRunResult r = Vexl({"--server", plain, "--proxy", "http://" + at, "--timeout", "1500", "ls"});
  EXPECT_EQ(r.Status, 12) << r.Err;
  EXPECT_NE(r.Err.find("proxy " + at + " did not finish its answer to CONNECT " + plain + " within 1500 ms"),
            std::string::npos)
      << r.Err;
  slow.Join();
  EXPECT_LT(sent, kLines) << "vexl hung up before the proxy ran out of lines";

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--proxy", "http://pat:s3cret@127.0.0.1:99999", "ls"},
           {"--proxy", "socks5://pat:s3cret@127.0.0.1:1080", "ls"}}) {
    SCOPED_TRACE(args[1]);
    r = Vexl(args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find("pat:***@127.0.0.1:"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << r.Err;
  }
  r = Vexl({"--server", plain, "ls"}, {"all_proxy=http://pat:s3cret@127.0.0.1:0"});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace vexl
