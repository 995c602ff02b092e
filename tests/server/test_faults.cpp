// The fault matrix: downloads from the real vexl-server through a fault
// proxy that breaks the connection at every step of a transfer or damages
// a byte of the data block, plain, compressed and enciphered, small and
// above the engine's boundary. For every row: nothing wrong is ever placed,
// a partial file stays exactly when a broken block had put more than 4 MiB
// into a temporary file, the next attempt completes with the same bytes,
// and a finished run leaves no temporary file. The table of rows and what
// each attempt gave is printed at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "fault_proxy.h"
#include "server/jobs.h"
#include "server/paths.h"
#include "server/store.h"
#include "server_process.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/placement.h"

namespace vexl {
namespace {

using test::AddAccount;
using test::Pattern;
using test::ReadFile;
using test::TDirection;
using test::TempDir;
using test::TFault;
using test::TFaultProxy;
using test::TServerProcess;
using test::WriteFile;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint16_t kBoundaryMiB = 16;
const std::uint32_t kAge = LocalTimeToDosAge({2024, 3, 4, 5, 6, 8});
constexpr const char* kUser = "fixer";
constexpr const char* kPassword = "fixer pw";
constexpr const char* kCryptogram = "fault crypt";

enum class TMode { Plain, Compressed, Enciphered };
// The fastest level: every level takes the same road through the container,
// and a row compresses its file again on every attempt.
constexpr std::uint8_t kLevel = 1;
const char* ModeName(TMode m) {
  return m == TMode::Plain ? "plain" : m == TMode::Compressed ? "compressed" : "enciphered";
}

// --- the proxy itself -------------------------------------------------------

// A raw loopback server for the proxy's own test: it sends its bytes, ends
// its sending side and keeps what it received until the client ended.
class TRawServer {
 public:
  explicit TRawServer(std::string bytes) : FSend(std::move(bytes)) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FListener, 1);
    getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] {
      const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread writer([&] {
        send(fd, FSend.data(), FSend.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
      });
      Received = ReadAll(fd);
      writer.join();
      close(fd);
    });
  }
  ~TRawServer() {
    if (FThread.joinable()) FThread.join();
    close(FListener);
  }
  std::uint16_t Port() const { return FPort; }
  void Join() { FThread.join(); }

  static std::string ReadAll(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, std::size_t(n));
    return all;
  }

  std::string Received;

 private:
  std::string FSend;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
};

// Sends the bytes to the proxy and reads what comes back until the end.
std::string RawExchange(std::uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<no connection>";
  }
  std::thread writer([&] {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  });
  std::string got = TRawServer::ReadAll(fd);
  writer.join();
  close(fd);
  return got;
}

