// The real vexl-server binary over real loopback TCP: started on port 0,
// talked to by the library's own client and, for exact protocol lines and
// hostile requests, by a bare connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "server/store.h"
#include "server_process.h"
#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/client.h"
#include "vexl/connection.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/text.h"

namespace vexl {
namespace {

using test::AddAccount;
using test::ReadFile;
using test::Pattern;
using test::TempDir;
using test::TServerProcess;
using test::WriteFile;

// Runs the built server as a child process on a loopback port it picks itself, and checks it from
// outside through the library's client, the command-line tools and bare Connection objects that
// write exact protocol lines. The fixture's SetUp builds a served tree of files with pinned ages,
// a secret file beside the root, symbolic links that lead out of the root, and an accounts file
// with three classes of user. Start launches a server over that tree with the accounts appended to
// its arguments, and Client points a library client at it. Answer, BareLogin, ClosedByTheServer
// and Logged let the tests read whole answers, log in by hand, wait for the server to hang up and
// poll its log. Each test gets its own temporary folders and its own server process, so nothing is
// shared between tests.
constexpr std::int64_t kMiB = 1 << 20;
// Two distinct ages: served files are pinned to the 2020 one, and the 2023 one marks folders and
// ages kept by the store, so a listing line shows which source an age came from.
const std::uint32_t kAge2020 = LocalTimeToDosAge({2020, 5, 6, 7, 8, 10});
const std::uint32_t kAge2023 = LocalTimeToDosAge({2023, 1, 2, 3, 4, 6});
const char kEuro[] = "\xE2\x82\xAC";    // U+20AC
const char kUUml[] = "\xC3\xBC";        // U+00FC


// A served tree, the secret beside it, and an accounts file.
class ServerE2E : public ::testing::Test {
 protected:
  // Sets up the tree for one test; the asserts on pinned ages stop the test early if the file
  // system refuses them.
  void SetUp() override {
    namespace fs = std::filesystem;
    // root is a subfolder of dir, so secret.txt sits one level above the served tree, where a
    // "..\\secret.txt" request would point.
    root = dir.Path("root");
    fs::create_directories(root + "/docs/deep");
    fs::create_directories(root + "/bin");
    WriteFile(dir.Path("secret.txt"), kSecret);
    WriteFile(root + "/empty.txt", "");
    WriteFile(root + "/one.txt", "1");
    // 6 MiB plus 123 bytes, so the data past the last whole MiB is also compared after each
    // transfer.
    big = Pattern(6 * kMiB + 123, 1);
    WriteFile(root + "/big.bin", big);
    WriteFile(root + "/docs/readme.txt", "read me");
    WriteFile(root + "/docs/notes.txt", "notes");
    WriteFile(root + "/docs/deep/x.txt", "deep x");
    WriteFile(root + "/bin/a.dll", "dll a");
    WriteFile(root + "/bin/b.dll", "dll b");
    WriteFile(root + "/bin/c.exe", "exe c");
    // Its contents are 12 bytes long, which is why the listings expect "|12," after this name.
    WriteFile(root + "/" + std::string(kUUml) + "ber " + kEuro + ".txt", "unicode name");
    fs::create_symlink(dir.Path("secret.txt"), root + "/secret-link");
    fs::create_symlink("../secret.txt", root + "/docs/rel-secret");
    // A link to the whole temporary folder: through it "outside\\secret.txt" names the secret by a
    // path that looks like it is inside the root.
    fs::create_symlink(dir.Path(""), root + "/outside");
    // Only these files get the 2020 age; big.bin, the non-ASCII name and the folders keep their
    // file-system time unless a test sets it.
    for (const char* f : {"/empty.txt", "/one.txt", "/docs/readme.txt", "/docs/notes.txt", "/docs/deep/x.txt", "/bin/a.dll",
                          "/bin/b.dll", "/bin/c.exe"})
      ASSERT_TRUE(SetPathAge(root + f, kAge2020));
    accounts = dir.Path("accounts");
    // One account of each class the login test expects; the names and passwords here are the ones
    // the tests log in with.
    AddAccount(accounts, "admin", "ADMIN", "admin pass");
    AddAccount(accounts, "Bob", "USER", "bob's p\xC3\xA4ss");
    AddAccount(accounts, "guest", "ANONYMOUS", "guest pass");
  }

  // The default argument turns on anonymous logins; passing {} starts a server that refuses empty
  // passwords. EXPECT rather than ASSERT lets the caller still get the object, and the test fails
  // later if the server did not start.
  std::unique_ptr<TServerProcess> Start(std::vector<std::string> extra = {"--anonymous"}) {
    extra.push_back("--accounts");
    extra.push_back(accounts);
    auto server = std::make_unique<TServerProcess>(root, extra);
    EXPECT_TRUE(server->Started());
    return server;
  }

  // By default logs in as "<INSTALL>" with an empty password, which the login table shows ends in
  // the anonymous class on a server started with --anonymous.
  void Client(TVEXLClient& c, const TServerProcess& server, const std::string& user = "<INSTALL>",
              const std::string& password = "", const std::string& encoding = "UTF8") {
    c.SetServer(server.Address());
    c.SetUsername(user);
    c.SetPassword(password);
    c.SetPasswordOutsideTls(true);  // the plain address on loopback
    c.SetTextEncoding(encoding);
  }

  // The secret's text, and its MD5 in Summed lines, is searched for in listings, downloaded data
  // and the server's log to show it never leaves the root.
  static constexpr const char* kSecret = "TOP SECRET outside the root";
  // dir holds the root, the secret and the accounts; local receives downloads, so files written
  // there never show up in the served tree.
  TempDir dir, local;
  std::string root, accounts, big;
};

// --- bare connection helpers --------------------------------------------------

// Reads lines up to ">READY" (included); stops early on a read failure.
std::vector<std::string> Answer(Connection& c) {
  // On a failed read the error text is appended in angle brackets, so a comparison with the
  // expected lines fails and shows why, instead of the loop waiting for a ">READY" that never
  // comes.
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    if (c.ReadLine(line) != IOStatus::Ok) {
      lines.push_back("<" + c.LastError() + ">");
      return lines;
    }
    lines.push_back(line);
    // Every complete answer ends with this line, so it is the only stop besides a failed read.
    if (line == ">READY") return lines;
  }
}

// Connects, switches the encoding and logs in anonymously.
void BareLogin(Connection& c, const TServerProcess& server, TTextEncoding e = TTextEncoding::UTF8,
               const std::string& user = "someone", const std::string& password = "") {
  // 3000 ms to connect and 10 s for each read, so a silent server fails the test instead of
  // hanging it.
  ASSERT_EQ(c.Connect("127.0.0.1", server.Port(), 3000), IOStatus::Ok);
  c.SetReadTimeout(10000);
  // The switch comes before the login and is acknowledged in UTF-8; the local side changes its
  // encoding only after reading that answer, otherwise the acknowledgement would be decoded
  // wrongly.
  if (e != TTextEncoding::UTF8) {
    ASSERT_EQ(c.WriteLine(">ENCODING::" + TextEncodingName(e)), IOStatus::Ok);
    ASSERT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED", ">READY"}));
    c.SetEncoding(e);
  }
  ASSERT_EQ(c.WriteLine(">LOGIN::" + user), IOStatus::Ok);
  std::string line;
  ASSERT_EQ(c.ReadLine(line), IOStatus::Ok);
  // The login is answered by one ">IDENT::" line without ">READY"; the number after its
  // 8-character prefix keys EncryptString for the password step.
  ASSERT_EQ(line.rfind(">IDENT::", 0), 0u) << line;
  std::uint64_t identity = 0;
  ASSERT_TRUE(ParseUInt64(line.substr(8), identity)) << line;
  ASSERT_EQ(c.WriteLine(">PASSWORD::" + EncryptString(password, identity)), IOStatus::Ok);
  // An empty password only ends anonymous, and only on a server started with --anonymous.
  ASSERT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED::ANONYMOUS", ">READY"}));
}

// --- start, stop, command line --------------------------------------------------

TEST_F(ServerE2E, PrintsItsAddressAndStopsCleanlyOnSignals) {
  // A fresh server for each signal, each stopped with a client still connected.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto server = Start();
    // With port 0 the printed address carries the port the system chose, the same one Address()
    // reports.
    EXPECT_EQ(server->FirstLine(), "listening on " + server->Address());
    // With a client in the middle of its session.
    TVEXLClient client;
    Client(client, *server);
    ASSERT_TRUE(client.Connect()) << client.LastError();
    // Stop returns the exit status: 0 means the server ended normally even though a session was
    // still open.
    EXPECT_EQ(server->Stop(sig), 0) << server->Log();
    EXPECT_NE(server->Log().find("stopped"), std::string::npos) << server->Log();
  }
}

