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
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_proxy.h"
#include "server/jobs.h"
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
const char* ModeName(TMode m) {
  return m == TMode::Plain ? "plain" : m == TMode::Compressed ? "compressed" : "enciphered";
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
  rows.push_back({"whole-payload digest line", false, {{{ToClient().After(">SHA256::").Plus(10)}}}});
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

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = dir.Path("root");
    fs::create_directories(root);
    accounts = dir.Path("accounts");
    AddAccount(accounts, kUser, "USER", kPassword);
  }

  // The payload of a mode and size in the served tree, its stored form
  // made by the server's own payload jobs.
  std::string Serve(TMode mode, bool large) {
    const std::string name = std::string(ModeName(mode)) + (large ? "-large.bin" : "-small.bin");
    const std::string content =
        Pattern(large ? (kBoundaryMiB + 1) * kMiB + 5 : 200 * 1024 + 3, unsigned(mode) * 2 + (large ? 1 : 0));
    WriteFile(root + "/" + name, content);
    EXPECT_TRUE(SetPathAge(root + "/" + name, kAge));
    if (mode != TMode::Plain) {
      FileStore store;
      EXPECT_TRUE(store.Open(root).ok());
      PayloadJobRequest job;
      job.Relative = name;
      job.Kind = mode == TMode::Compressed ? PayloadJob::Compress : PayloadJob::Encrypt;
      job.Key = std::string(kCryptogram) + kUser;
      const Error e = RunPayloadJob(store, job, {});
      EXPECT_TRUE(e.ok()) << e.Message();
    }
    contents[name] = content;
    return name;
  }

  void Client(TVEXLClient& c, const std::string& address) {
    c.SetServer(address);
    c.SetUsername(kUser);
    c.SetPassword(kPassword);
    c.SetCryptogram(kCryptogram);
    c.SetTextEncoding("UTF8");
    c.SetReadTimeout(5000);
    c.Core().SetBoundarySize(kBoundaryMiB);
  }

  TempDir dir;
  std::string root, accounts;
  std::map<std::string, std::string> contents;
};

// Files in a folder other than the one named.
std::vector<std::string> Others(const std::string& folder, const std::string& keep) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string() != keep) left.push_back(e.path().filename().string());
  return left;
}

TEST_F(FaultMatrix, DownloadsSurviveEveryBreakAndDamage) {
  if (!PayloadJobsAvailable()) GTEST_SKIP() << "this server build has no payload stages";
  const std::vector<TMode> modes = {TMode::Plain, TMode::Compressed, TMode::Enciphered};
  std::map<std::pair<int, bool>, std::string> served;
  for (TMode m : modes)
    for (bool large : {false, true}) served[{int(m), large}] = Serve(m, large);
  TServerProcess server(root, {"--accounts", accounts});
  ASSERT_TRUE(server.Started());

  std::vector<std::string> table;
  char line[512];
  std::snprintf(line, sizeof line, "%-10s %-5s %-46s %s", "mode", "size", "step", "attempts (state, partial) -> final");
  table.push_back(line);
  for (const TRow& row : Rows()) {
    for (TMode mode : modes) {
      const std::string name = served[{int(mode), row.Large}];
      const std::string& content = contents[name];
      SCOPED_TRACE(std::string(ModeName(mode)) + " " + (row.Large ? "large" : "small") + ": " + row.Step);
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
          EXPECT_TRUE(ReadFile(target) == content) << "placed data differs";
          EXPECT_TRUE(DeletePath(target).ok());
        } else {
          EXPECT_FALSE(FileExists(target)) << "a failed attempt placed a file";
        }
        EXPECT_EQ(partial, a.Partial);
        if (partial) {
          const std::uint64_t kept = ReadFile(target + ".!rc").size();
          EXPECT_GT(kept, 4 * kMiB);
          EXPECT_LT(kept, content.size() + 64);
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
      EXPECT_TRUE(ReadFile(target) == content) << "the completed file differs";
      EXPECT_EQ(GetPathAge(target), kAge);
      EXPECT_EQ(Others(local.Path(""), name), std::vector<std::string>{}) << "temporary files left behind";
      const std::uint64_t stored = std::filesystem::file_size(root + "/" + name);
      if (row.LastResumes)
        EXPECT_LT(carried, stored) << "the last attempt resumed";
      else
        EXPECT_GT(carried, stored) << "the last attempt sent everything";
      outcome += std::string("-> ") + TransferStateName(state) + (row.LastResumes ? " (resumed)" : "");
      std::snprintf(line, sizeof line, "%-10s %-5s %-46s %s", ModeName(mode), row.Large ? "17MiB" : "200KiB",
                    row.Step.c_str(), outcome.c_str());
      table.push_back(line);
    }
  }
  // Downloads never leave a temporary file in the served tree either.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    EXPECT_FALSE(IsTempFile(e.path().string())) << e.path();
  for (const std::string& t : table) std::cout << t << "\n";
}

}  // namespace
}  // namespace vexl
