// The client against the real vexl-server over loopback TCP: what the
// installer does with it, and the client's own session mechanics (lock
// shared by threads, keep-alive, encoding change while connected, work
// events of a real transfer, a broken download resumed). Every case runs
// twice: on the plain address, and inside TLS with a certificate of a test
// authority.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fault_proxy.h"
#include "server_process.h"
#include "test_ca.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/placement.h"
#include "vexl/speedometer.h"

namespace vexl {
namespace {
using test::Pattern;

using test::TempDir;
using test::TServerProcess;
using test::WriteFile;

constexpr std::int64_t kMiB = 1048576;
const std::uint32_t kAge = LocalTimeToDosAge({2024, 2, 29, 23, 59, 58});


class RealServer : public testing::TestWithParam<bool> {
 protected:
  bool InsideTls() const { return GetParam(); }

  // The server's options for the transport under test.
  std::vector<std::string> ServerArgs(std::vector<std::string> args) {
    if (InsideTls()) {
      if (!ca) {
        ca = std::make_unique<test::TTestCa>("Test Authority");
        ca->WriteCertificate(dir.Path("ca.pem"));
        ca->Issue({"localhost", "127.0.0.1"}, dir.Path("server.pem"), dir.Path("server.key"));
      }
      args.insert(args.end(), {"--tls-cert", dir.Path("server.pem"), "--tls-key", dir.Path("server.key"),
                               "--tls-listen", "127.0.0.1:0"});
    }
    return args;
  }
  // The address a client connects to, and how.
  void Reach(TVEXLClient& client, const TServerProcess& s, std::uint16_t viaPort = 0) {
    if (!InsideTls()) {
      client.SetServer(viaPort ? "127.0.0.1:" + std::to_string(viaPort) : s.Address());
      return;
    }
    client.SetServer("localhost:" + std::to_string(viaPort ? viaPort : s.TlsPort()));
    TlsClientSettings tls;
    tls.Enabled = true;
    tls.CaFile = dir.Path("ca.pem");
    client.SetTls(tls);
  }

  void SetUp() override {
    root = dir.Path("root");
    std::filesystem::create_directories(test::FsPath(root + "/app/bin"));
    WriteFile(root + "/setup.xml", "<setup version=\"1\"/>");
    for (int i = 0; i < 4; ++i) {
      files.push_back(Pattern(std::size_t(100000 * (i + 1)), unsigned(i)));
      WriteFile(root + "/app/bin/m" + std::to_string(i) + ".dll", files.back());
      ASSERT_TRUE(SetPathAge(root + "/app/bin/m" + std::to_string(i) + ".dll", kAge));
    }
    big = Pattern(std::size_t(6 * kMiB + 7), 99);
    WriteFile(root + "/big.bin", big);
    server = std::make_unique<TServerProcess>(root, ServerArgs({"--anonymous"}));
    ASSERT_TRUE(server->Started());
  }

  // The installer's settings.
  void Installer(TVEXLClient& client) {
    Reach(client, *server);
    client.SetUsername("<INSTALL>");
    client.SetTextEncoding("Unicode");
    client.SetReadTimeout(10000);
  }

  TempDir dir;
  std::unique_ptr<test::TTestCa> ca;
  std::string root, big;
  std::vector<std::string> files;
  std::unique_ptr<TServerProcess> server;
};

// The server closes a silent session; the installer's next command finds
// the session gone, logs in again and is answered.
TEST_P(RealServer, CommandAfterTheServerClosedAnIdleSession) {
  TServerProcess idle(root, ServerArgs({"--anonymous", "--idle-timeout", "1"}));
  ASSERT_TRUE(idle.Started());
  TVEXLClient client;
  Installer(client);
  Reach(client, idle);
  const std::string name = client.ServerName();
  ASSERT_FALSE(name.empty()) << client.LastError();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle.Log().find("closed: silent") == std::string::npos && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(idle.Log().find("closed: silent"), std::string::npos) << idle.Log();
  MemoryStream catalogue;
  EXPECT_EQ(client.Download("setup.xml", &catalogue), tsSuccessed) << client.LastError();
  EXPECT_EQ(catalogue.Data(), "<setup version=\"1\"/>");
  EXPECT_EQ(client.ServerName(), name);
}

// The installer's road: the catalogue into memory, a package's files by a
// mask, each with the age check, then again when everything is current.
TEST_P(RealServer, InstallerRoad) {
  TVEXLClient client;
  Installer(client);
  MemoryStream catalogue;
  ASSERT_EQ(client.Download("setup.xml", &catalogue), tsSuccessed) << client.LastError();
  EXPECT_EQ(catalogue.Data(), "<setup version=\"1\"/>");
  EXPECT_EQ(client.Station(), sttAnonymous);
  EXPECT_EQ(client.Connection().Encoding(), TTextEncoding::UTF16LE);

  std::vector<std::string> lines;
  ASSERT_EQ(client.ListFile("app\\bin\\*.dll", lines), 4) << client.LastError();
  std::vector<std::uint32_t> ages;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TQXPathInfo info;
    info.Parse(lines[i]);
    EXPECT_EQ(info.Size, files[i].size());
    EXPECT_EQ(info.Age, kAge);
    MemoryStream data;
    std::uint32_t age = 0, attr = 0;
    EXPECT_EQ(client.Download("app\\bin\\" + ExtractFileName(info.Path), &data, age, attr, 0, false), tsSuccessed)
        << lines[i];
    EXPECT_TRUE(data.Data() == files[i]);
    EXPECT_EQ(age, kAge);
    ages.push_back(age);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    MemoryStream data;
    std::uint32_t age = ages[i], attr = 0;
    EXPECT_EQ(client.Download("app\\bin\\m" + std::to_string(i) + ".dll", &data, age, attr, 0, false), tsCancel);
    EXPECT_EQ(data.Size(), 0);
  }
  MemoryStream none;
  EXPECT_EQ(client.Download("app\\bin\\nothing.dll", &none), tsInexistent);
  EXPECT_TRUE(client.Connected());
}

// One client used by several threads at once: the session lock keeps every
// command's lines together.
TEST_P(RealServer, OneClientSharedByThreads) {
  TVEXLClient client;
  Installer(client);
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const int k = (t + round) % 4;
        MemoryStream data;
        std::vector<std::string> lines;
        const bool ok = client.Download("app\\bin\\m" + std::to_string(k) + ".dll", &data) == tsSuccessed &&
                        data.Data() == files[std::size_t(k)] && client.ListFile("app\\bin\\*.dll", lines) == 4 &&
                        !client.ServerName().empty();
        (ok ? good : bad)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
  EXPECT_EQ(bad, 0) << server->Log();
}

TEST_P(RealServer, KeepAliveAndEncodingChangeKeepTheSession) {
  TVEXLClient client;
  Installer(client);
  client.SetPulseInterval(0);
  ASSERT_TRUE(client.Connect()) << client.LastError();
  const std::string name = client.ServerName();
  EXPECT_FALSE(name.empty());
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    client.SocketPulse();
    EXPECT_TRUE(client.Connected());
  }
  // Switched while connected: adopted once the server agrees.
  for (const std::string e : {"UTF16BE", "UTF8", "8Bit", "Unicode"}) {
    client.SetTextEncoding(e);
    EXPECT_EQ(client.TextEncoding(), e);
    EXPECT_EQ(client.Connection().Encoding(), TextEncodingFromName(e));
    EXPECT_EQ(client.ServerName(), name);
    std::vector<std::string> lines;
    EXPECT_EQ(client.ListFile("app\\bin\\m1.dll", lines), 1);
  }
  EXPECT_TRUE(client.Connected());
}

