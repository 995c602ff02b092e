// The server's HTTP address as its users meet it, every part the real
// program on loopback: vexl-server --http, installs by the engine over the
// client library (tests/support/native_installer.h), a real Prometheus
// scraping it, promtool checking its text, headless Chromium reading the
// status page, and clients that abuse the HTTP address while protocol
// downloads run.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "http_client.h"
#include "native_installer.h"
#include "prometheus.h"
#include "replica_set.h"
#include "server_process.h"
#include "test_ca.h"
#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/client.h"
#include "vexl/text.h"
#include "vexl/tls.h"
#include "vexl/stream.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::HttpExchange;
using test::HttpGet;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::WaitUntil;
using test::WriteFile;

#define DONE(r) ASSERT_EQ((r).Status, 0) << (r).Err << (r).Out

std::string DayOf(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &lt);
  return text;
}

// The bytes the event log of a day says downloads sent.
std::uint64_t LoggedBytes(const std::string& log) {
  std::uint64_t sum = 0;
  static const std::regex kDownload(R"(\|download [^|]*: ts[A-Za-z]+, ([0-9]+) bytes)");
  for (std::sregex_iterator it(log.begin(), log.end(), kDownload), end; it != end; ++it)
    sum += std::stoull((*it)[1].str());
  return sum;
}

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
    fs::create_directories(root + "/Setup");
    WriteFile(root + "/Setup/Setup.xml", test::kServedCatalogue);
    fs::create_directories(prod + "/bin");
    WriteFile(prod + "/a.dat", "alpha");
    WriteFile(prod + "/b.dat", test::Pattern(200000 + 17, 3));
    WriteFile(prod + "/bin/app.exe", test::Pattern(300000, 4));
    WriteFile(prod + "/readme.txt", "read me");
  }
  void StartServer(std::vector<std::string> more = {}) {
    std::vector<std::string> extra = {"--anonymous", "--accounts", accounts, "--state", state, "--http", "127.0.0.1:0"};
    extra.insert(extra.end(), more.begin(), more.end());
    server = std::make_unique<TServerProcess>(root, extra);
    ASSERT_TRUE(server->Started());
    ASSERT_NE(server->HttpPort(), 0);
  }
  TRunResult Publish(const std::string& version) const {
    return RunProgram({test::ClientBinary(), "--server", server->Address(), "--password-outside-tls", "--user", "ada",
                       "--timeout", "20000", "publish", prod, "--catalogue", "Setup\\Setup.xml", "--product", "Tool",
                       "--version", version, "--level", "5"},
                      "", {"VEXL_PASSWORD=ada pass"});
  }
  // The files below the root that a product's install fetches: the bytes
  // the server keeps of them.
  std::uint64_t StoredBytes(const std::string& below) const {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root + "/" + below))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  std::string Metrics() const { return HttpGet(server->HttpPort(), "/metrics").Body; }

  TempDir dir;
  const std::string accounts = dir.Path("accounts");
  const std::string root = dir.Path("root");
  const std::string state = dir.Path("state");
  const std::string prod = dir.Path("prod");
  std::unique_ptr<TServerProcess> server;
};