// A client that stops reading in the middle of a data block does not keep
// the server from stopping.
TEST_F(ServerE2E, StopsWhileATransferStalls) {
  auto server = Start();
  Connection c;
  BareLogin(c, *server);
  // The server answers DOWNLOAD with an ">UPLOAD::" line describing the file, and sends the data
  // only after ">SEND".
  c.WriteLine(">DOWNLOAD::big.bin");
  std::string line;
  ASSERT_EQ(c.ReadLine(line), IOStatus::Ok);
  ASSERT_EQ(line.rfind(">UPLOAD::big.bin|", 0), 0u);
  c.WriteLine(">SEND");
  char head[4096];
  // Reading one piece proves the data flow has started; from then on the client reads nothing, so
  // the server's writes stall.
  ASSERT_EQ(c.ReadRaw(head, sizeof head), IOStatus::Ok);  // the block has begun; no more is read
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Log();
  // The stalled transfer is logged as failed rather than keeping the process alive.
  EXPECT_NE(server->Log().find("download big.bin: tsFailed"), std::string::npos) << server->Log();
}

// A silent session is closed after --idle-timeout; keep-alive lines keep it.
TEST_F(ServerE2E, IdleSessionsAreClosedKeepAliveKeepsThem) {
  // A 2 s idle limit; the loop below runs 10 × 300 ms = 3 s, past the limit for the silent
  // session.
  auto server = Start({"--anonymous", "--idle-timeout", "2"});
  Connection alive, silent;
  BareLogin(alive, *server);
  BareLogin(silent, *server);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An empty line is a keep-alive: it gets no answer but counts as activity.
    ASSERT_EQ(alive.WriteLine(""), IOStatus::Ok);
  }
  std::string line;
  silent.SetReadTimeout(20000);
  // Closed, not a timeout: the server hung up without sending a line.
  EXPECT_EQ(silent.ReadLine(line), IOStatus::Closed) << "closed by the server, no answer";
  alive.WriteLine(">SERVER");
  EXPECT_EQ(Answer(alive), (std::vector<std::string>{">SUCCESSED::VEXL reference server", ">READY"}));
  EXPECT_NE(server->Log().find("closed: silent for 2 s"), std::string::npos) << server->Log();
}