TEST(FaultProxy, CutsFlipsAndStallsWhereTheScriptSays) {
  const std::string down = Pattern(300000, 3) + "\r\n>MARK::123\r\n" + Pattern(200000, 4);
  const std::string up = Pattern(100000, 5) + ">HELLO" + Pattern(1000, 6);
  const std::size_t mark = down.find(">MARK::");
  const std::size_t markLineEnd = down.find('\n', mark) + 1;
  const std::size_t hello = up.find(">HELLO");
  // What must arrive at the client and at the server; without a value, a
  // beginning of what was sent (a cut ends both directions wherever the
  // other one was).
  struct TCase {
    const char* What;
    std::vector<TFault> Faults;
    std::optional<std::string> Down, Up;
    // At most this much may reach the server (a cut resets the connection,
    // and what was in flight may be lost, as on a broken link).
    std::size_t UpAtMost = std::string::npos;
  };
  std::string flipped = down;
  flipped[1234] = char(~flipped[1234]);
  std::string flippedAfterLine = down;
  flippedAfterLine[markLineEnd + 7] = char(~flippedAfterLine[markLineEnd + 7]);
  const std::vector<TCase> cases = {
      {"nothing", {}, down, up},
      {"cut to the client at byte 1000", {TFault::Cut(TDirection::ToClient).At(1000)}, down.substr(0, 1000), {}},
      {"cut to the server at byte 0", {TFault::Cut(TDirection::ToServer).At(0)}, {}, ""},
      {"cut after an anchor", {TFault::Cut(TDirection::ToClient).After(">MARK::").Plus(2)},
       down.substr(0, mark + 9), {}},
      {"cut after the anchor's line", {TFault::Cut(TDirection::ToClient).After(">MARK::").EndOfLine().Plus(5)},
       down.substr(0, markLineEnd + 5), {}},
      {"cut before an anchor", {TFault::Cut(TDirection::ToServer).Before(">HELLO")}, {}, {}, hello},
      {"flip at byte 1234", {TFault::Flip(TDirection::ToClient).At(1234)}, flipped, up},
      {"flip after the anchor's line", {TFault::Flip(TDirection::ToClient).After(">MARK::").EndOfLine().Plus(7)},
       flippedAfterLine, up},
      {"stall", {TFault::Stall(TDirection::ToClient, std::chrono::milliseconds(50)).At(4000)}, down, up},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRawServer server(down);
    TFaultProxy proxy(server.Port(), {c.Faults});
    ASSERT_TRUE(proxy.Started());
    const std::string got = RawExchange(proxy.Port(), up);
    ASSERT_TRUE(proxy.WaitEnded(0));
    server.Join();
    EXPECT_EQ(proxy.Fired(0), int(c.Faults.size()));
    const auto check = [](const std::string& got, const std::optional<std::string>& exact, const std::string& sent) {
      if (exact) {
        EXPECT_EQ(got.size(), exact->size());
        EXPECT_TRUE(got == *exact);
      } else {
        EXPECT_LE(got.size(), sent.size());
        EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "a beginning of what was sent";
      }
    };
    check(got, c.Down, down);
    check(server.Received, c.Up, up);
    if (c.UpAtMost != std::string::npos) {
      EXPECT_EQ(proxy.Carried(0, TDirection::ToServer), c.UpAtMost) << "the proxy let through all before the anchor";
      EXPECT_LE(server.Received.size(), c.UpAtMost) << "nothing from the anchor on goes through";
    }
    EXPECT_EQ(proxy.Carried(0, TDirection::ToClient), got.size());
  }
}

// One attempt of a row: the faults of its connection and what must come of
// it. Partial: a partial file must stay afterwards.
struct TAttempt {
  std::vector<TFault> Faults;
  bool Succeeds = false;
  bool Partial = false;
};

struct TRow {
  std::string Step;
  bool Large = false;
  std::vector<TAttempt> Attempts;  // then one clean attempt that must complete
  bool LastResumes = false;        // the clean attempt continues a partial file
};

// The data block begins after the line ">RECEIVE::SIZE" and its count (4
// bytes below 2 GiB).
TFault InBlock(TFault f, std::uint64_t offset) { return f.After(">RECEIVE::").EndOfLine().Plus(4 + offset); }

TFault ToClient() { return TFault::Cut(TDirection::ToClient); }
TFault ToServer() { return TFault::Cut(TDirection::ToServer); }
TFault FlipToClient() { return TFault::Flip(TDirection::ToClient); }

// A cut late in the block of a large payload: more than 4 MiB arrived,
// the partial file stays.
TAttempt BrokenLate() { return {{InBlock(ToClient(), 10 * kMiB)}, false, true}; }