TEST_F(Monitoring, PrometheusScrapesInstallsAndAReplicasMirror) {
  StartServer();
  DONE(Publish("1.0"));
  // A replica of it, by the mirror over a real rsync daemon.
  const std::string replicaRoot = dir.Path("replica");
  fs::create_directories(replicaRoot);
  test::TRsyncDaemon rsyncd(root);
  ASSERT_TRUE(rsyncd.Started());
  TServerProcess replica(replicaRoot, {"--anonymous", "--read-only", "--http", "127.0.0.1:0"});
  ASSERT_TRUE(replica.Started());
  EXPECT_EQ(HttpGet(replica.HttpPort(), "/metrics").Body.find("vexl_mirror_"), std::string::npos) << "no pass yet";

  test::TPrometheus prometheus({{"primary", "127.0.0.1:" + std::to_string(server->HttpPort())},
                                {"replica", "127.0.0.1:" + std::to_string(replica.HttpPort())}});
  ASSERT_TRUE(prometheus.Started());

  // Two installs, each the catalogue and the product's four files (the
  // publish downloaded the catalogue before, to edit it).
  const std::string before = Metrics();
  const double downloaded =
      test::MetricValue(before, "vexl_transfers_total{direction=\"download\",result=\"succeeded\"}");
  const double sent = test::MetricValue(before, "vexl_sent_bytes_total");
  ASSERT_GE(downloaded, 0);
  for (int i = 0; i < 2; ++i) {
    const test::TInstallerRun run =
        test::RunNativeInstaller(server->Address(), "Setup\\Setup.xml", "Tool", dir.Path("app" + std::to_string(i)));
    ASSERT_TRUE(run.Ok) << run.Why;
    ASSERT_EQ(run.Received, 4u);
  }
  const double served = sent + 2.0 * double(fs::file_size(root + "/Setup/Setup.xml") + StoredBytes("Setup/Tool"));
  // A failed login, and a session that stays.
  {
    TVEXLClient wrong;
    wrong.SetServer(server->Address());
    wrong.SetUsername("ada");
    wrong.SetPassword("not ada's");
    wrong.SetPasswordOutsideTls(true);
    EXPECT_FALSE(wrong.Connect() && wrong.Station() >= sttUser);
  }
  TVEXLClient staying;
  staying.SetServer(server->Address());
  staying.SetUsername("<INSTALL>");
  ASSERT_TRUE(staying.Connect());

  const auto equals = [](double want) { return [want](double v) { return v == want; }; };
  EXPECT_TRUE(prometheus.WaitFor("vexl_transfers_total{job=\"primary\",direction=\"download\",result=\"succeeded\"}",
                                 equals(downloaded + 10)))
      << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("vexl_sent_bytes_total{job=\"primary\"}", equals(served))) << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("vexl_open_sessions{job=\"primary\",address=\"plain\"}", equals(1)))
      << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("vexl_logins_total{job=\"primary\",result=\"failed\"}", equals(1)))
      << prometheus.LastAnswer();
  // The publish's uploads: four files and the catalogue.
  EXPECT_TRUE(prometheus.WaitFor("vexl_transfers_total{job=\"primary\",direction=\"upload\",result=\"succeeded\"}",
                                 equals(5)))
      << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("process_open_fds{job=\"primary\"}", [](double v) { return v > 3; }));
  EXPECT_TRUE(prometheus.WaitFor("process_resident_memory_bytes{job=\"primary\"}", [](double v) { return v > 1e6; }));
  staying.Disconnect();
  EXPECT_TRUE(prometheus.WaitFor("vexl_open_sessions{job=\"primary\",address=\"plain\"}", equals(0)));

  // The replica's mirror, once a pass has run: the product's four files and
  // the catalogue, just now.
  DONE(RunProgram({test::ServerBinary(), "mirror", "--from", rsyncd.Url(), "--root", replicaRoot}));
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_last_pass_success{job=\"replica\"}", equals(1))) << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_last_pass_copied_files{job=\"replica\"}", equals(5)))
      << prometheus.LastAnswer();
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_last_pass_received_bytes{job=\"replica\"}", [](double v) { return v > 0; }));
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_lag_seconds{job=\"replica\"}", [](double v) { return v >= 0 && v < 60; }));
  // A pass that fails (the daemon's module is not there) says so, and the
  // catalogues' time stays that of the good pass.
  const TRunResult failing =
      RunProgram({test::ServerBinary(), "mirror", "--from", rsyncd.Url() + "-none", "--root", replicaRoot});
  EXPECT_EQ(failing.Status, 1);
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_last_pass_success{job=\"replica\"}", equals(0)));
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_passes_total{job=\"replica\",result=\"failed\"}", equals(1)));
  EXPECT_TRUE(prometheus.WaitFor("vexl_mirror_lag_seconds{job=\"replica\"}", [](double v) { return v < 60; }));
  EXPECT_TRUE(prometheus.WaitFor("up{job=\"replica\"}", equals(1)));

  // promtool finds nothing wrong with either text.
  for (const std::uint16_t port : {server->HttpPort(), replica.HttpPort()}) {
    const TRunResult lint = RunProgram({"/usr/bin/promtool", "check", "metrics"}, HttpGet(port, "/metrics").Body);
    EXPECT_EQ(lint.Status, 0) << lint.Out << lint.Err;
    EXPECT_EQ(lint.Out + lint.Err, "") << "no warning either";
  }
}