// Exit status 2 is expected for wrong arguments and 1 for errors met while acting on them (a
// missing root, a file as root, an unreadable accounts or keys file); the error text must name the
// culprit and nothing goes to standard output.
TEST_F(ServerE2E, CommandLineErrors) {
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  };
  WriteFile(dir.Path("plain-file"), "x");
  // "pw\n" is fed to standard input for every row; the passwd rows would read it as the new
  // password. ":" is refused in names since it separates the fields of an accounts line, as the
  // accounts check below shows.
  const std::vector<TCase> cases = {
      {{}, 2, "--root"},
      {{"--root"}, 2, "--root"},
      {{"--root", root, "--listen", "127.0.0.1:99999"}, 2, "--listen"},
      {{"--root", root, "--listen", "127.0.0.1:"}, 2, "--listen"},
      {{"--root", root, "--bogus"}, 2, "--bogus"},
      {{"--root", dir.Path("missing"), "--listen", "127.0.0.1:0"}, 1, "missing"},
      {{"--root", dir.Path("plain-file"), "--listen", "127.0.0.1:0"}, 1, "plain-file"},
      {{"--root", root, "--listen", "127.0.0.1:0", "--accounts", dir.Path("nope")}, 1, "nope"},
      {{"--root", root, "--listen", "127.0.0.1:0", "--keys", dir.Path("nokeys")}, 1, "nokeys"},
      {{"passwd", "--accounts", dir.Path("a2"), "u", "ROOT"}, 2, "CLASS"},
      {{"passwd", "--accounts", dir.Path("a2"), "u:x", "USER"}, 2, ":"},
      {{"passwd", "u", "USER"}, 2, "--accounts"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> argv = {test::ServerBinary()};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const auto r = test::RunProgram(argv, "pw\n");
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  // A port in use.
  auto server = Start();
  // The running server holds the port, so a second one on the same address cannot listen and exits
  // with 1.
  const auto r = test::RunProgram({test::ServerBinary(), "--root", root, "--listen", server->Address()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("cannot listen"), std::string::npos) << r.Err;
  // An empty password is refused.
  const auto p = test::RunProgram({test::ServerBinary(), "passwd", "--accounts", dir.Path("a3"), "u", "USER"}, "\n");
  EXPECT_EQ(p.Status, 1);
  EXPECT_FALSE(FileExists(dir.Path("a3")));
}

TEST_F(ServerE2E, AccountsFileHoldsNoPassword) {
  const std::string text = ReadFile(accounts);
  // For Bob only the tail of the password is searched for.
  for (const char* pw : {"admin pass", "guest pass", "p\xC3\xA4ss"}) EXPECT_EQ(text.find(pw), std::string::npos);
  // Each account is stored as name, class and a pbkdf2-sha256 record, joined by colons.
  EXPECT_NE(text.find("admin:ADMIN:pbkdf2-sha256:"), std::string::npos) << text;
  EXPECT_NE(text.find("Bob:USER:pbkdf2-sha256:"), std::string::npos) << text;
}

TEST_F(ServerE2E, ListensOnIPv6Loopback) {
  // The bracketed IPv6 form; the printed address keeps the brackets.
  auto server = Start({"--anonymous", "--listen", "[::1]:0"});
  EXPECT_EQ(server->FirstLine(), "listening on [::1]:" + std::to_string(server->Port()));
  TVEXLClient client;
  Client(client, *server);
  MemoryStream data;
  // Download connects on its own; no Connect call comes first.
  EXPECT_EQ(client.Download("one.txt", &data), tsSuccessed) << client.LastError();
  EXPECT_EQ(data.Data(), "1");
}

// At its limit the server answers a new client with the refusal, which the
// client and the tool report, and keeps serving the open sessions.
TEST_F(ServerE2E, SessionsBeyondTheLimitAreTurnedAway) {
  // Two sessions at most. first is held by pointer so its session can be ended part way through
  // the test.
  auto server = Start({"--anonymous", "--max-sessions", "2"});
  auto first = std::make_unique<TVEXLClient>();
  TVEXLClient open;
  Client(*first, *server);
  Client(open, *server);
  ASSERT_TRUE(first->Connect());
  ASSERT_TRUE(open.Connect());
  const std::string refusal = "the server serves at most 2 sessions at once; try again later";

  TVEXLClient second;
  Client(second, *server);
  MemoryStream data;
  // The refusal arrives at connect time, so the transfer fails with tsConnect; LastError wraps the
  // server's text with its address, and LastRevert keeps only the keyword.
  EXPECT_EQ(second.Download("one.txt", &data), tsConnect);
  EXPECT_EQ(second.LastError(), "the server at 127.0.0.1:" + std::to_string(server->Port()) +
                                    " refused the session: " + refusal);
  EXPECT_EQ(second.LastRevert(), ">UNALLOWED");

  // The bare exchange: the first line is read, then answered.
  Connection bare;
  ASSERT_EQ(bare.Connect("127.0.0.1", server->Port(), 3000), IOStatus::Ok);
  bare.SetReadTimeout(10000);
  // The refusal is sent only after the client's first line, and the server then hangs up.
  ASSERT_EQ(bare.WriteLine(">SOCKET::WHO"), IOStatus::Ok);
  EXPECT_EQ(Answer(bare), (std::vector<std::string>{">UNALLOWED::" + refusal, ">READY"}));
  std::string line;
  EXPECT_EQ(bare.ReadLine(line), IOStatus::Closed);

  const auto cli = test::RunProgram({test::ClientBinary(), "--server", server->Address(), "info"});
  // The command-line tool exits with 12 and prints the server's reason.
  EXPECT_EQ(cli.Status, 12) << cli.Err;
  EXPECT_NE(cli.Err.find("refused the session: " + refusal), std::string::npos) << cli.Err;

  // The open sessions are served on.
  MemoryStream got;
  EXPECT_EQ(first->Download("big.bin", &got), tsSuccessed);
  EXPECT_EQ(got.Data(), big);
  EXPECT_EQ(open.Download("one.txt", &data), tsSuccessed);
  EXPECT_TRUE(first->Connected() && open.Connected());

  // Destroying the client closes its socket; the server frees the slot in its own time, so the
  // download is retried for up to 50 × 100 ms = 5 s.
  first.reset();  // its session ends; the slot comes free
  TQXTransferState s = tsConnect;
  for (int attempt = 0; attempt < 50 && s != tsSuccessed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = second.Download("one.txt", &data);
  }
  EXPECT_EQ(s, tsSuccessed);
  EXPECT_NE(server->Log().find("refused, 2 sessions already running"), std::string::npos) << server->Log();
}

// Waits until the server closes c, sending trickle (when not empty) every
// 200 ms meanwhile; false when it is still open after 20 seconds or sent
// a line.
bool ClosedByTheServer(Connection& c, const std::string& trickle, std::string& why) {
  // The 200 ms read timeout makes each ReadLine a tick: a timeout falls through to the trickle, a
  // closed or failed read means the server hung up, and a whole line means it answered, which
  // these cases treat as failure.
  c.SetReadTimeout(200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string line;
    const IOStatus s = c.ReadLine(line);
    if (s == IOStatus::Closed || s == IOStatus::Error) return true;
    if (s == IOStatus::Ok) {
      why = "the server answered \"" + line + "\"";
      return false;
    }
    // A failed write also shows the connection is gone.
    if (!trickle.empty() && c.WriteRaw(trickle.data(), trickle.size()) != IOStatus::Ok) return true;
  }
  why = "still open after 20 s";
  return false;
}

// Waits until the server's log holds text times times; false after 20
// seconds.
bool Logged(const TServerProcess& server, const std::string& text, int times = 1) {
  // The log is written while the server runs, so it is polled every 50 ms. Searching again from at
  // + 1 counts every occurrence, overlapping ones too.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::string log = server.Log();
    int found = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Peers that hold a session without using it are closed by the line and
// block limits long before the idle time, while the others are served.
TEST_F(ServerE2E, SlowPeersAreClosedByTheTimeLimits) {
  // Larger than what loopback's socket buffers can take in.
  WriteFile(root + "/huge.bin", "");
  // A 96 MiB file made by resizing, without writing its data.
  std::filesystem::resize_file(root + "/huge.bin", 96 * kMiB);
  // An idle limit of 600 s, so any close within this test comes from the 1 s line or block limit.
  auto server = Start({"--anonymous", "--line-timeout", "1", "--block-timeout", "1", "--idle-timeout", "600"});
  struct Case {
    const char* Name;
    std::string First;    // sent after the login
    std::string Trickle;  // then every 200 ms
  };
  // ">SERV" never gets its line end; "x" keeps bytes arriving, so the line limit must count from
  // the line's start rather than from the last byte; a lone "\r" does not end a line.
  const Case cases[] = {
      {"half a line", ">SERV", ""},
      {"a byte now and then", "", "x"},
      {"carriage returns without a line feed", ">SERVER", "\r"},
  };
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Connection peer;
    BareLogin(peer, *server);
    if (!c.First.empty()) {
      ASSERT_EQ(peer.WriteRaw(c.First.data(), c.First.size()), IOStatus::Ok);
    }
    // Meanwhile another client is served.
    TVEXLClient other;
    Client(other, *server);
    MemoryStream got;
    // While a peer is stuck, another client still gets the 6 MiB file.
    EXPECT_EQ(other.Download("big.bin", &got), tsSuccessed);
    EXPECT_EQ(got.Data(), big);
    std::string why;
    EXPECT_TRUE(ClosedByTheServer(peer, c.Trickle, why)) << why;
    // The log keeps the closes of earlier cases, so the count expected grows by one each round.
    EXPECT_TRUE(Logged(*server, "closed: a line of ", ++closed)) << server->Log();
    EXPECT_TRUE(Logged(*server, " bytes did not end within 1 s", closed)) << server->Log();
  }
  // The first case left exactly the five bytes of ">SERV" unfinished.
  EXPECT_NE(server->Log().find("closed: a line of 5 bytes did not end within 1 s"), std::string::npos);
  {
    SCOPED_TRACE("a block it never takes");
    Connection peer;
    BareLogin(peer, *server);
    ASSERT_EQ(peer.WriteLine(">DOWNLOAD::huge.bin"), IOStatus::Ok);
    std::string line;
    ASSERT_EQ(peer.ReadLine(line), IOStatus::Ok);
    ASSERT_EQ(line.rfind(">UPLOAD::huge.bin|", 0), 0u) << line;
    ASSERT_EQ(peer.WriteLine(">SEND"), IOStatus::Ok);
    // Lines up to ">RECEIVE::" precede the block; once it arrives, the peer reads no further.
    while (line.rfind(">RECEIVE::", 0) != 0) {
      ASSERT_EQ(peer.ReadLine(line), IOStatus::Ok);
    }
    TVEXLClient other;
    Client(other, *server);
    MemoryStream got;
    EXPECT_EQ(other.Download("big.bin", &got), tsSuccessed);
    EXPECT_EQ(got.Data(), big);
    // The block limit ends this session, while the other client was served meanwhile.
    EXPECT_TRUE(Logged(*server, "the peer took no data within 1000 ms")) << server->Log();
    // What was sent before the server gave up, then the end.
    peer.SetReadTimeout(10000);
    std::int64_t received = 0, count = 0;
    // Reads what the server sent before giving up, throwing the data away: count is the announced
    // size and received falls short of it, and the block ends with the connection closed.
    EXPECT_EQ(peer.ReadBlock([](const char*, std::size_t) { return true; }, false, received, count),
              IOStatus::Closed);
    EXPECT_EQ(count, 96 * kMiB);
    EXPECT_LT(received, count);
  }
  // After all these closes a new client is still served.
  TVEXLClient after;
  Client(after, *server);
  MemoryStream got;
  EXPECT_EQ(after.Download("big.bin", &got), tsSuccessed);
  EXPECT_EQ(got.Data(), big);
}

// --- handshake and login ------------------------------------------------------------

TEST_F(ServerE2E, HandshakeAndQueriesInEveryEncoding) {
  auto server = Start();
  // Each encoding name the client accepts, with a fresh client and the same server each time.
  for (const std::string encoding : {"UTF8", "Unicode", "UTF16BE", "8Bit", "ASCII", "UTF7", "Default"}) {
    SCOPED_TRACE(encoding);
    TVEXLClient client;
    Client(client, *server, "<INSTALL>", "", encoding);
    ASSERT_TRUE(client.Connect()) << client.LastError();
    EXPECT_EQ(client.Station(), sttAnonymous);
    EXPECT_EQ(client.TextEncoding(), encoding);
    // The client must also have switched its own side of the connection after the server's
    // acknowledgement.
    EXPECT_EQ(client.Connection().Encoding(), TextEncodingFromName(encoding)) << "the line encoding was switched";
    EXPECT_EQ(client.ServerName(), "VEXL reference server");
    EXPECT_EQ(client.ServerVersion(), "1.0");
    EXPECT_EQ(client.ServerProtocol(), 20);
    EXPECT_EQ(client.ServerDate(), TodayDayNumber());
    // A session starts in the root folder, named by a single backslash.
    EXPECT_EQ(client.ServerPath(), "\\");
    EXPECT_GT(client.ServerProcess(), 0u);

    // A name beyond ASCII travels in every encoding that can carry it.
    std::vector<std::string> lines;
    // Three .txt files sit in the root: empty.txt and one.txt, then the non-ASCII name as the
    // third line.
    ASSERT_EQ(client.ListFile("*.txt", lines), 3);
    const std::string name = std::string(kUUml) + "ber " + kEuro + ".txt";
    // ASCII can carry neither character, so both become "?"; 8Bit carries kUUml but not kEuro. The
    // file is fetched by name only where the name arrived whole.
    if (encoding == "ASCII") {
      EXPECT_EQ(lines[2].rfind("?ber ?.txt|12,", 0), 0u) << lines[2];
    } else if (encoding == "8Bit") {
      EXPECT_EQ(lines[2].rfind(std::string(kUUml) + "ber ?.txt|12,", 0), 0u) << lines[2];
    } else {
      EXPECT_EQ(lines[2].rfind(name + "|12,", 0), 0u) << lines[2];
      MemoryStream data;
      EXPECT_EQ(client.Download(name, &data), tsSuccessed);
      EXPECT_EQ(data.Data(), "unicode name");
    }
    MemoryStream data;
    // Backslash is the path separator on the wire.
    EXPECT_EQ(client.Download("docs\\readme.txt", &data), tsSuccessed);
    EXPECT_EQ(data.Data(), "read me");
  }
}

TEST_F(ServerE2E, HandshakeLinesOnTheWire) {
  auto server = Start();
  Connection c;
  ASSERT_EQ(c.Connect("127.0.0.1", server->Port(), 3000), IOStatus::Ok);
  c.SetReadTimeout(10000);
  // Queries work on a session that has not logged in.
  c.WriteLine(">SOCKET::WHO");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED::VEXLServer", ">READY"}));
  c.WriteLine(">PROTOCOL::20");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED::20", ">READY"}));
  // No answer to the empty line: the next answer read is the one for ">UICLIENT".
  c.WriteLine("");  // keep-alive: no answer
  c.WriteLine(">UICLIENT");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED", ">READY"}));
  c.WriteLine(">ENCODING::Klingon");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">FAILED::unknown encoding Klingon", ">READY"}));
  c.WriteLine(">FROBNICATE::x");
  // Only the unknown keyword is quoted, without its argument.
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">UNKNOWN::unknown command >FROBNICATE", ">READY"}));
  // Before a login file commands are refused; queries work.
  c.WriteLine(">DOWNLOAD::one.txt");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">UNALLOWED::log in first", ">READY"}));
  c.WriteLine(">FILE::*");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">UNALLOWED::log in first", ">READY"}));
  // Any identity will do here: no LOGIN came, so the password step itself is refused.
  c.WriteLine(">PASSWORD::" + EncryptString("", 5));
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">FAILED::send the user name first", ">READY"}));
  // The switch to UTF-16LE: acknowledged in UTF-8, then both ways in UTF-16.
  c.WriteLine(">ENCODING::Unicode");
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED", ">READY"}));
  c.SetEncoding(TTextEncoding::UTF16LE);
  // From here both directions are UTF-16LE.
  c.WriteLine(">LOGIN::<INSTALL>");
  std::string ident;
  ASSERT_EQ(c.ReadLine(ident), IOStatus::Ok);
  ASSERT_EQ(ident.rfind(">IDENT::", 0), 0u);
  c.WriteLine(">PASSWORD::" + EncryptString("", std::stoull(ident.substr(8))));
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">SUCCESSED::ANONYMOUS", ">READY"}));
  // Anonymous is below the user class, so the cryptogram step is refused.
  c.WriteLine(">CRYPTOGRAM::" + EncryptString("", 1));
  EXPECT_EQ(Answer(c), (std::vector<std::string>{">UNALLOWED::log in as a user first", ">READY"}));
  // The server still speaks UTF-16LE, so a UTF-8 line is misread on its side; only the first line
  // of the answer is checked, since its content depends on that misreading.
  c.SetEncoding(TTextEncoding::UTF8);
  c.WriteLine(">SERVER");  // in the wrong encoding now: not a command the server knows
  const auto answer = Answer(c);
  EXPECT_NE(answer.front(), ">SUCCESSED::VEXL reference server");
}