std::vector<TRow> Rows() {
  std::vector<TRow> rows;
  // Small payloads travel in memory: no partial file ever.
  rows.push_back({"announcement", false, {{{ToClient().After(">UPLOAD::").Plus(3)}}}});
  rows.push_back({"whole-payload digest line", false, {{{ToClient().After(">BLAKE3::").Plus(10)}}}});
  rows.push_back({">RECEIVE line", false, {{{ToClient().After(">RECEIVE::").Plus(1)}}}});
  rows.push_back({"inside the block", false, {{{InBlock(ToClient(), 50000)}}}});
  rows.push_back({"before the final status line", false, {{{ToServer().Before(">SUCCESSED")}, true}}});
  rows.push_back({"flipped byte in the block", false, {{{InBlock(FlipToClient(), 1000)}}}});
  // Large payloads go through a temporary file that may stay as partial
  // file; the resume steps follow a first attempt broken late.
  rows.push_back({"announcement", true, {{{ToClient().After(">UPLOAD::").Plus(3)}}}});
  rows.push_back({">RECEIVE line", true, {{{ToClient().After(">RECEIVE::").Plus(1)}}}});
  rows.push_back({"inside the block, before 4 MiB", true, {{{InBlock(ToClient(), 2 * kMiB)}}}});
  rows.push_back({"inside the block, after 4 MiB", true, {BrokenLate()}, true});
  rows.push_back({"resume offer", true, {BrokenLate(), {{ToServer().After(">SEND::|").Plus(2)}, false, true}}, true});
  rows.push_back({"holder's >POSITION", true, {BrokenLate(), {{ToClient().After(">POSITION::").Plus(5)}, false, true}},
                  true});
  rows.push_back({"receiver's >POSITION answer", true,
                  {BrokenLate(), {{ToServer().After(">POSITION::").Plus(1)}, false, true}}, true});
  rows.push_back({">BEGIN", true, {BrokenLate(), {{ToClient().After(">BEGIN::").Plus(1)}, false, true}}, true});
  rows.push_back({">RECEIVE after a resume", true,
                  {BrokenLate(), {{ToClient().After(">RECEIVE::").Plus(1)}, false, true}}, true});
  rows.push_back({"inside the resumed block", true,
                  {BrokenLate(), {{InBlock(ToClient(), 1 * kMiB)}, false, true}}, true});
  rows.push_back({"before the final status line", true, {{{ToServer().Before(">SUCCESSED")}, true}}});
  rows.push_back({"flipped byte early in the block", true, {{{InBlock(FlipToClient(), 1000)}}}});
  rows.push_back({"flipped byte late in the block", true, {{{InBlock(FlipToClient(), 16 * kMiB)}}}});
  // A damaged byte that a broken block leaves in the partial file: inside
  // the last 4 MiB the position check moves back over it (a second
  // ">POSITION", which the second row cuts); before them only the whole
  // payload's digest catches it, and the partial file goes.
  rows.push_back({"flip in the partial's last 4 MiB, then resume", true,
                  {{{InBlock(FlipToClient(), 9 * kMiB), InBlock(ToClient(), 10 * kMiB)}, false, true}},
                  true});
  rows.push_back({"second holder's >POSITION", true,
                  {{{InBlock(FlipToClient(), 9 * kMiB), InBlock(ToClient(), 10 * kMiB)}, false, true},
                   {{ToClient().After(">POSITION::", 2).Plus(5)}, false, true}},
                  true});
  rows.push_back({"flip early in the partial, then resume", true,
                  {{{InBlock(FlipToClient(), 1000), InBlock(ToClient(), 10 * kMiB)}, false, true},
                   {{}, false, false}}});
  rows.push_back({"stall inside the block", true,
                  {{{InBlock(TFault::Stall(TDirection::ToClient, std::chrono::milliseconds(300)), 3 * kMiB)},
                    true}}});
  return rows;
}

// Whether two files hold the same bytes, read piece by piece.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream x(test::FsPath(a), std::ios::binary), y(test::FsPath(b), std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), std::size_t(x.gcount())) != 0) return false;
  }
}

// Files in a folder other than the one named.
std::vector<std::string> Others(const std::string& folder, const std::string& keep) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string() != keep) left.push_back(e.path().filename().string());
  return left;
}

// The served tree, an account with a cryptogram, and the original bytes of
// every served file beside it.
class FaultRig {
 public:
  FaultRig() {
    namespace fs = std::filesystem;
    root = dir.Path("root");
    originals = dir.Path("originals");
    fs::create_directories(root);
    fs::create_directories(originals);
    accounts = dir.Path("accounts");
    AddAccount(accounts, kUser, "USER", kPassword);
  }