// A bare protocol client on its own socket, logged in as the installer,
// with a small receive buffer; -1 when that fails.
int BareInstaller(std::uint16_t port) {
  const int s = test::ConnectLoopback(port);
  if (s < 0) return -1;
  const int rcvbuf = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const auto line = [s] {
    std::string text;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n')
      if (c != '\r') text += c;
    return text;
  };
  const auto say = [s](const std::string& text) {
    const std::string bytes = text + "\r\n";
    return send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  };
  std::uint64_t identity = 0;
  std::string ident;
  if (!say(">LOGIN::<INSTALL>") || (ident = line()).rfind(">IDENT::", 0) != 0 ||
      !ParseUInt64(ident.substr(8), identity) || !say(">PASSWORD::" + EncryptString("", identity))) {
    close(s);
    return -1;
  }
  while (true) {
    const std::string l = line();
    if (l == ">READY") return s;
    if (l.empty()) break;
  }
  close(s);
  return -1;
}

// Asks for a download, says ">SEND" and then reads nothing: the server's
// send stalls until its block time-out.
bool StallDownload(int s, const std::string& name) {
  const std::string ask = ">DOWNLOAD::" + name + "\r\n";
  if (send(s, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return false;
  std::string text;
  char c;
  while (recv(s, &c, 1, 0) == 1) {
    if (c != '\n') {
      if (c != '\r') text += c;
      continue;
    }
    if (text.rfind(">UPLOAD::", 0) == 0) return send(s, ">SEND\r\n", 7, MSG_NOSIGNAL) == 7;
    text.clear();
  }
  return false;
}

TEST_F(Monitoring, HealthzAnswersWhyAndOnlyThreePagesExist) {
  StartServer({"--max-sessions", "2", "--block-timeout", "4"});
  std::map<std::string, int> statuses;
  for (const char* path : {"/", "/metrics", "/healthz", "/healthz?x", "/nope", "/metrics/", "/index.html", "//"})
    statuses[path] = HttpGet(server->HttpPort(), path).Status;
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"/", 200},         {"/metrics", 200},    {"/healthz", 200},
                                                  {"/healthz?x", 200}, {"/nope", 404},       {"/metrics/", 404},
                                                  {"/index.html", 404}, {"//", 404}}));
  EXPECT_EQ(HttpGet(server->HttpPort(), "/healthz").Body, "ok: accepting sessions, 0 running of at most 2\n");

  // At its session limit the server is full, not down; the client turned
  // away is counted.
  const int first = BareInstaller(server->Port()), second = BareInstaller(server->Port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  TVEXLClient refused;
  refused.SetServer(server->Address());
  EXPECT_FALSE(refused.Connect());
  EXPECT_NE(refused.LastError().find("at most 2 sessions"), std::string::npos) << refused.LastError();
  EXPECT_EQ(HttpGet(server->HttpPort(), "/healthz").Body, "ok: accepting sessions, 2 running of at most 2\n");
  EXPECT_EQ(test::MetricValue(Metrics(), "vexl_sessions_refused_total{address=\"plain\"}"), 1);
  EXPECT_EQ(test::MetricValue(Metrics(), "vexl_open_sessions{address=\"plain\"}"), 2);
  close(first);

  // While a shutdown waits for a running transfer, the server takes no new
  // session: 503, and why. The transfer's client takes nothing, so it ends
  // after the block time-out and the server with it.
  WriteFile(root + "/big.bin", std::string(64u << 20, 'x'));
  ASSERT_TRUE(StallDownload(second, "big.bin"));
  ASSERT_TRUE(WaitUntil([&] { return test::MetricValue(Metrics(), "vexl_open_sessions{address=\"plain\"}") == 1; }));
  TVEXLClient admin;
  admin.SetServer(server->Address());
  admin.SetUsername("ada");
  admin.SetPassword("ada pass");
  admin.SetPasswordOutsideTls(true);
  ASSERT_TRUE(admin.ServerShutdown(false)) << admin.LastError();
  // (The answer comes before the listener has stopped taking sessions.)
  test::THttpReply stopping;
  EXPECT_TRUE(WaitUntil([&] { return (stopping = HttpGet(server->HttpPort(), "/healthz")).Status != 200; },
                        std::chrono::seconds(3)));
  EXPECT_EQ(stopping.Status, 503);
  EXPECT_EQ(stopping.Body, "unavailable: the server is stopping: it takes no new session\n");
  EXPECT_EQ(test::MetricValue(Metrics(), "vexl_up"), 0);
  close(second);
  EXPECT_TRUE(WaitUntil([&] { return !test::Accepts(server->HttpPort()); })) << "the HTTP address goes with the server";
}