// A balancer's health check (scripts/haproxy-replicas.cfg: ">SOCKET",
// its answer, ">END", hang up) comes every few seconds: below log level 2
// it leaves no line in the event log, while any other session still shows
// its "connected" and "disconnected"; level 2 logs the checks too.
TEST_F(ServerE2E, HealthChecksLeaveNoLinesBelowLogLevelTwo) {
  constexpr int kChecks = 3;
  const struct {
    const char* Level;
    std::size_t Lines;  // in the event log, for the checks and one other session
  } rows[] = {{"1", 2}, {"2", 2 * kChecks + 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE("log level " + std::string(row.Level));
    TempDir state;
    // The event log lives in the state folder given by --state.
    auto server = Start({"--anonymous", "--state", state.Path(""), "--log-level", row.Level});
    for (int i = 0; i < kChecks; ++i) {
      Connection check;
      ASSERT_EQ(check.Connect("127.0.0.1", server->Port(), 3000), IOStatus::Ok);
      check.SetReadTimeout(10000);
      ASSERT_EQ(check.WriteLine(">SOCKET"), IOStatus::Ok);
      ASSERT_EQ(Answer(check), (std::vector<std::string>{">SUCCESSED::VEXLServer", ">READY"}));
      ASSERT_EQ(check.WriteLine(">END"), IOStatus::Ok);
    }
    {
      Connection other;
      ASSERT_EQ(other.Connect("127.0.0.1", server->Port(), 3000), IOStatus::Ok);
      other.SetReadTimeout(10000);
      ASSERT_EQ(other.WriteLine(">SERVER"), IOStatus::Ok);
      ASSERT_EQ(Answer(other), (std::vector<std::string>{">SUCCESSED::VEXL reference server", ">READY"}));
    }
    // Reads every file in the events folder; the error code turns a folder not yet created into an
    // empty list, so the wait goes on.
    const auto events = [&] {
      std::vector<std::string> lines;
      std::error_code ec;
      for (const auto& day : std::filesystem::directory_iterator(state.Path("events"), ec)) {
        std::istringstream in(ReadFile(day.path().string()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      return lines;
    };
    const auto disconnected = [&] {
      const std::vector<std::string> lines = events();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("|disconnected|") != std::string::npos; });
    };
    // Every session has ended once the last one's "disconnected" is in:
    // the checks hung up before it began.
    ASSERT_TRUE(test::WaitUntil([&] { return std::size_t(disconnected()) >= row.Lines / 2; }))
        << ::testing::PrintToString(events());
    EXPECT_EQ(events().size(), row.Lines) << ::testing::PrintToString(events());
  }
}

TEST_F(ServerE2E, LoginClassesAndWrongPasswords) {
  auto server = Start();
  struct TCase {
    std::string User, Password;
    TQXStation Station;
  };
  // Passwords keep their letter case while names do not: "Admin pass" fails.
  const std::vector<TCase> cases = {
      {"admin", "admin pass", sttAdmin},
      {"ADMIN", "admin pass", sttAdmin},  // names ignore the letter case
      {"Bob", "bob's p\xC3\xA4ss", sttUser},
      {"guest", "guest pass", sttAnonymous},
      {"<INSTALL>", "", sttAnonymous},
      {"admin", "", sttAnonymous},        // an empty password is the anonymous login
      {"admin", "Admin pass", sttNone},
      {"Bob", "admin pass", sttNone},
      {"nobody", "admin pass", sttNone},
      {"", "x", sttNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User + "/" + c.Password);
    TVEXLClient client;
    Client(client, *server, c.User, c.Password);
    // Connect succeeds even for a failed login; the class shows the result.
    ASSERT_TRUE(client.Connect()) << client.LastError();
    EXPECT_EQ(client.Station(), c.Station);
    // Only the user class and above go through the cryptogram step, which relies on the station
    // values being ordered.
    EXPECT_EQ(client.Cryptogramed(), c.Station >= sttUser);
    MemoryStream data;
    // Without a login, queries are still answered, but file commands are refused and listings stay
    // empty.
    if (c.Station == sttNone) {
      EXPECT_EQ(client.Download("one.txt", &data), tsUnallowed);
      EXPECT_EQ(client.ServerName(), "VEXL reference server") << "queries still work";
      std::vector<std::string> lines;
      EXPECT_EQ(client.ListFile("*", lines), 0);
    } else {
      EXPECT_EQ(client.Download("one.txt", &data), tsSuccessed);
      EXPECT_EQ(data.Data(), "1");
    }
  }
  const std::string log = server->Log();
  EXPECT_NE(log.find("login refused for \"nobody\""), std::string::npos) << log;
  // The log names a refused user but never holds a password.
  for (const char* pw : {"admin pass", "Admin pass", "guest pass"}) EXPECT_EQ(log.find(pw), std::string::npos);
}

TEST_F(ServerE2E, WithoutAnonymousAnEmptyPasswordIsRefused) {
  // Without --anonymous an empty password leaves the session with no class, while a real account
  // still logs in.
  auto server = Start({});
  TVEXLClient client;
  Client(client, *server, "<INSTALL>", "");
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.Station(), sttNone);
  MemoryStream data;
  EXPECT_EQ(client.Download("one.txt", &data), tsUnallowed);
  TVEXLClient user;
  Client(user, *server, "Bob", "bob's p\xC3\xA4ss");
  ASSERT_TRUE(user.Connect());
  EXPECT_EQ(user.Station(), sttUser);
}

TEST_F(ServerE2E, ReplacementKeyMaterial) {
  // Every row of the base table reversed: still permutations.
  KeyMaterial keys = KeyMaterial::Defaults();
  // The keys file is a header line followed by 16 rows of 16 numbers.
  std::string text = "CipherBaseTable:\n";
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      // Index r * 16 + 15 - c mirrors a column within its row: column 0 takes the default's column
      // 15, so each row keeps the same set of values.
      keys.CipherBaseTable[r * 16 + c] = KeyMaterial::Defaults().CipherBaseTable[r * 16 + 15 - c];
      text += std::to_string(keys.CipherBaseTable[r * 16 + c]) + " ";
    }
    text += "\n";
  }
  WriteFile(dir.Path("keys"), text);
  auto server = Start({"--keys", dir.Path("keys")});
  TVEXLClient plain;
  Client(plain, *server, "Bob", "bob's p\xC3\xA4ss");
  ASSERT_TRUE(plain.Connect());
  // The password cipher depends on the table, so a client with the default table cannot log in to
  // this server.
  EXPECT_EQ(plain.Station(), sttNone) << "default keys do not match";
  TVEXLClient keyed;
  keyed.Core().SetKeyMaterial(keys);
  Client(keyed, *server, "Bob", "bob's p\xC3\xA4ss");
  ASSERT_TRUE(keyed.Connect());
  EXPECT_EQ(keyed.Station(), sttUser);
}