  // The payload of a mode and size in the served tree, its stored form
  // made by the server's own payload jobs. The bytes come in pieces of at
  // most 64 MiB, so that a payload beyond 2 GiB is never held whole.
  std::string Serve(TMode mode, std::uint64_t size, const std::string& label) {
    const std::string name = std::string(ModeName(mode)) + "-" + label + ".bin";
    {
      std::ofstream out(test::FsPath(originals + "/" + name), std::ios::binary | std::ios::trunc);
      for (std::uint64_t at = 0, piece = 0; at < size; ++piece) {
        const std::uint64_t n = std::min<std::uint64_t>(64 * kMiB, size - at);
        const std::string bytes = Pattern(std::size_t(n), unsigned(mode) * 1000 + unsigned(size % 977) + unsigned(piece));
        out.write(bytes.data(), std::streamsize(n));
        at += n;
      }
      EXPECT_TRUE(out.good());
    }
    std::error_code ec;
    std::filesystem::copy_file(test::FsPath(originals + "/" + name), test::FsPath(root + "/" + name), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(SetPathAge(root + "/" + name, kAge));
    if (mode != TMode::Plain) {
      FileStore store;
      EXPECT_TRUE(store.Open(root).ok());
      PayloadJobRequest job;
      job.Relative = name;
      job.Kind = mode == TMode::Compressed ? PayloadJob::Compress : PayloadJob::Encrypt;
      job.Level = kLevel;
      job.Key = std::string(kCryptogram) + kUser;
      const Error e = RunPayloadJob(store, job, {});
      EXPECT_TRUE(e.ok()) << e.Message();
    }
    return name;
  }

  void Client(TVEXLClient& c, const std::string& address) const {
    c.SetServer(address);
    c.SetUsername(kUser);
    c.SetPassword(kPassword);
    c.SetPasswordOutsideTls(true);  // the plain address through the fault proxy
    c.SetCryptogram(kCryptogram);
    c.SetTextEncoding("UTF8");
    c.SetReadTimeout(5000);
    c.Core().SetBoundarySize(kBoundaryMiB);
  }

  // Runs one row against the file name through a fault proxy in front of
  // the server; adds its line to the table.
  void RunRow(const TServerProcess& server, const TRow& row, TMode mode, const std::string& name,
              const std::string& sizeText, std::vector<std::string>& table) const {
    SCOPED_TRACE(std::string(ModeName(mode)) + " " + sizeText + ": " + row.Step);
    const std::string original = originals + "/" + name;
    const std::uint64_t stored = std::filesystem::file_size(test::FsPath(root + "/" + name));
    TempDir local;
    const std::string target = local.Path(name);
    std::vector<std::vector<TFault>> script;
    for (const TAttempt& a : row.Attempts) script.push_back(a.Faults);
    TFaultProxy proxy(server.Port(), script);
    ASSERT_TRUE(proxy.Started());
    std::string outcome;
    int connection = 0;
    for (const TAttempt& a : row.Attempts) {
      TVEXLClient client;
      Client(client, proxy.Address());
      const TQXTransferState state = client.Download(name, target, oeoAlways);
      client.Disconnect();
      ASSERT_TRUE(proxy.WaitEnded(connection));
      EXPECT_EQ(proxy.Fired(connection), int(a.Faults.size())) << "every fault of the attempt happened";
      const bool partial = FileExists(target + ".!rc");
      outcome += std::string(TransferStateName(state)) + (partial ? "+partial" : "") + ", ";
      EXPECT_EQ(state == tsSuccessed, a.Succeeds) << TransferStateName(state) << ": " << client.LastError();
      // Never wrong data in place: a success placed the very bytes, a
      // failure placed nothing.
      if (state == tsSuccessed) {
        EXPECT_TRUE(SameFiles(target, original)) << "placed data differs";
        EXPECT_TRUE(DeletePath(target).ok());
      } else {
        EXPECT_FALSE(FileExists(target)) << "a failed attempt placed a file";
      }
      EXPECT_EQ(partial, a.Partial);
      if (partial) {
        const std::uint64_t kept = std::filesystem::file_size(test::FsPath(target + ".!rc"));
        EXPECT_GT(kept, 4 * kMiB);
        EXPECT_LT(kept, stored);
      }
      ++connection;
    }
    // The next attempt completes, byte-identical, and leaves nothing else.
    TVEXLClient client;
    Client(client, proxy.Address());
    const TQXTransferState state = client.Download(name, target, oeoAlways);
    client.Disconnect();
    ASSERT_TRUE(proxy.WaitEnded(connection));
    const std::uint64_t carried = proxy.Carried(connection, TDirection::ToClient);
    EXPECT_EQ(state, tsSuccessed) << client.LastError();
    EXPECT_TRUE(SameFiles(target, original)) << "the completed file differs";
    EXPECT_EQ(GetPathAge(target), kAge);
    EXPECT_EQ(Others(local.Path(""), name), std::vector<std::string>{}) << "temporary files left behind";
    if (row.LastResumes)
      EXPECT_LT(carried, stored) << "the last attempt resumed";
    else
      EXPECT_GT(carried, stored) << "the last attempt sent everything";
    outcome += std::string("-> ") + TransferStateName(state) + (row.LastResumes ? " (resumed)" : "");
    char line[512];
    std::snprintf(line, sizeof line, "%-10s %-6s %-46s %s", ModeName(mode), sizeText.c_str(), row.Step.c_str(),
                  outcome.c_str());
    table.push_back(line);
  }

  // Downloads never leave a temporary file in the served tree either.
  void ExpectNoTemporaryFilesServed() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(test::FsPath(root)))
      EXPECT_FALSE(IsTempFile(e.path().string())) << e.path();
  }

  static std::string Header() {
    char line[512];
    std::snprintf(line, sizeof line, "%-10s %-6s %-46s %s", "mode", "size", "step",
                  "attempts (state, partial) -> final");
    return line;
  }

  TempDir dir;
  std::string root, originals, accounts;
};