// Sessions by the address they came to, and TLS handshakes that fail.
TEST_F(Monitoring, TlsSessionsAndFailedHandshakesAreCounted) {
  test::TTestCa ca("Monitoring Authority");
  const std::string pin = ca.Issue({"127.0.0.1"}, dir.Path("server.pem"), dir.Path("server.key"));
  StartServer({"--tls-cert", dir.Path("server.pem"), "--tls-key", dir.Path("server.key"), "--tls-listen", "127.0.0.1:0",
               "--tls-handshake-timeout", "1"});
  const auto value = [&](const std::string& series) { return test::MetricValue(Metrics(), series); };
  TVEXLClient inside;
  inside.SetServer("127.0.0.1:" + std::to_string(server->TlsPort()));
  inside.SetUsername("<INSTALL>");
  TlsClientSettings tls;
  tls.Enabled = true;
  tls.Pin = pin;
  inside.SetTls(tls);
  ASSERT_TRUE(inside.Connect()) << inside.LastError();
  TVEXLClient outside;
  outside.SetServer(server->Address());
  outside.SetUsername("<INSTALL>");
  ASSERT_TRUE(outside.Connect()) << outside.LastError();
  ASSERT_TRUE(WaitUntil([&] { return value("vexl_open_sessions{address=\"tls\"}") == 1; }));
  EXPECT_EQ(value("vexl_open_sessions{address=\"plain\"}"), 1);
  EXPECT_EQ(value("vexl_logins_total{result=\"succeeded\"}"), 2);
  // Plain text to the TLS address, and a client that says nothing there.
  const std::string plain = ">SOCKET::WHO\r\n";
  test::HttpExchange(server->TlsPort(), plain, std::chrono::seconds(5));
  const int silent = test::ConnectLoopback(server->TlsPort());
  ASSERT_TRUE(WaitUntil([&] { return value("vexl_tls_handshake_failures_total") == 2; })) << server->Log();
  close(silent);
  EXPECT_EQ(value("vexl_open_sessions{address=\"tls\"}"), 1) << "no session of either";
  inside.Disconnect();
  outside.Disconnect();
  ASSERT_TRUE(WaitUntil([&] {
    return value("vexl_open_sessions{address=\"tls\"}") == 0 && value("vexl_open_sessions{address=\"plain\"}") == 0;
  }));
}