// --- listings -------------------------------------------------------------------------

TEST_F(ServerE2E, ListingLines) {
  // The folders get the 2023 age so their listing lines differ from the files'.
  ASSERT_TRUE(SetPathAge(root + "/docs", kAge2023));
  ASSERT_TRUE(SetPathAge(root + "/docs/deep", kAge2023));
  auto server = Start();
  TVEXLClient client;
  Client(client, *server);
  const std::string a20 = std::to_string(kAge2020), a23 = std::to_string(kAge2023);
  std::vector<std::string> lines;

  EXPECT_EQ(client.ListFile("bin\\*.dll", lines), 2);
  // Each line is name|size,age,attribute; files here carry 32, and folders end in a backslash with
  // size 0 and 16.
  EXPECT_EQ(lines, (std::vector<std::string>{"a.dll|5," + a20 + ",32", "b.dll|5," + a20 + ",32"}));
  EXPECT_EQ(client.ListFile("bin/?.EXE", lines), 1) << "\"/\" as separator, masks ignore letter case";
  EXPECT_EQ(lines, (std::vector<std::string>{"c.exe|5," + a20 + ",32"}));
  // A bare folder name lists its files, not its subfolders.
  EXPECT_EQ(client.ListFile("docs", lines), 2) << "files only";
  EXPECT_EQ(lines, (std::vector<std::string>{"notes.txt|5," + a20 + ",32", "readme.txt|7," + a20 + ",32"}));

  EXPECT_EQ(client.List("docs", lines), 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"deep\\|0," + a23 + ",16", "notes.txt|5," + a20 + ",32",
                                             "readme.txt|7," + a20 + ",32"}));
  EXPECT_EQ(client.List("docs\\r*", lines), 1);

  // ListDir walks every folder below the given one with paths from it; bin's age was not pinned,
  // so only its prefix is checked.
  EXPECT_EQ(client.ListDir("", lines), 3);
  ASSERT_EQ(lines.size(), 3u) << client.LastError();  // the rows below index it
  EXPECT_EQ(lines[0].rfind("bin\\|0,", 0), 0u);
  EXPECT_EQ(lines[1], "docs\\|0," + a23 + ",16");
  EXPECT_EQ(lines[2], "docs\\deep\\|0," + a23 + ",16");

  // Search descends into subfolders, naming files relative to the folder searched.
  EXPECT_EQ(client.Search("docs\\*.txt", lines), 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"deep\\x.txt|6," + a20 + ",32", "notes.txt|5," + a20 + ",32",
                                             "readme.txt|7," + a20 + ",32"}));

  EXPECT_EQ(client.Summed("bin\\*.dll", lines), 2);
  // Summed puts the MD5 of the contents and a space before each listing line.
  EXPECT_EQ(lines, (std::vector<std::string>{MD5Hex("dll a") + " a.dll|5," + a20 + ",32",
                                             MD5Hex("dll b") + " b.dll|5," + a20 + ",32"}));

  // Nothing, a missing folder, a refused path: no lines, the answer ends.
  EXPECT_EQ(client.ListFile("bin\\*.zip", lines), 0);
  EXPECT_EQ(client.ListFile("missing\\*", lines), 0);
  EXPECT_EQ(client.LastRevert(), ">INEXISTENT");
  EXPECT_EQ(client.List("..\\", lines), 0);
  EXPECT_EQ(client.LastRevert(), ">UNALLOWED");
  EXPECT_TRUE(client.Connected());
}