class FaultMatrix : public ::testing::TestWithParam<TMode> {};

TEST_P(FaultMatrix, DownloadsSurviveEveryBreakAndDamage) {
  const TMode mode = GetParam();
  FaultRig rig;
  const std::string small = rig.Serve(mode, 200 * 1024 + 3, "small");
  const std::string large = rig.Serve(mode, (kBoundaryMiB + 1) * kMiB + 5, "large");
  TServerProcess server(rig.root, {"--accounts", rig.accounts});
  ASSERT_TRUE(server.Started());
  std::vector<std::string> table = {FaultRig::Header()};
  for (const TRow& row : Rows())
    rig.RunRow(server, row, mode, row.Large ? large : small, row.Large ? "17MiB" : "200KiB", table);
  rig.ExpectNoTemporaryFilesServed();
  for (const std::string& t : table) std::cout << t << "\n";
}

// Beyond 2 GiB the block's count is 8 bytes wide. A run on purpose
// (scripts/faults.sh): it moves several GiB. A block broken after 1 GiB
// stays as partial file; the resumed block gets a damaged byte far before
// its last 4 MiB, which only the whole payload's digest catches (and the
// partial file goes); the next attempt completes from the start.
TEST(FaultMatrixLarge, DISABLED_DownloadBeyondTwoGiB) {
  FaultRig rig;
  const std::uint64_t size = 2 * 1024 * kMiB + 3 * kMiB + 7;
  const std::string name = rig.Serve(TMode::Plain, size, "2GiB");
  TServerProcess server(rig.root, {"--accounts", rig.accounts});
  ASSERT_TRUE(server.Started());
  const auto inLargeBlock = [](TFault f, std::uint64_t offset) {
    return f.After(">RECEIVE::").EndOfLine().Plus(8 + offset);
  };
  std::vector<std::string> table = {FaultRig::Header()};
  rig.RunRow(server,
             {"cut after 1 GiB, flipped byte in the resumed block", true,
              {{{inLargeBlock(ToClient(), 1024 * kMiB)}, false, true},
               {{inLargeBlock(FlipToClient(), 100 * kMiB)}, false, false}}},
             TMode::Plain, name, "2GiB+", table);
  rig.RunRow(server, {"cut after 2 GiB + 1 MiB", true, {{{inLargeBlock(ToClient(), 2048 * kMiB + kMiB)}, false, true}}, true},
             TMode::Plain, name, "2GiB+", table);
  rig.ExpectNoTemporaryFilesServed();
  for (const std::string& t : table) std::cout << t << "\n";
}

// --- uploads ------------------------------------------------------------------

// An upload row: the holder is the client now, so its lines go to the
// server and the receiver's lines come to the client. ServerSees: the
// server gets the whole announcement and logs the attempt's outcome.
struct TUpAttempt {
  std::vector<TFault> Faults;
  bool ServerPlaces = false;   // the server has the new file afterwards
  bool Partial = false;        // the server keeps a partial file
  bool ServerSees = true;
};
struct TUpRow {
  std::string Step;
  bool Large = false;
  std::vector<TUpAttempt> Attempts;
  bool LastResumes = false;
};

TFault UpBlock(TFault f, std::uint64_t offset) { return f.After(">RECEIVE::").EndOfLine().Plus(4 + offset); }

