// vexl and vexl-server inside TLS as makers and installers use them: the
// real binaries on loopback, with certificates of a test authority made
// by the test.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "server_process.h"
#include "test_ca.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/connection_asio.h"

namespace vexl {
namespace {

using test::AddAccount;
using test::ReadFile;
using test::RunProgram;
using test::TDirection;
using test::TempDir;
using test::TFaultProxy;
using test::TRunResult;
using test::TServerProcess;
using test::WriteFile;

constexpr std::size_t kMiB = 1048576;

// Waits until the server's log holds the text, at most 20 s.
bool LogShows(const TServerProcess& server, const std::string& text) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root + "/docs");
    WriteFile(root + "/hello.txt", "hello inside\n");
    data = test::Pattern(3 * kMiB + 11, 3);
    WriteFile(root + "/docs/data.bin", data);
    AddAccount(accounts, "bob", "ADMIN", "b0b pass");
    const TRunResult setup =
        RunProgram({test::ServerBinary(), "passwd", "--accounts", accounts, "--no-password", "setup", "ANONYMOUS"});
    ASSERT_EQ(setup.Status, 0) << setup.Err;
    ca.WriteCertificate(caFile);
    pin = ca.Issue({"localhost", "127.0.0.1"}, dir.Path("server.pem"), dir.Path("server.key"));
  }

  // The server with the certificate files given, its TLS address beside
  // the plain one, and the extra options (by default its anonymous door
  // open).
  std::unique_ptr<TServerProcess> Serve(const std::string& cert, const std::string& key,
                                        std::vector<std::string> extra = {"--anonymous"}) {
    std::vector<std::string> args = {"--accounts", accounts, "--tls-cert", cert, "--tls-key", key,
                                     "--tls-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<TServerProcess>(root, args);
  }
  std::unique_ptr<TServerProcess> Serve(std::vector<std::string> extra = {"--anonymous"}) {
    return Serve(dir.Path("server.pem"), dir.Path("server.key"), std::move(extra));
  }

  // vexl --server SERVER ARGS..., in the folder work.
  TRunResult Vexl(const std::string& server, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.Path(), test::ClientBinary(),
                                     "--server", server};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "", env);
  }

  TempDir dir, work;
  std::string root = dir.Path("root"), accounts = dir.Path("accounts"), caFile = dir.Path("ca.pem"), data, pin;
  test::TTestCa ca{"Test Authority"};
};