TEST_F(ServerE2E, LinksOutOfTheRootAreNeverListed) {
  namespace fs = std::filesystem;
  // "up" leads from docs\\deep back to docs, a cycle that stays inside the root.
  fs::create_symlink("..", root + "/docs/deep/up");  // a loop inside the root
  auto server = Start();
  TVEXLClient client;
  Client(client, *server);
  std::vector<std::string> all;
  for (const auto& cmd : {std::string("ListFile"), std::string("List"), std::string("ListDir"), std::string("Search"),
                          std::string("Summed")}) {
    std::vector<std::string> lines;
    // Runs each listing command by name and gathers all their lines.
    const int n = cmd == "ListFile" ? client.ListFile("*", lines)
                  : cmd == "List"   ? client.List("", lines)
                  : cmd == "ListDir" ? client.ListDir("", lines)
                  : cmd == "Search"  ? client.Search("*", lines)
                                     : client.Summed("*", lines);
    EXPECT_GE(n, 1) << cmd;
    all.insert(all.end(), lines.begin(), lines.end());
  }
  for (const std::string& line : all) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("outside"), std::string::npos) << line;
    EXPECT_EQ(line.find(MD5Hex(kSecret)), std::string::npos) << line;
  }
  std::vector<std::string> search;
  client.Search("*.txt", search);
  EXPECT_EQ(std::count(search.begin(), search.end(), "docs\\deep\\x.txt|6," + std::to_string(kAge2020) + ",32"), 1)
      << "the loop is entered once";
}

// --- downloads ------------------------------------------------------------------------

TEST_F(ServerE2E, DownloadsOfZeroOneAndSeveralMiB) {
  auto server = Start();
  TVEXLClient client;
  Client(client, *server);
  // An empty file travels with size 0 and an empty block: it arrives as an
  // empty file with its age, and over an old file of the same name.
  WriteFile(local.Path("empty.txt"), "old contents");
  EXPECT_EQ(client.Download("empty.txt", local.Path("empty.txt"), oeoAlways), tsSuccessed) << client.LastError();
  EXPECT_TRUE(FileExists(local.Path("empty.txt")));
  EXPECT_EQ(ReadFile(local.Path("empty.txt")), "");
  EXPECT_EQ(GetPathAge(local.Path("empty.txt")), kAge2020);
  // The missing "fresh" folder is created for the target.
  EXPECT_EQ(client.Download("empty.txt", local.Path("fresh/empty.txt"), oeoAlways), tsSuccessed)
      << client.LastError();
  EXPECT_TRUE(FileExists(local.Path("fresh/empty.txt")));
  EXPECT_EQ(ReadFile(local.Path("fresh/empty.txt")), "");
  MemoryStream data;
  // The stream already holds bytes; a download replaces them rather than appending.
  ASSERT_TRUE(data.Write("stale", 5));
  EXPECT_EQ(client.Download("empty.txt", &data), tsSuccessed) << client.LastError();
  EXPECT_EQ(data.Size(), 0);
  // The session goes on.
  EXPECT_EQ(client.Download("one.txt", local.Path("one.txt"), oeoAlways), tsSuccessed) << client.LastError();
  EXPECT_EQ(ReadFile(local.Path("one.txt")), "1");
  EXPECT_EQ(GetPathAge(local.Path("one.txt")), kAge2020);
  EXPECT_EQ(client.Download("big.bin", local.Path("sub/big.bin"), oeoAlways), tsSuccessed) << client.LastError();
  EXPECT_TRUE(ReadFile(local.Path("sub/big.bin")) == big);
  EXPECT_EQ(client.Download("big.bin", &data), tsSuccessed);
  EXPECT_TRUE(data.Data() == big);
  // "/" as separator and a time point.
  EXPECT_EQ(client.Download("docs/deep/x.txt", &data, 12345), tsSuccessed);
  EXPECT_EQ(data.Data(), "deep x");
  EXPECT_EQ(client.Download("missing.txt", &data), tsInexistent);
  // A folder cannot be downloaded and is reported as missing.
  EXPECT_EQ(client.Download("docs", &data), tsInexistent);
  // The server logs each download's result and the number of bytes sent.
  EXPECT_NE(server->Log().find("download big.bin: tsSuccessed, " + std::to_string(big.size()) + " bytes"),
            std::string::npos)
      << server->Log();
}