std::vector<TUpRow> UpRows() {
  const TFault toServer = TFault::Cut(TDirection::ToServer), toClient = TFault::Cut(TDirection::ToClient);
  const TFault flip = TFault::Flip(TDirection::ToServer);
  const TUpAttempt late = {{UpBlock(toServer, 10 * kMiB)}, false, true};
  std::vector<TUpRow> rows;
  rows.push_back({"announcement", false, {{{toServer.After(">UPLOAD::").Plus(3)}, false, false, false}}});
  rows.push_back({"whole-payload digest line", false, {{{toServer.After(">BLAKE3::").Plus(10)}}}});
  rows.push_back({">RECEIVE line", false, {{{toServer.After(">RECEIVE::").Plus(1)}}}});
  rows.push_back({"inside the block", false, {{{UpBlock(toServer, 50000)}}}});
  rows.push_back({"before the final status line", false, {{{toClient.Before(">SUCCESSED").Following(">SEND")}, true}}});
  rows.push_back({"flipped byte in the block", false, {{{UpBlock(flip, 1000)}}}});
  rows.push_back({"inside the block, before 4 MiB", true, {{{UpBlock(toServer, 2 * kMiB)}}}});
  rows.push_back({"inside the block, after 4 MiB", true, {late}, true});
  rows.push_back({"resume offer", true, {late, {{toClient.After(">SEND::|").Plus(2)}, false, true}}, true});
  rows.push_back({"holder's >POSITION", true, {late, {{toServer.After(">POSITION::").Plus(5)}, false, true}}, true});
  rows.push_back({"receiver's >POSITION answer", true,
                  {late, {{toClient.After(">POSITION::").Plus(1)}, false, true}}, true});
  rows.push_back({">BEGIN", true, {late, {{toServer.After(">BEGIN::").Plus(1)}, false, true}}, true});
  rows.push_back({"inside the resumed block", true, {late, {{UpBlock(toServer, kMiB)}, false, true}}, true});
  rows.push_back({"before the final status line", true, {{{toClient.Before(">SUCCESSED").Following(">SEND")}, true}}});
  rows.push_back({"flipped byte early in the block", true, {{{UpBlock(flip, 1000)}}}});
  rows.push_back({"flip early in the partial, then resume", true,
                  {{{UpBlock(flip, 1000), UpBlock(toServer, 10 * kMiB)}, false, true}, {{}, false, false}}});
  return rows;
}

class UploadFaults : public ::testing::TestWithParam<TMode> {};