// Listings, downloads and uploads (plain and compressed) inside TLS, the
// server checked by the authority's file, by the key's pin, or (said so)
// not at all.
TEST_F(Tls, MakersAndInstallersWorkInsideTls) {
  const auto server = Serve();
  ASSERT_TRUE(server->Started());
  const std::string address = "vexls://localhost:" + std::to_string(server->TlsPort());
  const std::vector<std::string> bob = {"VEXL_PASSWORD=b0b pass"};

  TRunResult r = Vexl(address, {"--ca", caFile, "ls"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("hello.txt|13,"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "");

  r = Vexl(address, {"--ca", caFile, "get", "docs\\data.bin", "got.bin"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(work.Path("got.bin")) == data);

  const std::string upload = test::Pattern(2 * kMiB + 5, 9);
  WriteFile(work.Path("up.bin"), upload);
  r = Vexl(address, {"--ca", caFile, "--user", "bob", "put", "up.bin", "docs\\up.bin"}, bob);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(root + "/docs/up.bin") == upload);
  r = Vexl(address, {"--ca", caFile, "--user", "bob", "put", "up.bin", "docs\\packed.bin", "--level", "6"}, bob);
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Vexl(address, {"--ca", caFile, "get", "docs\\packed.bin", "packed.bin"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(work.Path("packed.bin")) == upload);

  // The pin the server logs is the one the authority's certificate has.
  EXPECT_NE(server->Log().find("key " + pin), std::string::npos) << server->Log();
  r = Vexl(address, {"--pin", pin, "cat", "hello.txt"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");
  r = Vexl("127.0.0.1:" + std::to_string(server->TlsPort()), {"--tls", "--ca", caFile, "cat", "hello.txt"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Vexl(address, {"--insecure", "cat", "hello.txt"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");
  EXPECT_NE(r.Err.find("--insecure: the server's certificate is not checked"), std::string::npos) << r.Err;
  // The server names the protocol of each session.
  EXPECT_NE(server->Log().find(": TLSv1.3 "), std::string::npos) << server->Log();
}

// Each check that fails refuses the server with its own reason: nothing is
// logged in, nothing is written.
TEST_F(Tls, AServerThatFailsItsCheckIsRefusedWithTheReason) {
  test::TTestCa other("Other Authority");
  const std::string otherPin =
      other.Issue({"localhost", "127.0.0.1"}, dir.Path("other.pem"), dir.Path("other.key"));
  ca.Issue({"files.example"}, dir.Path("named.pem"), dir.Path("named.key"));
  ca.Issue({"localhost", "127.0.0.1"}, dir.Path("expired.pem"), dir.Path("expired.key"), -30, -2);
  ca.Issue({"localhost", "127.0.0.1"}, dir.Path("early.pem"), dir.Path("early.key"), 2, 30);
  struct Case {
    const char* What;
    std::string Cert;  // the server's certificate and key files, without ".pem"/".key"
    std::vector<std::string> Args;
    std::vector<std::string> Reasons;
  };
  const std::vector<Case> cases = {
      {"another host name", "named", {"--ca", caFile},
       {"TLS with localhost", "the server's certificate is for files.example, not for localhost"}},
      {"an expired certificate", "expired", {"--ca", caFile}, {"the server's certificate expired on "}},
      {"a certificate not valid yet", "early", {"--ca", caFile}, {"the server's certificate is not valid before "}},
      {"another authority", "other", {"--ca", caFile},
       {"(issued by CN = Other Authority) is not signed by an authority trusted here (the authorities in " +
        caFile + ")"}},
      {"the system's store only", "server", {}, {"is not signed by an authority trusted here (the system's store)"}},
      {"a wrong pin", "server", {"--pin", otherPin},
       {"the server's key is " + pin + ", not the pinned " + otherPin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto server = Serve(dir.Path(c.Cert + ".pem"), dir.Path(c.Cert + ".key"));
    ASSERT_TRUE(server->Started());
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"get", "hello.txt", "got.txt"});
    const TRunResult r = Vexl("vexls://localhost:" + std::to_string(server->TlsPort()), args);
    EXPECT_EQ(r.Status, 12) << r.Err;
    for (const std::string& reason : c.Reasons) EXPECT_NE(r.Err.find(reason), std::string::npos) << r.Err;
    EXPECT_FALSE(std::filesystem::exists(work.Path("got.txt")));
    EXPECT_EQ(server->Log().find("logged in"), std::string::npos) << server->Log();
  }
  // A plain address is no TLS address: the client says what it waited for.
  const auto server = Serve();
  ASSERT_TRUE(server->Started());
  const TRunResult r =
      Vexl("vexls://localhost:" + std::to_string(server->Port()), {"--ca", caFile, "--timeout", "1000", "ls"});
  EXPECT_EQ(r.Status, 12);
  EXPECT_NE(r.Err.find("no TLS handshake within 1000 ms: is localhost:" + std::to_string(server->Port()) +
                       " a TLS address?"),
            std::string::npos)
      << r.Err;
  // Nor the other way round: the server names the client that spoke plain.
  EXPECT_EQ(Vexl("127.0.0.1:" + std::to_string(server->TlsPort()), {"ls"}).Status, 12);
  EXPECT_TRUE(LogShows(*server, "the peer does not speak TLS")) << server->Log();
  // The options that check the server are one at a time.
  EXPECT_EQ(Vexl("vexls://localhost", {"--ca", caFile, "--pin", pin, "ls"}).Status, 2);
  EXPECT_EQ(Vexl("vexls://localhost", {"--pin", "sha256:short", "ls"}).Status, 2);
}

// What crosses the wire inside TLS: no line of the protocol, no name, no
// password, no byte of a file. The same commands on the plain address,
// recorded the same way, show all of them: the recording sees them.
TEST_F(Tls, NoProtocolLineCrossesTheWireInTheClear) {
  const auto server = Serve();
  ASSERT_TRUE(server->Started());
  const std::string upload = test::Pattern(kMiB, 4);
  WriteFile(work.Path("up.bin"), upload);
  const std::string fileSample = data.substr(1000000, 64), uploadSample = upload.substr(500000, 64);
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside TLS" : "plain");
    TFaultProxy proxy(inside ? server->TlsPort() : server->Port());
    ASSERT_TRUE(proxy.Started());
    proxy.Record();
    const std::string address = (inside ? "vexls://" : "vexl://") + proxy.Address();
    const std::vector<std::string> check = inside ? std::vector<std::string>{"--ca", caFile} : std::vector<std::string>{};
    const std::vector<std::vector<std::string>> commands = {
        {"ls"}, {"get", "docs\\data.bin", "got.bin"}, {"--user", "bob", "put", "up.bin", "docs\\up.bin"}};
    for (const auto& command : commands) {
      std::vector<std::string> args = check;
      const bool maker = command.front() == "--user";
      // Outside TLS the maker's password goes out only when allowed.
      if (maker && !inside) args.push_back("--password-outside-tls");
      args.insert(args.end(), command.begin(), command.end());
      const TRunResult r = Vexl(address, args, maker ? std::vector<std::string>{"VEXL_PASSWORD=b0b pass"}
                                                     : std::vector<std::string>{});
      ASSERT_EQ(r.Status, 0) << r.Err;
    }
    ASSERT_TRUE(proxy.WaitEnded(2));
    const std::string toServer = proxy.Recorded(TDirection::ToServer), toClient = proxy.Recorded(TDirection::ToClient);
    EXPECT_GT(toClient.size(), data.size());
    EXPECT_GT(toServer.size(), upload.size());
    // Seen on the wire exactly when outside TLS.
    const auto seen = [](const std::string& wire, const std::string& what) { return test::CountOf(wire, what) > 0; };
    for (const std::string line : {">SOCKET::", ">LOGIN::bob", ">PASSWORD::", ">DOWNLOAD::", ">UPLOAD::"})
      EXPECT_EQ(seen(toServer, line), !inside) << line;
    for (const std::string line : {">SUCCESSED", ">READY", "hello.txt|", ">RECEIVE::"})
      EXPECT_EQ(seen(toClient, line), !inside) << line;
    EXPECT_EQ(seen(toClient, fileSample), !inside);
    EXPECT_EQ(seen(toServer, uploadSample), !inside);
  }
}

// With --plain-for-installers-only a maker's login on the plain address is
// refused before the password is sent; the installer's account and the
// maker inside TLS are taken.
TEST_F(Tls, ThePlainAddressTakesOnlyInstallers) {
  const auto server = Serve({"--plain-for-installers-only"});
  ASSERT_TRUE(server->Started());
  TFaultProxy plain(server->Port());
  ASSERT_TRUE(plain.Started());
  plain.Record();
  const std::vector<std::string> bob = {"VEXL_PASSWORD=b0b pass"};
  TRunResult r = Vexl(plain.Address(), {"--user", "bob", "ls"}, bob);
  EXPECT_EQ(r.Status, 11) << r.Err;
  EXPECT_NE(r.Err.find("this address takes only installers' logins; log in inside TLS at vexls://127.0.0.1:" +
                       std::to_string(server->TlsPort())),
            std::string::npos)
      << r.Err;
  // An unknown name is refused the same way (the anonymous door is shut).
  r = Vexl(plain.Address(), {"--user", "nobody", "ls"}, {"VEXL_PASSWORD=secret"});
  EXPECT_EQ(r.Status, 11) << r.Err;
  ASSERT_TRUE(plain.WaitEnded(1));
  EXPECT_NE(plain.Recorded(TDirection::ToServer).find(">LOGIN::bob"), std::string::npos);
  EXPECT_EQ(plain.Recorded(TDirection::ToServer).find(">PASSWORD::"), std::string::npos)
      << "no password went out in the clear";
  EXPECT_NE(server->Log().find("login of \"bob\" refused outside TLS"), std::string::npos) << server->Log();

  r = Vexl(plain.Address(), {"--user", "setup", "cat", "hello.txt"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");
  r = Vexl("vexls://localhost:" + std::to_string(server->TlsPort()), {"--ca", caFile, "--user", "bob", "ls", "docs"},
           bob);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("data.bin|"), std::string::npos);
  // The option wants a TLS address beside the plain one.
  EXPECT_EQ(RunProgram({test::ServerBinary(), "--root", root, "--plain-for-installers-only"}).Status, 2);
}

// SIGHUP reads the certificate and key again: sessions that began keep
// theirs and go on, new ones get the new key; files that do not read
// leave the one in use.
TEST_F(Tls, ACertificateReadAgainOnSighupDropsNoSession) {
  const std::string cert = dir.Path("live.pem"), key = dir.Path("live.key");
  std::filesystem::copy_file(dir.Path("server.pem"), cert);
  std::filesystem::copy_file(dir.Path("server.key"), key);
  const auto server = Serve(cert, key);
  ASSERT_TRUE(server->Started());
  const std::string address = "vexls://localhost:" + std::to_string(server->TlsPort());

  TVEXLClient running;
  running.SetServer("localhost:" + std::to_string(server->TlsPort()));
  running.SetUsername("setup");
  TlsClientSettings tls;
  tls.Enabled = true;
  tls.Pin = pin;
  running.SetTls(tls);
  std::vector<std::string> lines;
  ASSERT_EQ(running.ListFile("*.txt", lines), 1) << running.LastError();

  const std::string newPin = ca.Issue({"localhost", "127.0.0.1"}, cert, key);
  ASSERT_NE(newPin, pin);
  ASSERT_EQ(kill(server->Pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShows(*server, "SIGHUP: TLS certificate read again")) << server->Log();
  EXPECT_NE(server->Log().find("key " + newPin), std::string::npos);

  EXPECT_EQ(Vexl(address, {"--pin", newPin, "ls"}).Status, 0);
  TRunResult r = Vexl(address, {"--pin", pin, "ls"});
  EXPECT_EQ(r.Status, 12);
  EXPECT_NE(r.Err.find("not the pinned " + pin), std::string::npos) << r.Err;
  // The session that began before goes on, on its connection.
  EXPECT_TRUE(running.Connected());
  MemoryStream got;
  ASSERT_EQ(running.Download("docs\\data.bin", &got), tsSuccessed) << running.LastError();
  EXPECT_TRUE(got.Data() == data);
  EXPECT_EQ(test::CountOf(server->Log(), "TLSv1."), 3u) << "one connection each, the running one not made again";

  // A key file that does not read: the certificate in use stays.
  WriteFile(key, "not a key");
  ASSERT_EQ(kill(server->Pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShows(*server, "SIGHUP: keeping the TLS certificate in use: cannot read the private key file " + key))
      << server->Log();
  EXPECT_EQ(Vexl(address, {"--pin", newPin, "ls"}).Status, 0);
}

// An address the certificate check cannot be set for (IPv6 with a zone
// index) refuses the server, whatever certificate it shows: the check is
// never left out.
TEST_F(Tls, AHostThatCannotBeCheckedRefusesTheServer) {
  ca.Issue({"other.example"}, dir.Path("other.pem"), dir.Path("other.key"));
  TServerProcess server(root, {"--anonymous", "--tls-cert", dir.Path("other.pem"), "--tls-key", dir.Path("other.key"),
                               "--tls-listen", "[::1]:0"});
  ASSERT_TRUE(server.Started());
  const std::string port = std::to_string(server.TlsPort());
  struct Case {
    std::string Host, Reason;
  };
  const std::vector<Case> cases = {
      {"[::1%lo]", "the server's certificate cannot be checked: the address ::1%lo has a zone index"},
      {"[::1%]", "the server's certificate cannot be checked: the address ::1% has a zone index"},
      {"[::1%1]", "the server's certificate cannot be checked: the address ::1%1 has a zone index"},
      {"[::1]", "the server's certificate is for other.example, not for ::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    const TRunResult r = Vexl("vexls://" + c.Host + ":" + port, {"--ca", caFile, "cat", "hello.txt"});
    EXPECT_EQ(r.Status, 12) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
  }
  EXPECT_EQ(server.Log().find("logged in"), std::string::npos) << server.Log();
}

// The host names a certificate is for, as the library's client checks
// them against the real server (the name to check given apart from the
// address connected to): "*" only as a whole leftmost label, the common
// name only without DNS names.
TEST_F(Tls, TheNameCheckTakesWholeLabelWildcardsAndTheCommonNameOnlyWithoutDnsNames) {
  using Request = test::TTestCa::TRequest;
  const auto cert = [](std::string cn, std::vector<std::string> alt) {
    Request s;
    s.CommonName = std::move(cn);
    s.AltNames = std::move(alt);
    return s;
  };
  struct Case {
    const char* What;
    Request Cert;
    std::string Name;
    bool Accepted;
  };
  const std::vector<Case> cases = {
      {"a whole leftmost label", cert("server", {"DNS:*.example.com"}), "files.example.com", true},
      {"in any letter case", cert("server", {"DNS:*.Example.COM"}), "FILES.example.com", true},
      {"a partial wildcard", cert("server", {"DNS:f*.example.com"}), "files.example.com", false},
      {"a wildcard after the label", cert("server", {"DNS:*s.example.com"}), "files.example.com", false},
      {"a wildcard inside", cert("server", {"DNS:fi*es.example.com"}), "files.example.com", false},
      {"a wildcard for two labels", cert("server", {"DNS:*.example.com"}), "a.files.example.com", false},
      {"a wildcard for no label", cert("server", {"DNS:*.example.com"}), "example.com", false},
      {"a wildcard over a top-level domain", cert("server", {"DNS:*.com"}), "example.com", false},
      {"a wildcard not leftmost", cert("server", {"DNS:files.*.com"}), "files.example.com", false},
      {"the common name beside DNS names", cert("files.example.com", {"DNS:other.example"}), "files.example.com",
       false},
      {"the common name without alternative names", cert("files.example.com", {}), "files.example.com", true},
      {"the common name beside IP names only", cert("files.example.com", {"IP:127.0.0.1"}), "files.example.com",
       true},
      {"an IP name is no DNS name", cert("127.0.0.1", {"DNS:other.example"}), "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ca.IssueWith(c.Cert, dir.Path("case.pem"), dir.Path("case.key"));
    const auto server = Serve(dir.Path("case.pem"), dir.Path("case.key"));
    ASSERT_TRUE(server->Started());
    TVEXLClient client;
    client.SetServer("127.0.0.1:" + std::to_string(server->TlsPort()));
    client.SetUsername("setup");
    TlsClientSettings tls;
    tls.Enabled = true;
    tls.CaFile = caFile;
    tls.ServerName = c.Name;
    client.SetTls(tls);
    MemoryStream got;
    const TQXTransferState state = client.Download("hello.txt", &got);
    if (c.Accepted) {
      EXPECT_EQ(state, tsSuccessed) << client.LastError();
      EXPECT_EQ(got.Data(), "hello inside\n");
    } else {
      EXPECT_EQ(state, tsConnect);
      EXPECT_NE(client.LastError().find("failed: the server's certificate is for "), std::string::npos)
          << client.LastError();
      EXPECT_NE(client.LastError().find(", not for " + c.Name), std::string::npos) << client.LastError();
      EXPECT_EQ(server->Log().find("logged in"), std::string::npos) << server->Log();
    }
  }
}

// TLS 1.2 as the server offers it, asked by OpenSSL's own client: only
// forward-secret suites with authenticated encryption, and among those the
// server's choice, not the client's order.
TEST_F(Tls, TheServerOffersOnlyForwardSecretAeadSuitesInItsOwnOrder) {
  const auto server = Serve();
  ASSERT_TRUE(server->Started());
  struct Case {
    const char* Offered;
    const char* Chosen;  // empty: no session
  };
  const std::vector<Case> cases = {
      {"ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-ECDSA-AES256-SHA384", ""},
      {"AES128-GCM-SHA256", ""},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offered);
    const TRunResult r =
        RunProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server->TlsPort()),
                    "-tls1_2", "-cipher", c.Offered, "-brief"});
    const std::string all = r.Out + r.Err;
    if (std::string(c.Chosen).empty()) {
      EXPECT_EQ(all.find("CONNECTION ESTABLISHED"), std::string::npos) << all;
      EXPECT_NE(r.Status, 0) << all;
    } else {
      EXPECT_NE(all.find("Ciphersuite: " + std::string(c.Chosen) + "\n"), std::string::npos) << all;
    }
  }
}

// Clients of the TLS address that say nothing take no session of the
// plain address: with four sessions at most, four silent connections on
// the TLS address leave both addresses open.
TEST_F(Tls, SilentTlsClientsTakeNoSession) {
  const auto server = Serve({"--anonymous", "--max-sessions", "4"});
  ASSERT_TRUE(server->Started());
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back(context);
    silent.back().connect({asio::ip::make_address("127.0.0.1"), server->TlsPort()});
  }
  TRunResult r = Vexl("127.0.0.1:" + std::to_string(server->Port()), {"cat", "hello.txt"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");
  r = Vexl("vexls://localhost:" + std::to_string(server->TlsPort()), {"--ca", caFile, "cat", "hello.txt"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");
  EXPECT_EQ(server->Log().find("refused"), std::string::npos) << server->Log();
}

// The handshakes have a bound and a deadline of their own: a client
// beyond the bound waits until a handshake ends, the silent ones end at
// their deadline, and the log says both. A handshake that ends at the
// session limit is answered inside TLS with the plain address's refusal.
TEST_F(Tls, HandshakesHaveTheirOwnBoundAndDeadline) {
  const auto server =
      Serve({"--anonymous", "--max-sessions", "2", "--max-tls-handshakes", "2", "--tls-handshake-timeout", "2"});
  ASSERT_TRUE(server->Started());
  const std::string tlsHost = "localhost:" + std::to_string(server->TlsPort());
  const auto inside = [&](TVEXLClient& client) {
    client.SetServer(tlsHost);
    client.SetUsername("setup");
    TlsClientSettings tls;
    tls.Enabled = true;
    tls.CaFile = caFile;
    client.SetTls(tls);
    client.SetConnectTimeout(15000);
    return client.Connect() && client.Station() >= sttAnonymous;
  };
  {
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 2; ++i) {
      silent.emplace_back(context);
      silent.back().connect({asio::ip::make_address("127.0.0.1"), server->TlsPort()});
    }
    EXPECT_TRUE(LogShows(*server, "2 TLS handshakes under way, as many as may run at once: further clients of the "
                                  "TLS address wait until one ends"))
        << server->Log();
    // A third client waits for a handshake to end: the silent ones end at
    // their deadline.
    TVEXLClient third;
    EXPECT_TRUE(inside(third)) << third.LastError();
    EXPECT_NE(server->Log().find("failed: no TLS handshake within 2000 ms: does the client speak TLS?"),
              std::string::npos)
        << server->Log();
  }
  // Two sessions, once the third client's has ended on the server.
  TVEXLClient first, second, beyond;
  ASSERT_TRUE(inside(first)) << first.LastError();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!inside(second) && std::chrono::steady_clock::now() < giveUp) second.Disconnect();
  ASSERT_TRUE(second.Connected()) << second.LastError();
  // Both sessions run: a handshake that ends now is refused inside TLS
  // with the plain address's answer.
  EXPECT_FALSE(inside(beyond));
  EXPECT_NE(beyond.LastError().find("refused the session: the server serves at most 2 sessions at once; try again "
                                    "later"),
            std::string::npos)
      << beyond.LastError();
  EXPECT_TRUE(LogShows(*server, ": refused after its TLS handshake, 2 sessions already running")) << server->Log();
}

// A renewed key with a passphrase is refused when SIGHUP reads it: nobody
// is asked for the passphrase (not even on the terminal the server was
// started from), the log says why, and the certificate in use stays. At
// start such a key is refused the same way.
TEST_F(Tls, ARenewedKeyWithAPassphraseIsRefusedWithoutAPrompt) {
  const std::string cert = dir.Path("live.pem"), key = dir.Path("live.key");
  std::filesystem::copy_file(dir.Path("server.pem"), cert);
  std::filesystem::copy_file(dir.Path("server.key"), key);
  TServerProcess server(root,
                        {"--anonymous", "--tls-cert", cert, "--tls-key", key, "--tls-listen", "127.0.0.1:0"},
                        true);
  ASSERT_TRUE(server.Started());
  test::TTestCa::TRequest renewed;
  renewed.CommonName = "localhost";
  renewed.AltNames = {"DNS:localhost", "IP:127.0.0.1"};
  renewed.Passphrase = "renewal secret";
  ca.IssueWith(renewed, cert, key);
  ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShows(server, "SIGHUP: keeping the TLS certificate in use: cannot read the private key file " + key +
                                   ": it is protected by a passphrase, which the server never asks for"))
      << server.Log() << "\nterminal: " << server.Terminal();
  EXPECT_EQ(server.Terminal(), "") << "nothing was asked on the terminal";
  const TRunResult r =
      Vexl("vexls://localhost:" + std::to_string(server.TlsPort()), {"--pin", pin, "cat", "hello.txt"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello inside\n");

  const TRunResult start = RunProgram({test::ServerBinary(), "--root", root, "--listen", "127.0.0.1:0", "--tls-cert",
                                       cert, "--tls-key", key});
  EXPECT_EQ(start.Status, 1);
  EXPECT_NE(start.Err.find("cannot read the private key file " + key + ": it is protected by a passphrase"),
            std::string::npos)
      << start.Err;
}

// A password goes out only inside TLS, unless the maker allows it outside:
// with the anonymous door open, the server asks for the password of any
// name (the default "anonymous", a typing error, the maker's own), and
// outside TLS the client keeps it back and says why. What crossed the
// plain address is recorded.
TEST_F(Tls, APasswordCrossesAPlainConnectionOnlyWhenTheMakerAllowsIt) {
  const auto server = Serve();
  ASSERT_TRUE(server->Started());
  const std::vector<std::string> secret = {"VEXL_PASSWORD=b0b pass"};
  std::filesystem::create_directories(work.Path("product"));
  WriteFile(work.Path("product/app.txt"), "app");
  struct Case {
    const char* What;
    std::vector<std::string> Args, Env;
    int Status;
    bool PasswordSent;   // a >PASSWORD line crossed the plain address
    std::string Reason;  // on standard error
  };
  const std::vector<Case> cases = {
      {"the default name with VEXL_PASSWORD set", {"ls"}, secret, 11, false,
       "the password of \"anonymous\" was not sent to 127.0.0.1:"},
      {"a name typed wrong", {"--user", "bbo", "ls"}, secret, 11, false,
       "the password of \"bbo\" was not sent to 127.0.0.1:"},
      {"the maker's own name", {"--user", "bob", "ls"}, secret, 11, false,
       "the password of \"bob\" was not sent to 127.0.0.1:"},
      {"an administrator's command", {"--user", "bob", "users"}, secret, 11, false,
       "the password of \"bob\" was not sent to 127.0.0.1:"},
      {"publish", {"--user", "bob", "publish", "product", "--catalogue", "c.xml", "--product", "P", "--version", "1.0.0"},
       secret, 11, false, "the password of \"bob\" was not sent to 127.0.0.1:"},
      {"no password: the anonymous login", {"ls"}, {}, 0, true, ""},
      {"allowed on purpose", {"--password-outside-tls", "--user", "bob", "ls"}, secret, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFaultProxy plain(server->Port());
    ASSERT_TRUE(plain.Started());
    plain.Record();
    const TRunResult r = Vexl(plain.Address(), c.Args, c.Env);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    ASSERT_TRUE(plain.WaitEnded(0));
    EXPECT_EQ(plain.Recorded(TDirection::ToServer).find(">PASSWORD::") != std::string::npos, c.PasswordSent);
    if (c.Reason.empty()) continue;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("log in inside TLS (vexls://127.0.0.1, the server's TLS address)"), std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("give --password-outside-tls to send it outside TLS all the same"), std::string::npos)
        << r.Err;
  }
  // Inside TLS the same password goes out as it always did.
  const TRunResult r = Vexl("vexls://localhost:" + std::to_string(server->TlsPort()),
                            {"--ca", caFile, "--user", "bob", "users"}, secret);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("bob|ADMIN"), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace vexl