TEST_F(ServerE2E, LockedFileIsReportedLocked) {
  auto server = Start();
  // An exclusive lock held by the test process while the server tries to read the file.
  const int fd = open((root + "/one.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  TVEXLClient client;
  Client(client, *server);
  MemoryStream data;
  EXPECT_EQ(client.Download("one.txt", &data), tsLocked);
  close(fd);
  // Once the lock is released, the same session downloads the file.
  EXPECT_EQ(client.Download("one.txt", &data), tsSuccessed);
}

TEST_F(ServerE2E, KeptAgeAndAttributesAreServedBack) {
  {
    FileStore store;
    // The store is opened on the root before the server starts and goes out of scope before Start.
    ASSERT_TRUE(store.Open(root).ok());
    ASSERT_TRUE(store.SetInfo("docs/readme.txt", kAge2023, faArchive | faHidden | faSysFile | faReadOnly).ok());
  }
  auto server = Start();
  TVEXLClient client;
  Client(client, *server);
  std::vector<std::string> lines;
  ASSERT_EQ(client.ListFile("docs\\readme.txt", lines), 1);
  // The kept age and attributes replace the file's own in the listing: 0x27 after the four flags
  // set above.
  EXPECT_EQ(lines[0], "readme.txt|7," + std::to_string(kAge2023) + "," + std::to_string(0x27));

  // Age-checked downloads: current copy, older copy, and by difference.
  MemoryStream data;
  std::uint32_t age = kAge2023, attr = 0;
  // The age passed in equals the served one, so nothing is sent.
  EXPECT_EQ(client.Download("docs\\readme.txt", &data, age, attr, 0, false), tsCancel);
  EXPECT_EQ(data.Size(), 0);
  age = kAge2020;
  // An older age gets the data, and age and attr are updated in place to the served values.
  EXPECT_EQ(client.Download("docs\\readme.txt", &data, age, attr, 0, false), tsSuccessed);
  EXPECT_EQ(data.Data(), "read me");
  EXPECT_EQ(age, kAge2023);
  EXPECT_EQ(attr, std::uint32_t(0x27));
  // Two more than the kept age: newer here, so the plain check cancels, while the last argument
  // true accepts any difference.
  age = kAge2023 + 2;  // newer here, but different
  EXPECT_EQ(client.Download("docs\\readme.txt", &data, age, attr, 0, false), tsCancel);
  EXPECT_EQ(client.Download("docs\\readme.txt", &data, age, attr, 0, true), tsSuccessed);
  EXPECT_EQ(age, kAge2023);

  // A file download takes the kept age.
  EXPECT_EQ(client.Download("docs\\readme.txt", local.Path("r.txt"), oeoAlways), tsSuccessed);
  EXPECT_EQ(GetPathAge(local.Path("r.txt")), kAge2023);
}

TEST_F(ServerE2E, OverwriteOptions) {
  auto server = Start();
  TVEXLClient client;
  Client(client, *server);
  struct TCase {
    TQXOverExistOption Option;
    std::uint32_t LocalAge;
    bool Replaced;
  };
  const std::uint32_t older = LocalTimeToDosAge({2019, 1, 1, 0, 0, 0});
  // oeoNone never replaces; oeoNew only when the local copy is older than the served 2020 age;
  // oeoDisaffinity only when the ages differ; oeoAlways always.
  const std::vector<TCase> cases = {
      {oeoNone, older, false},        {oeoNew, older, true},           {oeoNew, kAge2020, false},
      {oeoNew, kAge2023, false},      {oeoDisaffinity, kAge2020, false}, {oeoDisaffinity, kAge2023, true},
      {oeoAlways, kAge2020, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Option)) + " " + std::to_string(c.LocalAge));
    const std::string target = local.Path("over.txt");
    // The target is rewritten and re-aged before each case, so every row starts from the same old
    // copy.
    WriteFile(target, "old local copy");
    ASSERT_TRUE(SetPathAge(target, c.LocalAge));
    const TQXTransferState s = client.Download("docs\\readme.txt", target, c.Option);
    EXPECT_EQ(s, c.Replaced ? tsSuccessed : tsCancel);
    EXPECT_EQ(ReadFile(target), c.Replaced ? "read me" : "old local copy");
  }
}

// History copies are the receiver's work when the holder announces Subs 2
// and the receiver runs without a key-schedule callback (the client's own
// downloads always pass one and recycle the old file instead): the real
// server and the real receive engine over a bare connection.
TEST_F(ServerE2E, HistoryCopiesWhenTheServerAsksForThem) {
  {
    FileStore store;
    ASSERT_TRUE(store.Open(root).ok());
    // The extra argument 2 makes the served ">UPLOAD::" line end in ",2".
    ASSERT_TRUE(store.SetInfo("docs/notes.txt", kAge2023, faArchive, 2).ok());
  }
  auto server = Start();
  Connection c;
  BareLogin(c, *server);
  const std::string target = local.Path("notes.txt");
  for (int round = 1; round <= 2; ++round) {
    // The local copy is older than the served 2023 age, so oeoNew accepts the new data.
    WriteFile(target, "old " + std::to_string(round));
    ASSERT_TRUE(SetPathAge(target, kAge2020));
    ASSERT_EQ(c.WriteLine(">DOWNLOAD::docs\\notes.txt"), IOStatus::Ok);
    std::string line;
    ASSERT_EQ(c.ReadLine(line), IOStatus::Ok);
    ASSERT_EQ(line, ">UPLOAD::docs\\notes.txt|5," + std::to_string(kAge2023) + ",32,2");
    TQXPathInfo info;
    // Parses the description after the 9-character ">UPLOAD::" prefix, then points it at the local
    // target.
    info.Parse(line.substr(9));
    info.Path = target;
    TVEXLCore core;
    EXPECT_EQ(core.ReceiveFile(c, info, nullptr, oeoNew), tsHistory) << core.LastError();
    // After the block only ">READY" follows.
    EXPECT_EQ(Answer(c), (std::vector<std::string>{">READY"}));
    EXPECT_EQ(ReadFile(target), "notes");
    EXPECT_EQ(GetPathAge(target), kAge2023);
    // Round 1 keeps the old copy as notes.txt.^01 and round 2 as .^02, so the numbers grow and the
    // first copy is kept.
    EXPECT_EQ(ReadFile(target + ".^0" + std::to_string(round)), "old " + std::to_string(round));
  }
}

// A download broken off after more than 4 MiB leaves a partial file; the
// next one resumes from it and the server sends only the rest.
TEST_F(ServerE2E, InterruptedDownloadResumesFromItsPartialFile) {
  // Beyond the engine's smallest boundary (16 MiB), so the data goes
  // through a temporary file that can stay as the partial file.
  const std::string payload = Pattern(20 * kMiB + 5, 7);
  WriteFile(root + "/resume.bin", payload);
  ASSERT_TRUE(SetPathAge(root + "/resume.bin", kAge2023));
  auto server = Start();
  const std::string target = local.Path("resume.bin");
  std::int64_t brokeAt = 0;
  {
    TVEXLClient client;
    Client(client, *server);
    client.Core().SetBoundarySize(16);
    ASSERT_TRUE(client.Connect());
    // The progress callback breaks the connection once, after the running count passes 5 MiB;
    // brokeAt keeps it from firing again.
    client.Work().OnWork = [&](WorkMode, std::int64_t count) {
      if (brokeAt == 0 && count > 5 * kMiB) {
        brokeAt = count;
        client.Connection().Disconnect();
      }
    };
    EXPECT_EQ(client.Download("resume.bin", target, oeoAlways), tsFailed);
  }
  ASSERT_GT(brokeAt, 5 * kMiB);
  // The broken download leaves its partial file under ".!rc" and no final file.
  ASSERT_TRUE(FileExists(target + ".!rc"));
  const std::int64_t partial = std::int64_t(ReadFile(target + ".!rc").size());
  EXPECT_GT(partial, 4 * kMiB);
  EXPECT_FALSE(FileExists(target));

  TVEXLClient again;
  Client(again, *server);
  again.Core().SetBoundarySize(16);
  std::int64_t firstCount = -1;
  // Records the first progress count of the resumed download.
  again.Work().OnWork = [&](WorkMode, std::int64_t count) {
    if (firstCount < 0) firstCount = count;
  };
  EXPECT_EQ(again.Download("resume.bin", target, oeoAlways), tsSuccessed) << again.LastError();
  EXPECT_TRUE(ReadFile(target) == payload);
  EXPECT_FALSE(FileExists(target + ".!rc"));
  // Progress starts near the resume offset, not at zero.
  EXPECT_GT(firstCount, partial - 4 * kMiB) << "progress counts from the resume offset";
  const std::string log = server->Log();
  // The server sends only the rest: with a partial file of 5 MiB it would log 15728645 bytes from
  // 5242880.
  EXPECT_NE(log.find("download resume.bin: tsSuccessed, " + std::to_string(std::int64_t(payload.size()) - partial) +
                     " bytes from " + std::to_string(partial)),
            std::string::npos)
      << log;
}