TEST_P(UploadFaults, UploadsSurviveEveryBreakAndDamage) {
  const TMode mode = GetParam();
  FaultRig rig;
  const std::string state = rig.dir.Path("state");
  std::filesystem::create_directories(rig.root + "/drop");
  const test::TRunResult share =
      test::RunProgram({test::ServerBinary(), "share", "--state", state, "--root", rig.root, "drop", "drop", kUser});
  ASSERT_EQ(share.Status, 0) << share.Err;
  TServerProcess server(rig.root, {"--accounts", rig.accounts, "--state", state});
  ASSERT_TRUE(server.Started());
  const std::uint32_t oldAge = LocalTimeToDosAge({2020, 1, 2, 3, 4, 6});
  const auto uploadsLogged = [&](const std::string& remote) {
    const std::string log = server.Log(), text = "upload " + remote + " (";
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  std::vector<std::string> table = {FaultRig::Header()};
  for (const TUpRow& row : UpRows()) {
    const std::string name = std::string(ModeName(mode)) + (row.Large ? "-large" : "-small") + "-" +
                             std::to_string(table.size()) + ".bin";
    SCOPED_TRACE(std::string("upload ") + ModeName(mode) + " " + (row.Large ? "17MiB" : "200KiB") + ": " + row.Step);
    // The server's old file with kept age and attributes, and the new local one.
    const std::string served = rig.root + "/drop/" + name, old = Pattern(1000 + table.size(), 50);
    WriteFile(served, old);
    {
      FileStore store;
      ASSERT_TRUE(store.Open(rig.root).ok());
      ASSERT_TRUE(store.SetInfo("drop/" + name, oldAge, faArchive | faReadOnly).ok());
    }
    const auto describe = [&] {
      FileStore store;
      EXPECT_TRUE(store.Open(rig.root).ok());
      return store.Describe("drop/" + name).value_or(TQXPathInfo());
    };
    const TQXPathInfo oldInfo = describe();
    TempDir local;
    const std::string source = local.Path(name);
    const std::string content = Pattern(row.Large ? std::size_t((kBoundaryMiB + 1) * kMiB + 5) : 200 * 1024 + 3,
                                        unsigned(mode) * 7 + unsigned(table.size()));
    WriteFile(source, content);
    ASSERT_TRUE(SetPathAge(source, kAge));
    const std::uint8_t level = mode == TMode::Compressed ? kLevel : 0;
    const bool encrypt = mode == TMode::Enciphered;
    std::vector<std::vector<TFault>> script;
    for (const TUpAttempt& a : row.Attempts) script.push_back(a.Faults);
    TFaultProxy proxy(server.Port(), script);
    ASSERT_TRUE(proxy.Started());
    std::string outcome;
    int connection = 0, logged = 0;
    const std::string remote = "\\drop\\" + name;
    for (const TUpAttempt& a : row.Attempts) {
      TVEXLClient client;
      rig.Client(client, proxy.Address());
      const TQXTransferState state = client.Upload(source, "drop\\" + name, level, encrypt, false);
      client.Disconnect();
      ASSERT_TRUE(proxy.WaitEnded(connection));
      EXPECT_EQ(proxy.Fired(connection), int(a.Faults.size())) << "every fault of the attempt happened";
      // The server has dealt with the attempt once it logged it.
      if (a.ServerSees) ++logged;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (uploadsLogged(remote) < logged && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(uploadsLogged(remote), logged) << server.Log();
      // The upload arrives under its staging name: that is where its partial
      // file stays for the resume.
      const bool partial = FileExists(rig.root + "/drop/" + StagingName(name) + ".!rc");
      outcome += std::string(TransferStateName(state)) + (partial ? "+partial" : "") + ", ";
      EXPECT_NE(state, tsSuccessed) << "every scripted attempt breaks before the holder hears the outcome";
      EXPECT_EQ(partial, a.Partial);
      if (a.ServerPlaces) {
        MemoryStream back;
        EXPECT_EQ(client.Download("drop\\" + name, &back), tsSuccessed) << client.LastError();
        EXPECT_TRUE(back.Data() == content) << "the server placed other bytes";
        client.Disconnect();
        ++connection;  // the download back came through the proxy too
        ASSERT_TRUE(proxy.WaitEnded(connection));
      } else {
        // A broken upload leaves the server's file and its kept attributes.
        EXPECT_TRUE(ReadFile(served) == old) << "the server's file changed";
        const TQXPathInfo now = describe();
        EXPECT_EQ(now.Age, oldInfo.Age);
        EXPECT_EQ(now.Attr, oldInfo.Attr);
        EXPECT_EQ(now.Size, oldInfo.Size);
      }
      ++connection;
    }
    TVEXLClient client;
    rig.Client(client, proxy.Address());
    const TQXTransferState state = client.Upload(source, "drop\\" + name, level, encrypt, false);
    EXPECT_EQ(state, tsSuccessed) << client.LastError();
    client.Disconnect();
    ASSERT_TRUE(proxy.WaitEnded(connection));
    const std::uint64_t carried = proxy.Carried(connection, TDirection::ToServer);
    MemoryStream back;
    EXPECT_EQ(client.Download("drop\\" + name, &back), tsSuccessed) << client.LastError();
    EXPECT_TRUE(back.Data() == content) << "the uploaded file differs";
    client.Disconnect();
    const std::uint64_t stored = std::filesystem::file_size(test::FsPath(served));
    if (row.LastResumes)
      EXPECT_LT(carried, stored) << "the last attempt resumed";
    else
      EXPECT_GT(carried, stored) << "the last attempt sent everything";
    EXPECT_EQ(Others(local.Path(""), name), std::vector<std::string>{}) << "temporary files left by the sender";
    for (const auto& e : std::filesystem::directory_iterator(test::FsPath(rig.root + "/drop")))
      EXPECT_FALSE(IsTempFile(e.path().string())) << e.path();
    outcome += std::string("-> ") + TransferStateName(state) + (row.LastResumes ? " (resumed)" : "");
    char line[512];
    std::snprintf(line, sizeof line, "up %-7s %-6s %-46s %s", ModeName(mode), row.Large ? "17MiB" : "200KiB",
                  row.Step.c_str(), outcome.c_str());
    table.push_back(line);
  }
  for (const std::string& t : table) std::cout << t << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, UploadFaults, ::testing::Values(TMode::Plain, TMode::Compressed, TMode::Enciphered),
                         [](const ::testing::TestParamInfo<TMode>& i) { return std::string(ModeName(i.param)); });

INSTANTIATE_TEST_SUITE_P(Modes, FaultMatrix, ::testing::Values(TMode::Plain, TMode::Compressed, TMode::Enciphered),
                         [](const ::testing::TestParamInfo<TMode>& i) { return std::string(ModeName(i.param)); });

}  // namespace
}  // namespace vexl