// Work events of a real transfer feed the speedometer as the installer's
// window does.
TEST_P(RealServer, WorkEventsOfARealDownload) {
  TVEXLClient client;
  Installer(client);
  TQXSpeedometer meter;
  std::int64_t begin = -1, last = 0;
  int ends = 0, backwards = 0;
  client.Work().OnWorkBegin = [&](WorkMode m, std::int64_t max) {
    EXPECT_EQ(m, WorkMode::Read);
    begin = max;
    meter.Reset(max);
  };
  client.Work().OnWork = [&](WorkMode, std::int64_t count) {
    if (count <= last) ++backwards;
    last = count;
    meter.Refresh(count);
  };
  client.Work().OnWorkEnd = [&](WorkMode) { ++ends; };
  TempDir local;
  const std::string target = local.Path("big.bin");
  ASSERT_EQ(client.Download("big.bin", target, oeoAlways), tsSuccessed) << client.LastError();
  EXPECT_EQ(begin, std::int64_t(big.size()));
  EXPECT_EQ(last, std::int64_t(big.size()));
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(meter.WorkMax(), std::int64_t(big.size()));
  EXPECT_TRUE(test::ReadFile(target) == big);
  // The same file is current now: not wanted again.
  EXPECT_EQ(client.Download("big.bin", target, oeoNew), tsCancel);
}

// A download broken after 10 MiB of its 20 (on the wire: inside TLS,
// enciphered bytes) leaves its partial file; the next attempt resumes from
// it through the position check and ends with the whole file.
TEST_P(RealServer, ABrokenDownloadResumesFromItsPartialFile) {
  // Above the boundary (16 MiB, the smallest): received into a temporary
  // file, which a broken attempt keeps.
  const std::string huge = Pattern(std::size_t(20 * kMiB + 3), 5);
  WriteFile(root + "/huge.bin", huge);
  test::TFaultProxy proxy(InsideTls() ? server->TlsPort() : server->Port(),
                          {{test::TFault::Cut(test::TDirection::ToClient).At(10 * kMiB)}});
  ASSERT_TRUE(proxy.Started());
  TVEXLClient client;
  Installer(client);
  Reach(client, *server, proxy.Port());
  client.Core().SetBoundarySize(16);
  TempDir local;
  const std::string target = local.Path("huge.bin");
  EXPECT_EQ(client.Download("huge.bin", target, oeoAlways), tsFailed);
  ASSERT_EQ(proxy.Fired(0), 1);
  ASSERT_TRUE(FileExists(target + ".!rc")) << client.LastError();
  const std::size_t kept = test::ReadFile(target + ".!rc").size();
  EXPECT_GT(kept, std::size_t(kPartialMinimum));
  EXPECT_LT(kept, huge.size());

  std::int64_t first = -1;
  client.Work().OnWork = [&](WorkMode, std::int64_t count) {
    if (first < 0) first = count;
  };
  ASSERT_EQ(client.Download("huge.bin", target, oeoAlways), tsSuccessed) << client.LastError();
  EXPECT_TRUE(test::ReadFile(target) == huge);
  EXPECT_FALSE(FileExists(target + ".!rc"));
  // Progress of the second attempt begins beyond what was kept, less at
  // most what the position check takes back: it did not start over.
  EXPECT_GE(first, std::int64_t(kept) - 4 * kMiB);
  EXPECT_EQ(proxy.Accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transport, RealServer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vexl