TEST_F(ServerE2E, ConcurrentClients) {
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    // Six files of (i + 1) × 700 KiB + i bytes, each with its own pattern seed.
    contents.push_back(Pattern((i + 1) * 700 * 1024 + i, 100 + i));
    WriteFile(root + "/c" + std::to_string(i) + ".bin", contents.back());
  }
  auto server = Start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      TVEXLClient client;
      // Odd threads log in as Bob, and threads 0 and 3 use UTF-16LE.
      Client(client, *server, i % 2 ? "Bob" : "<INSTALL>", i % 2 ? "bob's p\xC3\xA4ss" : "",
             i % 3 == 0 ? "Unicode" : "UTF8");
      int ok = 0;
      for (int round = 0; round < 3; ++round) {
        // k rotates per round, so threads ask for different files at the same time.
        const int k = (i + round) % 6;
        MemoryStream data;
        std::vector<std::string> lines;
        ok += client.Download("c" + std::to_string(k) + ".bin", &data) == tsSuccessed && data.Data() == contents[k];
        // Each thread writes only its own local file "t" plus its index.
        ok += client.Download("c" + std::to_string(k) + ".bin", local.Path("t" + std::to_string(i)), oeoAlways) ==
                  tsSuccessed &&
              ReadFile(local.Path("t" + std::to_string(i))) == contents[k];
        ok += client.ListFile("c*.bin", lines) == 6;
      }
      // Three checks in each of three rounds: 9 means every one passed.
      if (ok == 9) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 6) << server->Log();
}

// --- hostile clients -------------------------------------------------------------------

std::vector<std::string> HostileDownloads() {
  // Parent steps with either separator, absolute, network and drive paths, links out of the root,
  // odd dot forms, a stream suffix, and ".." paths that would end inside the root.
  return {"..\\secret.txt",      "../secret.txt",        "docs\\..\\..\\secret.txt", "docs/../../secret.txt",
          "docs\\deep\\..\\..\\..\\secret.txt", "..",    "..\\",                     ".\\..\\secret.txt",
          "docs\\.\\..\\..\\secret.txt",        "...\\secret.txt", ".. \\secret.txt",
          "\\secret.txt",        "/secret.txt",          "\\\\localhost\\secret.txt", "C:\\secret.txt",
          "C:secret.txt",        "secret-link",          "docs\\rel-secret",          "outside\\secret.txt",
          "outside/secret.txt",  "docs//..//..//secret.txt", "docs\\deep\\..",         ".vexl-meta\\x",
          "one.txt\\..\\..\\secret.txt", "one.txt:stream",  "docs\\..\\one.txt"};
}

TEST_F(ServerE2E, HostileClientPathsInEveryEncoding) {
  auto server = Start();
  const TTextEncoding encodings[] = {TTextEncoding::UTF8, TTextEncoding::UTF16LE, TTextEncoding::UTF16BE,
                                     TTextEncoding::EightBit, TTextEncoding::ASCII, TTextEncoding::UTF7,
                                     TTextEncoding::Default};
  for (const TTextEncoding e : encodings) {
    SCOPED_TRACE(TextEncodingName(e));
    Connection c;
    BareLogin(c, *server, e);
    for (const std::string& path : HostileDownloads()) {
      SCOPED_TRACE(path);
      ASSERT_EQ(c.WriteLine(">DOWNLOAD::" + path), IOStatus::Ok);
      const auto answer = Answer(c);
      // Each refusal is exactly two lines: a refusal or ">INEXISTENT", then ">READY".
      ASSERT_EQ(answer.size(), 2u) << testing::PrintToString(answer);
      EXPECT_TRUE(answer[0].rfind(">UNALLOWED::", 0) == 0 || answer[0] == ">INEXISTENT") << answer[0];
      EXPECT_EQ(answer[1], ">READY");
      for (const char* cmd : {">FILE::", ">LIST::", ">DIR::", ">SEARCH::", ">SUMMED::"}) {
        ASSERT_EQ(c.WriteLine(cmd + path), IOStatus::Ok);
        const auto lines = Answer(c);
        for (const auto& l : lines) {
          // Listing commands may answer only with keyword lines, never a data line.
          EXPECT_TRUE(l.empty() || l[0] == '>') << cmd << " gave data line " << l;
          EXPECT_EQ(l.find(MD5Hex(kSecret)), std::string::npos);
        }
      }
    }
    // The session is still good.
    c.WriteLine(">DOWNLOAD::one.txt");
    std::string line;
    ASSERT_EQ(c.ReadLine(line), IOStatus::Ok);
    EXPECT_EQ(line.rfind(">UPLOAD::one.txt|1,", 0), 0u) << line;
    c.WriteLine(">CANCEL");
    EXPECT_EQ(Answer(c), (std::vector<std::string>{">READY"}));
  }
  // The secret's text must not appear in the log either.
  EXPECT_EQ(server->Log().find(kSecret), std::string::npos);
}

TEST_F(ServerE2E, HostilePathsThroughTheClientNeverReachTheSecret) {
  auto server = Start();
  TVEXLClient client;
  Client(client, *server, "admin", "admin pass");
  for (const std::string& path : HostileDownloads()) {
    SCOPED_TRACE(path);
    MemoryStream data;
    const TQXTransferState s = client.Download(path, &data);
    // These two paths stay inside the root, but the ".." in them is still refused.
    if (path == "docs\\..\\one.txt" || path == "docs\\deep\\..") {
      EXPECT_NE(s, tsSuccessed);  // ".." is refused even where it would stay inside
    }
    EXPECT_NE(data.Data(), kSecret);
    EXPECT_EQ(data.Size(), 0);
  }
}

TEST_F(ServerE2E, MalformedInputEndsOnlyThatSession) {
  auto server = Start();
  {
    Connection c;
    BareLogin(c, *server);
    // An over-long line closes the session.
    c.WriteRaw(std::string(20000, 'x').data(), 20000);
    c.WriteLine("");
    std::string line;
    EXPECT_NE(c.ReadLine(line), IOStatus::Ok);
  }
  {
    // A password step that is no cipher text is a failed login.
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", server->Port(), 3000), IOStatus::Ok);
    c.SetReadTimeout(10000);
    c.WriteLine(">LOGIN::admin");
    std::string ident;
    ASSERT_EQ(c.ReadLine(ident), IOStatus::Ok);
    // A plain password instead of cipher text gets the same answer as a wrong password.
    c.WriteLine(">PASSWORD::admin pass");
    EXPECT_EQ(Answer(c), (std::vector<std::string>{">FAILED::wrong user name or password", ">READY"}));
  }
  // After both bad sessions the server still serves a new client.
  TVEXLClient client;
  Client(client, *server);
  MemoryStream data;
  EXPECT_EQ(client.Download("one.txt", &data), tsSuccessed);
}

}  // namespace
}  // namespace vexl