// The event log on a full file system: the events that cannot be written
// are counted, and the server serves on.
TEST_F(Monitoring, EventLogWriteErrorsAreCounted) {
  fs::create_directories(state + "/events");
  if (mount("tmpfs", (state + "/events").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string Path;
    ~Unmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{state + "/events"};
  StartServer();
  WriteFile(root + "/f.bin", test::Pattern(4096, 1));
  // The day's file exists; nothing more fits beside it.
  TVEXLClient client;
  client.SetServer(server->Address());
  client.SetUsername("<INSTALL>");
  MemoryStream got;
  ASSERT_EQ(client.Download("f.bin", &got), tsSuccessed) << client.LastError();
  EXPECT_EQ(test::MetricValue(Metrics(), "vexl_event_log_write_errors_total"), 0);
  {
    std::ofstream filler(state + "/events/filler", std::ios::binary);
    filler << std::string(256u << 10, 'x');
  }
  // The day's file still has room in the page it holds: downloads go on
  // until its events need another.
  for (int i = 0; i < 200 && test::MetricValue(Metrics(), "vexl_event_log_write_errors_total") < 1; ++i) {
    got.Clear();
    ASSERT_EQ(client.Download("f.bin", &got), tsSuccessed) << client.LastError();
    ASSERT_EQ(got.Data(), test::Pattern(4096, 1));
  }
  EXPECT_GE(test::MetricValue(Metrics(), "vexl_event_log_write_errors_total"), 1);
  EXPECT_EQ(HttpGet(server->HttpPort(), "/healthz").Status, 200);
}

TEST_F(Monitoring, OptionsOfTheHttpAddressThatCannotBeUsedAreNamed) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  };
  // A server that holds an HTTP port already.
  TempDir other;
  TServerProcess holder(other.Path(), {"--http", "127.0.0.1:0"});
  ASSERT_TRUE(holder.Started());
  const std::vector<Case> cases = {
      {{"--http"}, 2, "--http needs HOST:PORT"},
      {{"--http", "127.0.0.1"}, 2, "bad --http address 127.0.0.1 (HOST:PORT)"},
      {{"--http", "[::1]"}, 2, "bad --http address [::1]"},
      {{"--http", "127.0.0.1:70000"}, 2, "bad --http address"},
      {{"--http", "127.0.0.1:0", "--max-mirror-age", "5"}, 2, "--max-mirror-age is for the /healthz of a --read-only"},
      {{"--read-only", "--max-mirror-age", "5"}, 2, "--max-mirror-age is for the /healthz"},
      {{"--read-only", "--http", "127.0.0.1:0", "--max-mirror-age", "0"}, 2, "--max-mirror-age needs 1 to 2592000"},
      {{"--http", "127.0.0.1:" + std::to_string(holder.HttpPort())}, 1,
       "cannot listen for HTTP on 127.0.0.1:" + std::to_string(holder.HttpPort())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    std::vector<std::string> argv = {test::ServerBinary(), "--root", root, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const TRunResult r = RunProgram(argv);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  }
}

TEST_F(Monitoring, TheStatusPageCountsInstallsAndUpdatesPerVersionAndDay) {
  StartServer();
  DONE(Publish("1.0"));
  const std::uint16_t http = server->HttpPort();
  // Yesterday, in the server's own format: an install of 1.0 from another
  // address (catalogue and every file) and a catalogue fetched alone.
  const std::time_t now = std::time(nullptr);
  const std::string today = DayOf(now), yesterday = DayOf(now - 86400);
  {
    std::string lines = "09:00:00|10.1.2.3:40000||download Setup\\Setup.xml: tsSuccessed, 1000 bytes|\n"
                        "09:30:00|10.1.2.4:40000||download Setup\\Setup.xml: tsSuccessed, 1000 bytes|\n";
    for (const auto& e : fs::recursive_directory_iterator(root + "/Setup/Tool")) {
      if (!e.is_regular_file()) continue;
      std::string remote = fs::relative(e.path(), root).generic_string();
      for (char& c : remote) c = c == '/' ? '\\' : c;
      lines += "09:00:01|10.1.2.3:40001||download " + remote + ": tsSuccessed, 500 bytes|\n";
    }
    fs::create_directories(state + "/events");
    std::ofstream(state + "/events/" + yesterday + ".log", std::ios::app | std::ios::binary) << lines;
  }
  // The page counts them while 1.0 is served.
  ASSERT_EQ(HttpGet(http, "/").Status, 200);

  // Today: two installs of 1.0; then 1.1 changes one file; the first
  // folder is updated to it and a third installs it.
  for (const char* folder : {"app1", "app2"}) {
    const test::TInstallerRun run = test::RunNativeInstaller(server->Address(), "Setup\\Setup.xml", "Tool", dir.Path(folder));
    ASSERT_TRUE(run.Ok) << run.Why;
  }
  WriteFile(prod + "/b.dat", test::Pattern(150000, 9));
  // Newer than the installed copy by more than an age's two seconds.
  fs::last_write_time(prod + "/b.dat", fs::last_write_time(prod + "/a.dat") + std::chrono::hours(1));
  DONE(Publish("1.1"));
  const test::TInstallerRun update = test::RunNativeInstaller(server->Address(), "Setup\\Setup.xml", "Tool", dir.Path("app1"));
  ASSERT_TRUE(update.Ok) << update.Why;
  EXPECT_EQ(update.Received, 1u) << "the changed file only";
  const test::TInstallerRun third = test::RunNativeInstaller(server->Address(), "Setup\\Setup.xml", "Tool", dir.Path("app3"));
  ASSERT_TRUE(third.Ok) << third.Why;
  EXPECT_EQ(third.Received, 4u);

  // What Chromium makes of the page.
  const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/";
  const test::TChromiumRun dom = test::RunChromium({"--dump-dom", url});
  ASSERT_TRUE(dom.Ended) << "Chromium did not end";
  ASSERT_NE(dom.Out.find("</html>"), std::string::npos) << dom.Out;
  std::map<std::string, std::string> runs;  // "DAY VERSION" -> "installs/updates"
  static const std::regex kRun(
      R"re(<tr class="run" data-day="([0-9-]+)" data-catalogue="([^"]*)" data-product="Tool" data-version="([^"]*)" data-installs="([0-9]+)" data-updates="([0-9]+)">)re");
  for (std::sregex_iterator it(dom.Out.begin(), dom.Out.end(), kRun), end; it != end; ++it) {
    EXPECT_EQ((*it)[2].str(), "Setup\\Setup.xml");
    runs[(*it)[1].str() + " " + (*it)[3].str()] = (*it)[4].str() + "/" + (*it)[5].str();
  }
  EXPECT_EQ(runs, (std::map<std::string, std::string>{
                      {yesterday + " 1.0", "1/0"}, {today + " 1.0", "2/0"}, {today + " 1.1", "1/1"}}))
      << "the event log:\n" << ReadFile(state + "/events/" + today + ".log");
  // Bytes by day: what the log says the downloads sent.
  std::smatch m;
  const std::regex kServed("<tr class=\"served\" data-day=\"" + today + "\" data-bytes=\"([0-9]+)\">");
  ASSERT_TRUE(std::regex_search(dom.Out, m, kServed)) << dom.Out;
  EXPECT_EQ(std::stoull(m[1].str()), LoggedBytes(ReadFile(state + "/events/" + today + ".log")));
  EXPECT_NE(dom.Out.find("data-day=\"" + yesterday + "\" data-bytes=\"4000\""), std::string::npos)
      << "two catalogues and four files";
  // The catalogue as served now, and nothing of the clients.
  EXPECT_NE(dom.Out.find("<tr class=\"product\" data-product=\"Tool\" data-version=\"1.1\">"), std::string::npos);
  EXPECT_NE(dom.Out.find("data-path=\"Setup\\Setup.xml\" data-signed=\"no\""), std::string::npos);
  EXPECT_NE(dom.Out.find("id=\"sessions-now\" data-sessions=\"0\""), std::string::npos);
  for (const char* secret : {"127.0.0.1", "10.1.2.3", "ada", "&lt;INSTALL&gt;", "<script"})
    EXPECT_EQ(dom.Out.find(secret), std::string::npos) << secret;

  // A restart goes on from what was counted: the same rows.
  ASSERT_EQ(server->Stop(SIGTERM), 0);
  StartServer();
  const std::string again = HttpGet(server->HttpPort(), "/").Body;
  for (const auto& [key, n] : runs) {
    const std::string day = key.substr(0, 10), version = key.substr(11);
    const std::string installs = n.substr(0, n.find('/')), updates = n.substr(n.find('/') + 1);
    EXPECT_NE(again.find("data-day=\"" + day + "\" data-catalogue=\"Setup\\Setup.xml\" data-product=\"Tool\" "
                         "data-version=\"" + version + "\" data-installs=\"" + installs + "\" data-updates=\"" +
                         updates + "\""),
              std::string::npos)
        << key;
  }

  // The picture in the documentation, when asked for.
  if (const char* png = std::getenv("VEXL_STATUS_PAGE_PNG")) {
    const test::TChromiumRun shot = test::RunChromium(
        {"--hide-scrollbars", "--window-size=1180,1300", "--screenshot=" + std::string(png),
         "http://127.0.0.1:" + std::to_string(server->HttpPort()) + "/"});
    EXPECT_TRUE(shot.Ended);
    EXPECT_EQ(ReadFile(png).substr(1, 3), "PNG") << shot.Out;
  }
}

TEST_F(Monitoring, AbuseOfTheHttpAddressLeavesProtocolDownloadsAlone) {
  StartServer();
  const std::uint16_t http = server->HttpPort();
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(test::Pattern(1u << 20, unsigned(10 + i)));
    WriteFile(root + "/f" + std::to_string(i) + ".bin", files.back());
  }

  // Malformed and unwanted requests, each answered with its status and
  // the connection closed.
  struct Case {
    const char* Name;
    std::string Bytes;
    int Status;
  };
  const std::vector<Case> cases = {
      {"garbage", "garbage\r\n\r\n", 400},
      {"zero bytes", std::string(64, '\0') + "\r\n\r\n", 400},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"another method", "DELETE /healthz HTTP/1.1\r\n\r\n", 405},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"a target longer than a head may be", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"a long target within the head's limit", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"a huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(1u << 20, 'b') + "\r\n\r\n", 431},
      {"a body", "GET /metrics HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 400},
      {"another path", "GET /admin HTTP/1.0\r\n\r\n", 404},
      {"HEAD", "HEAD /healthz HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::THttpReply r = HttpExchange(http, c.Bytes, std::chrono::seconds(10));
    EXPECT_EQ(r.Status, c.Status) << r.Raw.substr(0, 300);
    EXPECT_NE(r.Head.find("Connection: close"), std::string::npos) << r.Head;
  }
  EXPECT_EQ(HttpExchange(http, "HEAD /healthz HTTP/1.0\r\n\r\n").Body, "") << "no body after HEAD";
  // A client whose head trickles in is told, once its time is up, and
  // closed.
  {
    const auto t0 = std::chrono::steady_clock::now();
    const int s = test::ConnectLoopback(http);
    std::string answer;
    for (const char c : std::string("GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
      if (send(s, &c, 1, MSG_NOSIGNAL) != 1 || !(answer = test::ReadToEnd(s, std::chrono::milliseconds(200))).empty())
        break;
    }
    if (answer.empty()) answer = test::ReadToEnd(s, std::chrono::seconds(10));
    close(s);
    EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 408 Request Time");
    EXPECT_NE(answer.find("the request did not arrive whole within 5000 ms"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
  }

  // Protocol downloads on one side, abuse of the HTTP address on the other.
  std::atomic<bool> abusing{true};
  std::atomic<int> correct{0}, wrong{0}, timedOut{0}, slowClosed{0};
  std::vector<std::thread> threads;
  constexpr int kClients = 6, kRounds = 20;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      TVEXLClient client;
      client.SetServer(server->Address());
      client.SetUsername("<INSTALL>");
      client.SetReadTimeout(30000);
      for (int r = 0; r < kRounds; ++r) {
        MemoryStream got;
        const std::size_t f = std::size_t(i + r) % files.size();
        const bool ok = client.Download("f" + std::to_string(f) + ".bin", &got) == tsSuccessed && got.Data() == files[f];
        ++(ok ? correct : wrong);
      }
    });
  std::vector<std::thread> abusers;
  // Many connections that say nothing.
  abusers.emplace_back([&] {
    std::vector<int> held;
    while (abusing) {
      for (int k = 0; k < 50 && abusing; ++k)
        if (const int s = test::ConnectLoopback(http); s >= 0) held.push_back(s);
      if (held.size() > 600) {
        for (const int s : held) close(s);
        held.clear();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const int s : held) close(s);
  });
  // Slow clients: a byte of a header every 200 ms, never its end. The
  // server closes each (with a 408 at its time, or sooner to make room).
  for (int k = 0; k < 8; ++k)
    abusers.emplace_back([&] {
      const int s = test::ConnectLoopback(http);
      const std::string start = "GET / HTTP/1.1\r\nX-Slow: ";
      send(s, start.data(), start.size(), MSG_NOSIGNAL);
      const auto t0 = std::chrono::steady_clock::now();
      while (abusing) {
        if (send(s, "a", 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
          test::ReadToEnd(s, std::chrono::seconds(1));
          break;
        }
      }
      if (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(7)) ++slowClosed;
      close(s);
    });
  // Connections opened and dropped, and huge heads, as fast as they go.
  abusers.emplace_back([&] {
    while (abusing) {
      if (const int s = test::ConnectLoopback(http); s >= 0) close(s);
    }
  });
  abusers.emplace_back([&] {
    const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(256u << 10, 'h');
    while (abusing) HttpExchange(http, huge, std::chrono::seconds(2));
  });
  // A balancer's check still gets its answer meanwhile.
  std::thread checker([&] {
    while (abusing) {
      const auto t0 = std::chrono::steady_clock::now();
      const test::THttpReply r = HttpGet(http, "/healthz");
      if (r.Status != 200 || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) ++timedOut;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (std::thread& t : threads) t.join();
  // The slow clients' time limit (5 s) has passed.
  WaitUntil([&] { return slowClosed.load() == 8; }, std::chrono::seconds(15));
  abusing = false;
  for (std::thread& t : abusers) t.join();
  checker.join();

  EXPECT_EQ(correct.load(), kClients * kRounds);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(slowClosed.load(), 8) << "each slow client closed within its time";
  EXPECT_EQ(timedOut.load(), 0) << "every check answered 200 within 3 s";
  const std::string metrics = Metrics();
  EXPECT_EQ(test::MetricValue(metrics, "vexl_transfers_total{direction=\"download\",result=\"succeeded\"}"),
            kClients * kRounds);
  // The abuse reached the address: connections made room for others, heads
  // too large were refused.
  EXPECT_GT(test::MetricValue(metrics, "vexl_http_evicted_connections_total"), 0);
  EXPECT_GT(test::MetricValue(metrics, "vexl_http_refused_requests_total"), double(cases.size()));
  // Every connection of the abuse has gone.
  EXPECT_TRUE(WaitUntil([&] { return test::MetricValue(Metrics(), "process_open_fds") < 40; }))
      << test::MetricValue(Metrics(), "process_open_fds");
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
}

}  // namespace
}  // namespace vexl
