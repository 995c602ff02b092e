// Read replicas behind HAProxy, every part the real program on loopback: a
// primary vexl-server published to with vexl publish and vexl put, an rsync
// daemon serving its root, replicas (vexl-server --read-only) kept by
// vexl-server mirror, and HAProxy with scripts/haproxy-replicas.cfg.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "http_client.h"
#include "native_installer.h"
#include "replica_set.h"
#include "server_process.h"
#include "test_ca.h"
#include "testutil.h"
#include "vexl/connection.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunProgram;
using test::TBackground;
using test::TempDir;
using test::THaproxy;
using test::TRunResult;
using test::TServerProcess;
using test::WaitUntil;
using test::WriteFile;

constexpr std::size_t kMiB = 1048576;
using test::kServedCatalogue;

#define DONE(r) ASSERT_EQ((r).Status, 0) << (r).Err << (r).Out

std::string LastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
    fs::create_directories(primaryRoot + "/Setup");
    WriteFile(primaryRoot + "/Setup/Setup.xml", kServedCatalogue);
    primary = std::make_unique<TServerProcess>(primaryRoot, std::vector<std::string>{"--anonymous", "--accounts", accounts});
    ASSERT_TRUE(primary->Started());
    rsyncd = std::make_unique<test::TRsyncDaemon>(primaryRoot);
    ASSERT_TRUE(rsyncd->Started());
    for (int i = 0; i < 2; ++i) {
      fs::create_directories(replicaRoot[i]);
      // The replica's own files, as copied from the primary: a group.
      DONE(RunProgram({test::ServerBinary(), "group", "--state", replicaState[i], "makers", "ada*"}));
      StartReplica(i);
    }
    fs::create_directories(prod + "/bin");
    WriteFile(prod + "/a.dat", "alpha");
    WriteFile(prod + "/b.dat", test::Pattern(200000 + 17, 3));
    WriteFile(prod + "/bin/app.exe", test::Pattern(300000, 4));
    WriteFile(prod + "/readme.txt", "read me");
  }

  // A replica with its HTTP address (the balancer's check asks its
  // /healthz); on its earlier ports when it had them.
  void StartReplica(int i, const std::vector<std::string>& more = {}) {
    std::vector<std::string> extra = {"--anonymous", "--accounts", accounts, "--state", replicaState[i], "--read-only",
                                      "--primary", primary->Address(), "--log-level", "2",
                                      "--http", "127.0.0.1:" + std::to_string(replicaHttp[i])};
    extra.insert(extra.end(), more.begin(), more.end());
    if (replicaPort[i]) extra.insert(extra.end(), {"--listen", "127.0.0.1:" + std::to_string(replicaPort[i])});
    replica[i] = std::make_unique<TServerProcess>(replicaRoot[i], extra);
    ASSERT_TRUE(replica[i]->Started());
    replicaPort[i] = replica[i]->Port();
    replicaHttp[i] = replica[i]->HttpPort();
  }
  // proxyPort: where the balancer sends replica 1's sessions, when not to
  // the replica itself.
  // keep: the shipped configuration, which keeps a client on one replica.
  void StartBalancer(std::uint16_t proxyPort = 0, bool keep = true) {
    haproxy = std::make_unique<THaproxy>(
        std::vector<test::TBackend>{{"r1", proxyPort ? proxyPort : replicaPort[0], replicaHttp[0]},
                                    {"r2", replicaPort[1], replicaHttp[1]}},
        keep);
    ASSERT_TRUE(haproxy->Started());
    ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "UP" && haproxy->Status("r2") == "UP"; }))
        << haproxy->Admin("show stat");
  }

  std::vector<std::string> MirrorArgs(int i, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {test::ServerBinary(), "mirror", "--from", rsyncd->Url(), "--root",
                                     replicaRoot[i]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  TRunResult Mirror(int i, std::vector<std::string> extra = {"--grace", "0"}) const {
    return RunProgram(MirrorArgs(i, std::move(extra)));
  }

  TRunResult Vexl(const std::string& address, const std::string& user, std::vector<std::string> args,
                  std::vector<std::string> env = {}) const {
    // Plain addresses on loopback: the password goes out on purpose.
    std::vector<std::string> argv = {test::ClientBinary(), "--server",  address,  "--password-outside-tls",
                                     "--user",             user,        "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back(user == "anonymous" ? "VEXL_PASSWORD=" : "VEXL_PASSWORD=ada pass");
    return RunProgram(argv, "", env);
  }
  TRunResult Publish(const std::string& version) const {
    return Vexl(primary->Address(), "ada",
                {"publish", prod, "--catalogue", "Setup\\Setup.xml", "--product", "Tool", "--version", version,
                 "--level", "5"});
  }

  // The served trees of the primary and replica i are the same at rest,
  // and so are their listings (sizes, ages, attributes with the stage
  // bits, which live in the stored descriptions); no extended attribute of
  // the primary's files comes over.
  void ExpectConverged(int i) const {
    SCOPED_TRACE("replica " + std::to_string(i + 1));
    const auto want = test::ServedTree(primaryRoot);
    const auto got = test::ServedTree(replicaRoot[i]);
    ASSERT_EQ(want.size(), got.size());
    for (const auto& [path, file] : want) {
      SCOPED_TRACE(path);
      ASSERT_EQ(got.count(path), 1u);
      EXPECT_TRUE(got.at(path).Bytes == file.Bytes) << "bytes differ";
      EXPECT_EQ(got.at(path).Time, file.Time) << "ages differ";
      char names[256];
      EXPECT_LE(llistxattr((replicaRoot[i] + "/" + path).c_str(), names, sizeof names), 0)
          << "no extended attribute travels";
    }
    if (replica[i]) {
      const TRunResult served = Vexl(primary->Address(), "anonymous", {"search", "*"});
      const TRunResult mirrored = Vexl(replica[i]->Address(), "anonymous", {"search", "*"});
      EXPECT_EQ(mirrored.Out, served.Out) << mirrored.Err;
    }
  }

  TempDir dir;
  const std::string accounts = dir.Path("accounts");
  const std::string primaryRoot = dir.Path("primary");
  const std::string replicaRoot[2] = {dir.Path("replica1"), dir.Path("replica2")};
  const std::string replicaState[2] = {dir.Path("state1"), dir.Path("state2")};
  const std::string prod = dir.Path("prod");
  std::unique_ptr<TServerProcess> primary;
  std::unique_ptr<test::TRsyncDaemon> rsyncd;
  std::unique_ptr<TServerProcess> replica[2];
  std::uint16_t replicaPort[2] = {0, 0};
  std::uint16_t replicaHttp[2] = {0, 0};
  std::unique_ptr<THaproxy> haproxy;
};

// Lines of a mirror pass's standard output that start with word.
std::vector<std::string> Lines(const std::string& out, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
  return lines;
}

TEST_F(Replicas, MirrorConvergesMovesOnlyWhatChangedAndRemovesAfterTheGraceTime) {
  DONE(Publish("1.0"));
  // A file stored compressed and enciphered at rest.
  WriteFile(dir.Path("notes.txt"), "release notes\n" + std::string(5000, '='));
  DONE(Vexl(primary->Address(), "ada", {"put", dir.Path("notes.txt"), "Setup\\notes.txt", "--level", "5", "--encrypt"},
            {"VEXL_CRYPTOGRAM=ada crypt"}));
  ASSERT_EQ(ReadFile(primaryRoot + "/Setup/notes.txt").substr(0, 4), "ENCR");
  // A link in the replica's root where the primary has a folder: the mirror
  // writes nothing through it.
  TempDir outside;
  fs::create_symlink(outside.Path(""), replicaRoot[1] + "/Setup");

  for (int i = 0; i < 2; ++i) {
    const TRunResult r = Mirror(i);
    DONE(r);
    EXPECT_EQ(Lines(r.Out, "installed"), std::vector<std::string>{"Setup/Setup.xml"}) << r.Out;
    ExpectConverged(i);
  }
  EXPECT_TRUE(fs::is_empty(outside.Path(""))) << "nothing written through a link";
  EXPECT_FALSE(fs::is_symlink(replicaRoot[1] + "/Setup"));
  // The listings the replicas serve are the primary's: sizes, ages and
  // attributes with the stage bits (compressed and enciphered files among
  // them).
  const TRunResult want = Vexl(primary->Address(), "anonymous", {"search", "*"});
  DONE(want);
  std::set<std::uint32_t> stages;
  std::istringstream lines(want.Out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t attr = line.find(',', line.find(',') + 1);
    if (attr != std::string::npos) stages.insert(std::uint32_t(std::stoul(line.substr(attr + 1))) & 0x3000);
  }
  EXPECT_EQ(stages, (std::set<std::uint32_t>{0, 0x1000, 0x3000})) << want.Out;
  for (int i = 0; i < 2; ++i) {
    const TRunResult got = Vexl(replica[i]->Address(), "anonymous", {"search", "*"});
    DONE(got);
    EXPECT_EQ(got.Out, want.Out);
  }

  // A second publish that changes two files moves those two only.
  WriteFile(prod + "/a.dat", "alpha 2");
  WriteFile(prod + "/bin/app.exe", test::Pattern(300001, 5));
  DONE(Publish("1.1"));
  for (int i = 0; i < 2; ++i) {
    const TRunResult r = Mirror(i);
    DONE(r);
    std::vector<std::string> copied = Lines(r.Out, "copied");
    ASSERT_EQ(copied.size(), 2u) << r.Out;
    std::sort(copied.begin(), copied.end(), [](const std::string& a, const std::string& b) {
      return LastPart(a) < LastPart(b);
    });
    EXPECT_EQ(LastPart(copied[0]), "a.dat");
    EXPECT_EQ(LastPart(copied[1]), "app.exe");
    EXPECT_EQ(Lines(r.Out, "installed"), std::vector<std::string>{"Setup/Setup.xml"});
    ExpectConverged(i);
  }
  // Unchanged, a pass moves nothing.
  const TRunResult idle = Mirror(0);
  DONE(idle);
  EXPECT_NE(idle.Out.find("pass: 0 files copied, 0 catalogues installed, 0 removed"), std::string::npos) << idle.Out;

  // A file the primary dropped stays for the grace time, then goes; the
  // first time it was seen missing is kept from pass to pass.
  DONE(Vexl(primary->Address(), "ada", {"rm", "Setup\\notes.txt"}));
  TRunResult r = Mirror(0, {"--grace", "3600"});
  DONE(r);
  EXPECT_NE(r.Out.find("1 waiting"), std::string::npos) << r.Out;
  EXPECT_TRUE(fs::exists(replicaRoot[0] + "/Setup/notes.txt"));
  r = Mirror(0, {"--grace", "3600"});
  EXPECT_NE(r.Out.find("1 waiting"), std::string::npos) << r.Out;
  r = Mirror(0, {"--grace", "0"});
  DONE(r);
  EXPECT_EQ(Lines(r.Out, "removed"), std::vector<std::string>{"Setup/notes.txt"}) << r.Out;
  ExpectConverged(0);
}

// The processes a process started (its children).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// The size of the largest file below a folder.
std::uintmax_t LargestFile(const std::string& folder) {
  std::uintmax_t largest = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) largest = std::max(largest, it->file_size(ec));
  return largest;
}

TEST_F(Replicas, ABrokenMirrorCopyResumesAndIsNeverServedHalfCopied) {
  const std::string big = test::Pattern(8 * kMiB, 13);
  WriteFile(primaryRoot + "/Setup/Big.bin", big);
  TBackground pass(MirrorArgs(0, {"--grace", "0", "--rsync-option", "--bwlimit=4000"}), dir.Path("mirror.log"));
  // Half-way, rsync is stopped as a shutdown would stop it.
  ASSERT_TRUE(WaitUntil([&] {
    return !pass.Running() || LargestFile(replicaRoot[0] + "/.vexl-meta/mirror") > 2 * kMiB;
  })) << pass.Log();
  ASSERT_TRUE(pass.Running()) << pass.Log();
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup/Big.bin")) << "nothing half-copied below the served root";
  const TRunResult listed = Vexl(replica[0]->Address(), "anonymous", {"search", "*"});
  EXPECT_EQ(listed.Out.find("Big.bin"), std::string::npos) << listed.Out;
  for (const pid_t rsync : Children(pass.Pid())) kill(rsync, SIGTERM);
  EXPECT_EQ(pass.Stop(0), 1) << pass.Log();
  EXPECT_NE(pass.Log().find("failed with status"), std::string::npos) << pass.Log();
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup/Big.bin"));

  // The next pass goes on from the partial copy.
  const TRunResult again = Mirror(0);
  DONE(again);
  const std::size_t at = again.Out.find(" removed, ");
  ASSERT_NE(at, std::string::npos) << again.Out;
  const std::size_t bytes = again.Out.find("waiting for the grace time, ", at);
  ASSERT_NE(bytes, std::string::npos) << again.Out;
  EXPECT_LT(std::stoull(again.Out.substr(bytes + 28)), 6 * kMiB) << "resumed: " << again.Out;
  ExpectConverged(0);
}

TEST_F(Replicas, TheMirrorLoopStopsOnSigtermInTheMiddleOfACopy) {
  WriteFile(primaryRoot + "/Setup/Big.bin", test::Pattern(8 * kMiB, 14));
  TBackground loop(MirrorArgs(0, {"--every", "60", "--rsync-option", "--bwlimit=2000"}), dir.Path("mirror.log"));
  ASSERT_TRUE(WaitUntil([&] {
    return !loop.Running() || LargestFile(replicaRoot[0] + "/.vexl-meta/mirror") > 1 * kMiB;
  })) << loop.Log();
  ASSERT_TRUE(loop.Running()) << loop.Log();
  const std::vector<pid_t> rsync = Children(loop.Pid());
  ASSERT_FALSE(rsync.empty());
  kill(loop.Pid(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !loop.Running(); }));
  EXPECT_EQ(loop.Stop(0), 0) << loop.Log();
  EXPECT_NE(loop.Log().find("was stopped"), std::string::npos) << loop.Log();
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup/Big.bin")) << "the copy did not run to its end";
  for (const pid_t p : rsync) EXPECT_NE(kill(p, 0), 0) << "rsync " << p << " is gone";
}

TEST_F(Replicas, MirrorRefusesWhatItCannotUse) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string missing = dir.Path("no such root");
  std::vector<Row> rows = {
      {"no rsync address", {test::ServerBinary(), "mirror", "--from", "127.0.0.1:873", "--root", replicaRoot[0]}, 2,
       "rsync://HOST:PORT/MODULE"},
      {"no root", {test::ServerBinary(), "mirror", "--from", rsyncd->Url(), "--root", missing}, 1, "cannot find the root"},
      {"no such module",
       {test::ServerBinary(), "mirror", "--from", rsyncd->Url() + "-gone", "--root", replicaRoot[0]}, 1,
       "failed with status"},
      {"bad grace", {test::ServerBinary(), "mirror", "--from", rsyncd->Url(), "--root", replicaRoot[0], "--grace", "x"},
       2, "--grace needs"},
  };
  // Catalogue patterns rsync would read as filter rules ("!" clears every
  // rule, the meta folder's exclusion among them), and rsync options that
  // would change what is copied, where it is written or what is deleted.
  for (const char* pattern : {"!", "+ *.xml", "- *.xml", "+*.xml", "-x.xml", "Setup/*.xml", ""})
    rows.push_back({"catalogues", MirrorArgs(0, {"--catalogues", pattern}), 2, "--catalogues"});
  for (const char* option : {"--delete", "--del", "--delete-after", "--max-delete=0", "--inplace", "--partial",
                             "--append", "--temp-dir=/tmp", "--partial-dir=.p", "--delay-updates", "-K",
                             "--keep-dirlinks", "-L", "--ignore-existing", "--existing", "--max-size=1",
                             "--exclude=*.dat", "--filter=+ .vexl-meta/", "--no-dry-run", "-n", "-X", "--perms",
                             "-zv", "--link-dest=/", "--remove-source-files"})
    rows.push_back({"rsync option", MirrorArgs(0, {"--rsync-option", option}), 2, "is not passed on"});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.args.back());
    const TRunResult r = RunProgram(row.args);
    EXPECT_EQ(r.Status, row.status) << r.Err;
    EXPECT_NE(r.Err.find(row.says), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup")) << "no refused mirror copied anything";
  // Options of the connection pass.
  DONE(Mirror(0, {"--rsync-option", "--bwlimit=100000", "--rsync-option", "--timeout=30", "--rsync-option", "-z"}));
}

// A file stored compressed on the primary changes. Its new bytes are
// served only together with their description (the stage bits): while the
// pass waits for the descriptions, and after a pass that fails there, the
// replica serves the old file, decoded right, never the new bytes as
// plain ones.
TEST_F(Replicas, AChangedFileGoesLiveOnlyWithItsDescription) {
  const std::string v1 = "release notes 1\n" + std::string(5000, '='), v2 = "release notes 2\n" + std::string(7000, '-');
  WriteFile(dir.Path("notes.txt"), v1);
  DONE(Vexl(primary->Address(), "ada", {"put", dir.Path("notes.txt"), "Setup\\notes.txt", "--level", "5"}));
  DONE(Mirror(0));
  const auto served = [&] {
    const std::string local = dir.Path("got-notes.txt");
    fs::remove(local);
    const TRunResult r = Vexl(replica[0]->Address(), "anonymous", {"get", "Setup\\notes.txt", local});
    return r.Status == 0 ? ReadFile(local) : "<" + r.Err + ">";
  };
  ASSERT_EQ(served(), v1);
  WriteFile(dir.Path("notes.txt"), v2);
  DONE(Vexl(primary->Address(), "ada", {"put", dir.Path("notes.txt"), "Setup\\notes.txt", "--level", "5"}));
  ASSERT_NE(ReadFile(primaryRoot + "/Setup/notes.txt"), v2) << "stored compressed";

  // An rsync that waits before it hands over the primary's descriptions,
  // then fails.
  const std::string marks = dir.Path("marks"), wrapper = dir.Path("rsync-waits.sh");
  fs::create_directories(marks);
  WriteFile(wrapper, "#!/bin/sh\n"
                     "case \"$*\" in\n"
                     "  *primary/.vexl-meta/*)\n"
                     "    : > '" + marks + "/waiting'\n"
                     "    n=0\n"
                     "    while [ ! -e '" + marks + "/go' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                     "    echo 'the descriptions are not to be had' >&2\n"
                     "    exit 12;;\n"
                     "esac\n"
                     "exec rsync \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  TBackground pass(MirrorArgs(0, {"--grace", "0", "--rsync", wrapper}), dir.Path("mirror.log"));
  ASSERT_TRUE(WaitUntil([&] { return !pass.Running() || fs::exists(marks + "/waiting"); })) << pass.Log();
  ASSERT_TRUE(pass.Running()) << pass.Log();
  EXPECT_EQ(served(), v1) << "during the pass";
  WriteFile(marks + "/go", "");
  EXPECT_EQ(pass.Stop(0), 1) << pass.Log();
  EXPECT_NE(pass.Log().find("the descriptions are not to be had"), std::string::npos) << pass.Log();
  EXPECT_EQ(served(), v1) << "after the pass failed";

  DONE(Mirror(0));
  EXPECT_EQ(served(), v2);
  ExpectConverged(0);
}

// The processes a process started, and theirs (rsync forks its receiver).
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> all = Children(pid);
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const pid_t c : Children(all[i])) all.push_back(c);
  return all;
}
// Running, and no zombie.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// One pass at a time on a root: a second pass (a scheduled one beside a
// loop) while one copies is refused and changes nothing; a single pass
// stopped by SIGTERM stops its rsync (and rsync's own process) too, and the
// next pass goes on from its partial copy.
TEST_F(Replicas, OnePassAtATimeAndASigtermStopsItsRsync) {
  DONE(Mirror(0));
  const std::string big = test::Pattern(8 * kMiB, 15);
  WriteFile(primaryRoot + "/Setup/Big.bin", big);
  WriteFile(primaryRoot + "/Setup/Setup.xml", std::string(kServedCatalogue) + "<!-- 1.1 -->\n");
  TBackground first(MirrorArgs(0, {"--grace", "0", "--rsync-option", "--bwlimit=2000"}), dir.Path("first.log"));
  ASSERT_TRUE(WaitUntil([&] {
    return !first.Running() || LargestFile(replicaRoot[0] + "/.vexl-meta/mirror") > 1 * kMiB;
  })) << first.Log();
  ASSERT_TRUE(first.Running()) << first.Log();

  const TRunResult second = Mirror(0);
  EXPECT_EQ(second.Status, 1) << second.Out << second.Err;
  EXPECT_NE(second.Err.find("another mirror pass (process " + std::to_string(first.Pid()) + ") is working on " +
                            fs::canonical(replicaRoot[0]).string()),
            std::string::npos)
      << second.Err;
  EXPECT_EQ(Lines(second.Out, "installed"), std::vector<std::string>{}) << second.Out;
  EXPECT_NE(ReadFile(replicaRoot[0] + "/Setup/Setup.xml"), ReadFile(primaryRoot + "/Setup/Setup.xml"))
      << "the catalogue did not go live before its files";
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup/Big.bin"));

  const std::vector<pid_t> rsync = Descendants(first.Pid());
  ASSERT_GE(rsync.size(), 1u);
  kill(first.Pid(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !first.Running(); })) << first.Log();
  EXPECT_EQ(first.Stop(0), 1) << first.Log();
  EXPECT_NE(first.Log().find("was stopped"), std::string::npos) << first.Log();
  EXPECT_TRUE(WaitUntil([&] { return std::none_of(rsync.begin(), rsync.end(), Alive); }, std::chrono::seconds(15)))
      << "rsync outlived its pass";
  EXPECT_FALSE(fs::exists(replicaRoot[0] + "/Setup/Big.bin"));

  const TRunResult again = Mirror(0);
  DONE(again);
  EXPECT_EQ(Lines(again.Out, "installed"), std::vector<std::string>{"Setup/Setup.xml"}) << again.Out;
  ExpectConverged(0);
}

// What rsync may bring: never a set-user-id or set-group-id bit, a folder
// others may write in, or an extended attribute (a capability among them),
// whatever a hostile primary serves.
TEST_F(Replicas, NoSetUserIdBitsWorldWritableFoldersOrExtendedAttributesArrive) {
  fs::create_directories(primaryRoot + "/Setup/open");
  WriteFile(primaryRoot + "/Setup/open/inside.txt", "inside");
  WriteFile(primaryRoot + "/Setup/tool.bin", "#!/bin/sh\nid\n");
  ASSERT_EQ(chmod((primaryRoot + "/Setup/tool.bin").c_str(), 06755), 0);
  ASSERT_EQ(chmod((primaryRoot + "/Setup/open").c_str(), 0777), 0);
  ASSERT_EQ(setxattr((primaryRoot + "/Setup/tool.bin").c_str(), "user.planted", "x", 1, 0), 0) << std::strerror(errno);
  // cap_setuid, permitted and effective (a version 2 capability set).
  const std::uint32_t capability[5] = {0x02000001u, 1u << 7, 0, 0, 0};
  const bool capabilities =
      setxattr((primaryRoot + "/Setup/tool.bin").c_str(), "security.capability", capability, sizeof capability, 0) == 0;
  if (!capabilities) std::cerr << "note: this file system takes no security.capability: " << std::strerror(errno) << "\n";

  DONE(Mirror(0));
  const std::string tool = replicaRoot[0] + "/Setup/tool.bin", open = replicaRoot[0] + "/Setup/open";
  ASSERT_EQ(ReadFile(tool), ReadFile(primaryRoot + "/Setup/tool.bin"));
  struct stat st {};
  ASSERT_EQ(stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 06000, 0u) << std::oct << st.st_mode;
  ASSERT_EQ(stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u) << std::oct << st.st_mode;
  ASSERT_EQ(stat((open + "/inside.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u) << std::oct << st.st_mode;
  char names[256];
  const ssize_t n = llistxattr(tool.c_str(), names, sizeof names);
  EXPECT_LE(n, 0) << std::string(names, std::size_t(std::max<ssize_t>(n, 0)));
  if (capabilities) {
    EXPECT_LT(getxattr(tool.c_str(), "security.capability", names, sizeof names), 0);
  }
}

// An upload gives a file its age (2-second steps) as its time: a second
// upload of the same size within the same 2 seconds of age keeps size and
// time, which rsync's quick check takes for unchanged. Its changed
// description makes the mirror compare it by content.
TEST_F(Replicas, ARewriteOfTheSameSizeAndAgeIsMirrored) {
  // Both versions with the same local time.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  const auto putAt = [&](char fill) {
    WriteFile(dir.Path("same.bin"), std::string(40000, fill));
    fs::last_write_time(dir.Path("same.bin"), when);
    return Vexl(primary->Address(), "ada", {"put", dir.Path("same.bin"), "Setup\\same.bin"});
  };
  DONE(putAt('A'));
  DONE(Mirror(0));
  ASSERT_EQ(ReadFile(replicaRoot[0] + "/Setup/same.bin"), std::string(40000, 'A'));
  struct stat before {}, after {};
  ASSERT_EQ(stat((primaryRoot + "/Setup/same.bin").c_str(), &before), 0);
  DONE(putAt('B'));
  ASSERT_EQ(stat((primaryRoot + "/Setup/same.bin").c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the same age";
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  const TRunResult r = Mirror(0);
  DONE(r);
  EXPECT_EQ(ReadFile(replicaRoot[0] + "/Setup/same.bin"), std::string(40000, 'B')) << r.Out;
  EXPECT_EQ(Lines(r.Out, "copied"), std::vector<std::string>{"Setup/same.bin"}) << r.Out;
  ExpectConverged(0);
}

// A product's own files may match the catalogue pattern (config.xml). A
// staged catalogue goes live after every staged file it names, those among
// them, whether it names them by name or by a wildcard in their folder.
TEST_F(Replicas, CatalogueNamedProductFilesGoLiveBeforeTheCatalogue) {
  DONE(Mirror(0));
  fs::create_directories(primaryRoot + "/Setup/zeta");
  fs::create_directories(primaryRoot + "/Setup/yankee");
  WriteFile(primaryRoot + "/Setup/zeta/config.xml", "<Config/>\n");
  WriteFile(primaryRoot + "/Setup/yankee/strings.xml", "<Strings/>\n");
  WriteFile(primaryRoot + "/Setup/Setup.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup><Packages><Tool><Path>Setup\\</Path>"
            "<Files>zeta\\config.xml;yankee\\*.xml</Files></Tool></Packages>"
            "<Softwares><Tool><Version>1.1</Version></Tool></Softwares></Setup>\r\n");
  const TRunResult r = Mirror(0);
  DONE(r);
  const std::vector<std::string> installed = Lines(r.Out, "installed");
  ASSERT_EQ(installed.size(), 3u) << r.Out;
  EXPECT_EQ(installed.back(), "Setup/Setup.xml") << r.Out;
  ExpectConverged(0);
}

TEST_F(Replicas, ReadOnlyReplicasRefuseWritesThroughTheBalancer) {
  DONE(Publish("1.0"));
  for (int i = 0; i < 2; ++i) DONE(Mirror(i));
  ASSERT_NO_FATAL_FAILURE(StartBalancer());
  WriteFile(dir.Path("new.dat"), "new");
  const std::string via = haproxy->Address();
  const std::vector<std::vector<std::string>> writes = {
      {"put", dir.Path("new.dat"), "Setup\\new.dat"},
      {"mkdir", "Setup\\new"},
      {"rm", "Setup\\Setup.xml"},
      {"cp", "Setup\\Setup.xml", "Setup\\Copy.xml"},
      {"mv", "Setup\\Setup.xml", "Setup\\Moved.xml"},
      {"rename", "Setup\\Setup.xml", "Renamed.xml"},
      {"compress", "Setup\\Setup.xml"},
      {"clean", "Setup", "*.xml"},
      {"user-set", "ada", "FullName=Ada"},
      {"userdel", "bob"},
      {"group", "newgroup"},
      {"group-quit", "makers"},
      {"member", "makers", "ada"},
      {"grant", "pub", "Setup", "ada"},
      {"device-add", "disk"},
      {"config-set", "IdleTimeout=120"},
      {"notify", "hello"},
      {"passwd"},
  };
  const auto before = test::ServedTree(replicaRoot[0]);
  for (const auto& args : writes) {
    SCOPED_TRACE(args[0]);
    const TRunResult r = Vexl(via, "ada", args, {"VEXL_NEW_PASSWORD=another pass"});
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Err.find("read-only replica: send uploads and changes to the primary server " + primary->Address()),
              std::string::npos)
        << r.Err << r.Out;
  }
  EXPECT_TRUE(test::ServedTree(replicaRoot[0]) == before && test::ServedTree(replicaRoot[1]) == before);
  // Reads and logins work as on the primary.
  const std::vector<std::pair<std::string, std::vector<std::string>>> reads = {
      {"anonymous", {"ls", "Setup"}},
      {"anonymous", {"get", "Setup\\Setup.xml", dir.Path("got.xml")}},
      {"anonymous", {"summed", "Setup\\*.xml"}},
      {"ada", {"info"}},
      {"ada", {"users"}},
      {"ada", {"config"}},
      {"ada", {"groups"}},
      {"ada", {"members", "makers"}},
  };
  for (const auto& [user, args] : reads) {
    SCOPED_TRACE(args[0]);
    const TRunResult r = Vexl(via, user, args);
    DONE(r);
    if (args[0] == "members") {
      EXPECT_NE(r.Out.find("ada|1"), std::string::npos) << r.Out;
    }
  }
  EXPECT_EQ(ReadFile(dir.Path("got.xml")), ReadFile(primaryRoot + "/Setup/Setup.xml"));
}

// A session through the balancer (or straight to a server): connected and
// answered the handshake; Server is the process id of the server that
// answered.
struct TRawSession {
  Connection Line;
  std::string Server;
};
std::unique_ptr<TRawSession> OpenSession(std::uint16_t port, std::string& why) {
  auto s = std::make_unique<TRawSession>();
  if (s->Line.Connect("127.0.0.1", port, 3000) != IOStatus::Ok) {
    why = "cannot connect to port " + std::to_string(port) + ": " + s->Line.LastError();
    return nullptr;
  }
  s->Line.SetReadTimeout(20000);
  return s;
}
// Sends the handshake and asks the server's process id; what went wrong
// otherwise.
std::string Greet(TRawSession& s) {
  std::vector<std::string> lines;
  for (const char* ask : {">SOCKET::VEXLClient", ">PROCESS"}) {
    if (s.Line.WriteLine(ask) != IOStatus::Ok) return std::string("cannot send ") + ask;
    for (std::string line; lines.empty() || lines.back() != ">READY";) {
      if (s.Line.ReadLine(line) != IOStatus::Ok) return std::string("no answer to ") + ask + ": " + s.Line.LastError();
      lines.push_back(line);
    }
    if (std::string(ask) == ">PROCESS") s.Server = lines.front().substr(lines.front().find("::") + 2);
    if (lines.front().rfind(">SUCCESSED::", 0) != 0) return std::string(ask) + " answered " + lines.front();
    lines.clear();
  }
  return {};
}

// The shipped configuration gives every replica a connection limit below
// its session limit and a queue, and counts a replica at its session limit
// as full, not down. So one client's sessions beyond a replica's limit wait
// for it in the queue instead of being refused by the replica (a replica
// that took itself out when full would send the client's next session to
// another replica, and one install would read two), and a replica filled by
// sessions from elsewhere stays in the balancer.
TEST_F(Replicas, AFullReplicaStaysInTheBalancerAndItsClientsWaitForIt) {
  const std::string config = ReadFile(std::string(VEXL_SOURCE_DIR) + "/scripts/haproxy-replicas.cfg");
  // The number after a word, on the first line that holds the line's
  // first words; -1 when there is none.
  const auto number = [&](const std::string& line, const std::string& after) {
    const std::size_t start = config.find("\n    " + line);
    const std::size_t at = start == std::string::npos ? start : config.find(after, start + 5 + line.size() - 1);
    return start == std::string::npos || at > config.find('\n', start + 1)
               ? -1L
               : std::strtol(config.c_str() + at + after.size(), nullptr, 10);
  };
  EXPECT_GT(number("default-server", " maxconn "), 0) << "a connection limit for each replica";
  EXPECT_LT(number("default-server", " maxconn "), 1024) << "below the default --max-sessions";
  EXPECT_GT(number("timeout queue", " "), 0) << "a queue";
  EXPECT_GT(number("timeout check", " "), 0) << "a time limit for the checks";

  // Replica 1 takes 4 sessions, the balancer opens 2 there (as the shipped
  // limit stands below the default 1024), which leaves room for the checks.
  replica[0]->Stop();
  StartReplica(0, {"--max-sessions", "4"});
  haproxy = std::make_unique<THaproxy>(
      std::vector<test::TBackend>{{"r1", replicaPort[0], replicaHttp[0], 2}, {"r2", replicaPort[1], replicaHttp[1]}});
  ASSERT_TRUE(haproxy->Started());
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "UP" && haproxy->Status("r2") == "UP"; }))
      << haproxy->Admin("show stat");
  const std::string r1 = std::to_string(replica[0]->Pid());
  std::string why;

  // One client: its first session reaches replica 1 (replica 2 is out for
  // that moment), and the stick table keeps the next ones there.
  ASSERT_EQ(haproxy->Admin("disable server replicas/r2"), "\n");
  const std::uint16_t balancer = std::uint16_t(std::stoi(haproxy->Address().substr(10)));
  std::unique_ptr<TRawSession> first = OpenSession(balancer, why);
  ASSERT_TRUE(first) << why;
  ASSERT_EQ(Greet(*first), "");
  EXPECT_EQ(first->Server, r1);
  ASSERT_EQ(haproxy->Admin("enable server replicas/r2"), "\n");
  std::unique_ptr<TRawSession> second = OpenSession(balancer, why);
  ASSERT_TRUE(second) << why;
  ASSERT_EQ(Greet(*second), "");
  EXPECT_EQ(second->Server, r1);
  // The third waits in replica 1's queue: it is neither refused nor sent to
  // replica 2, and replica 1 stays in.
  std::unique_ptr<TRawSession> third = OpenSession(balancer, why);
  ASSERT_TRUE(third) << why;
  ASSERT_EQ(third->Line.WriteLine(">SOCKET::VEXLClient"), IOStatus::Ok);
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Stat("r1", "qcur") == "1" || haproxy->Status("r1") != "UP"; }))
      << haproxy->Admin("show stat");
  EXPECT_EQ(haproxy->Stat("r1", "qcur"), "1") << "queued";
  EXPECT_EQ(haproxy->Status("r1"), "UP") << replica[0]->Log();
  // A place frees: the third goes on, on replica 1.
  first.reset();
  std::vector<std::string> answer;
  for (std::string line; answer.empty() || answer.back() != ">READY";) {
    ASSERT_EQ(third->Line.ReadLine(line), IOStatus::Ok) << third->Line.LastError();
    answer.push_back(line);
  }
  EXPECT_EQ(answer.front(), ">SUCCESSED::VEXLServer");
  third->Line.WriteLine(">PROCESS");
  std::string pid;
  ASSERT_EQ(third->Line.ReadLine(pid), IOStatus::Ok);
  EXPECT_EQ(pid, ">SUCCESSED::" + r1);

  // Filled to its limit by sessions that did not come through the
  // balancer, replica 1 answers the checks that it is full, and stays in.
  std::vector<std::unique_ptr<TRawSession>> direct;
  for (bool full = false; !full;) {
    ASSERT_LT(direct.size(), 4u) << "replica 1 never reached its limit";
    direct.push_back(OpenSession(replicaPort[0], why));
    ASSERT_TRUE(direct.back()) << why;
    const std::string greeted = Greet(*direct.back());
    full = greeted.find("the server serves at most 4 sessions at once") != std::string::npos;
    ASSERT_TRUE(full || greeted.empty()) << greeted;
  }
  EXPECT_EQ(test::HttpGet(replicaHttp[0], "/healthz").Body, "ok: accepting sessions, 4 running of at most 4\n");
  const auto checks = [&] {
    return test::MetricValue(test::HttpGet(replicaHttp[0], "/metrics").Body,
                             "vexl_http_requests_total{page=\"healthz\",code=\"200\"}");
  };
  const double before = checks();
  ASSERT_TRUE(WaitUntil([&] { return checks() >= before + 3 || haproxy->Status("r1") != "UP"; }))
      << replica[0]->Log();
  ASSERT_TRUE(WaitUntil([&] { return checks() >= before + 3; })) << replica[0]->Log();
  EXPECT_EQ(haproxy->Status("r1"), "UP") << "three checks answered at the limit: " << haproxy->Admin("show stat");
}

TEST_F(Replicas, DownloadBrokenOnOneReplicaResumesOnAnotherAndTheReplicaRejoins) {
  const std::string big = test::Pattern(100 * kMiB, 9);
  WriteFile(primaryRoot + "/Setup/Big.bin", big);
  for (int i = 0; i < 2; ++i) DONE(Mirror(i));
  // Replica 1 takes the download (through a proxy that stalls it after
  // 20 MiB); replica 2 comes back into the balancer the moment replica 1
  // is killed under it.
  // (The stall is scripted for every connection; the health checks go to
  // the replica's HTTP address, never through the proxy.)
  const std::vector<std::vector<test::TFault>> script(
      64, {test::TFault::Stall(test::TDirection::ToClient, std::chrono::seconds(60)).At(20 * kMiB)});
  test::TFaultProxy stall(replicaPort[0], script);
  const auto stalled = [&] {
    for (int i = 0; i < 64; ++i)
      if (stall.Fired(i)) return true;
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(StartBalancer(stall.Port()));
  ASSERT_EQ(haproxy->Admin("disable server replicas/r2"), "\n");
  const std::string local = dir.Path("Big.bin");
  TBackground get({test::ClientBinary(), "--server", haproxy->Address(), "--timeout", "2000", "get", "Setup\\Big.bin",
                   local},
                  dir.Path("get.log"));
  ASSERT_TRUE(WaitUntil([&] { return !get.Running() || stalled(); })) << get.Log();
  ASSERT_TRUE(get.Running()) << "the download ended before the replica could be killed (status " << get.Stop(0)
                             << "): " << get.Log() << replica[0]->Log() << "\n---\n" << replica[1]->Log();
  ASSERT_EQ(haproxy->Admin("enable server replicas/r2"), "\n");
  replica[0]->Stop(SIGKILL);
  EXPECT_NE(get.Stop(0), 0) << get.Log();
  ASSERT_TRUE(fs::exists(local + ".!rc")) << "the broken download keeps its partial file: " << get.Log();
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "DOWN"; })) << haproxy->Admin("show stat");

  // Again: through the other replica, from where the first one broke.
  const TRunResult again = Vexl(haproxy->Address(), "anonymous", {"get", "Setup\\Big.bin", local});
  DONE(again);
  EXPECT_TRUE(ReadFile(local) == big) << "the bytes are right";
  const std::string log = replica[1]->Log();
  const std::size_t at = log.find("download Setup\\Big.bin: tsSuccessed");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(" from "), std::string::npos) << "resumed: " << line;

  // Replica 1 starts again on its port: the balancer takes it back, and its
  // mirror loop catches up with what was published meanwhile.
  DONE(Publish("1.0"));
  StartReplica(0);
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "UP"; })) << haproxy->Admin("show stat");
  TBackground loop(MirrorArgs(0, {"--every", "1", "--grace", "0"}), dir.Path("mirror.log"));
  ASSERT_TRUE(WaitUntil([&] { return loop.Log().find("installed Setup/Setup.xml") != std::string::npos; }))
      << loop.Log();
  EXPECT_EQ(loop.Stop(SIGTERM), 0) << loop.Log();
  ExpectConverged(0);
}

// Two replicas at different points of their sync (one holds 1.1, the
// other still 1.0): as shipped, the balancer keeps a client's sessions on
// the replica its first session reached, so one client reads one version
// whatever the number of its sessions. Spread by load alone, the sessions
// of one client reach both, and an installer could read the new catalogue
// from one and ask the other for a file it does not have yet.
TEST_F(Replicas, OneClientStaysOnOneReplica) {
  DONE(Publish("1.0"));
  for (int i = 0; i < 2; ++i) DONE(Mirror(i));
  WriteFile(prod + "/a.dat", "alpha 2");
  DONE(Publish("1.1"));
  DONE(Mirror(0));
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "as shipped" : "spread by load");
    ASSERT_NO_FATAL_FAILURE(StartBalancer(0, keep));
    std::set<std::string> versions;
    for (int n = 0; n < 6; ++n) {
      const std::string local = dir.Path("seen" + std::to_string(n) + ".xml");
      DONE(Vexl(haproxy->Address(), "anonymous", {"get", "Setup\\Setup.xml", local}));
      pugi::xml_document doc;
      const std::string xml = ReadFile(local);
      ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
      versions.insert(doc.child("Setup").child("Softwares").child("Tool").child_value("Version"));
    }
    EXPECT_EQ(versions.size(), keep ? 1u : 2u) << ::testing::PrintToString(versions);
    haproxy.reset();
  }
}

// Inside TLS the balancer passes the bytes through in TCP mode: the
// certificate lives on the replicas, HAProxy holds none, and the health
// check asks each replica's HTTP address.
TEST_F(Replicas, TlsPassesThroughTheBalancerToTheReplicas) {
  DONE(Publish("1.0"));
  test::TTestCa ca("Replica Authority");
  ca.WriteCertificate(dir.Path("ca.pem"));
  ca.Issue({"127.0.0.1"}, dir.Path("replica.pem"), dir.Path("replica.key"));
  std::vector<test::TBackend> backends;
  for (int i = 0; i < 2; ++i) {
    DONE(Mirror(i));
    replica[i] = std::make_unique<TServerProcess>(
        replicaRoot[i], std::vector<std::string>{"--anonymous", "--read-only", "--tls-cert", dir.Path("replica.pem"),
                                                 "--tls-key", dir.Path("replica.key"), "--tls-listen", "127.0.0.1:0",
                                                 "--http", "127.0.0.1:0"});
    ASSERT_TRUE(replica[i]->Started());
    backends.push_back({"r" + std::to_string(i + 1), replica[i]->TlsPort(), replica[i]->HttpPort()});
  }
  haproxy = std::make_unique<THaproxy>(backends);
  ASSERT_TRUE(haproxy->Started());
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "UP" && haproxy->Status("r2") == "UP"; }))
      << haproxy->Admin("show stat");
  const std::string address = "vexls://" + haproxy->Address();
  const std::string local = dir.Path("through.xml");
  DONE(Vexl(address, "anonymous", {"--ca", dir.Path("ca.pem"), "get", "Setup\\Setup.xml", local}));
  EXPECT_EQ(ReadFile(local), ReadFile(primaryRoot + "/Setup/Setup.xml"));
  EXPECT_TRUE(replica[0]->Log().find(": TLSv1.3 ") != std::string::npos ||
              replica[1]->Log().find(": TLSv1.3 ") != std::string::npos)
      << replica[0]->Log() << replica[1]->Log();
  // A client that trusts another authority is refused: the balancer shows
  // the replicas' certificate, not one of its own.
  test::TTestCa other("Other Authority");
  other.WriteCertificate(dir.Path("other.pem"));
  const TRunResult r = Vexl(address, "anonymous", {"--ca", dir.Path("other.pem"), "ls"});
  EXPECT_EQ(r.Status, 12);
  EXPECT_NE(r.Err.find("(issued by CN = Replica Authority) is not signed by an authority trusted here"),
            std::string::npos)
      << r.Err;
}

// An installer's view through the balancer: the catalogue, then every file
// it names for Tool; the version it found, or why the install is not whole.
struct Install {
  std::string Version;
  std::string Broken;
};

TEST_F(Replicas, InstallersMidSyncGetTheOldProductOrTheNewOneWhole) {
  WriteFile(prod + "/big.dat", test::Pattern(2 * kMiB, 11));
  DONE(Publish("1.0"));
  std::map<std::string, std::map<std::string, std::string>> versions;  // version -> file name -> bytes
  for (const auto& e : fs::recursive_directory_iterator(prod))
    if (e.is_regular_file()) versions["1.0"][e.path().filename().string()] = ReadFile(e.path().string());
  for (int i = 0; i < 2; ++i) DONE(Mirror(i));
  ASSERT_NO_FATAL_FAILURE(StartBalancer());
  ASSERT_EQ(haproxy->Admin("disable server replicas/r2"), "\n");

  const auto install = [&](int n) {
    Install result;
    const std::string where = dir.Path("install" + std::to_string(n));
    fs::create_directories(where);
    const TRunResult cat = Vexl(haproxy->Address(), "anonymous", {"get", "Setup\\Setup.xml", where + "/Setup.xml"});
    if (cat.Status != 0) return Install{"", "catalogue: " + cat.Err};
    pugi::xml_document doc;
    const std::string xml = ReadFile(where + "/Setup.xml");
    if (!doc.load_buffer(xml.data(), xml.size())) return Install{"", "the catalogue is no XML"};
    const pugi::xml_node setup = doc.child("Setup");
    result.Version = setup.child("Softwares").child("Tool").child_value("Version");
    const std::string folder = setup.child("Packages").child("Tool").child_value("Path");
    const std::string list = setup.child("Packages").child("Tool").child_value("Files");
    std::size_t named = 0;
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(start, end - start);
      start = end + 1;
      entry = entry.substr(0, entry.find('|'));
      const std::string name = entry.substr(entry.rfind('\\') + 1);
      const TRunResult got = Vexl(haproxy->Address(), "anonymous", {"get", folder + entry, where + "/" + name});
      if (got.Status != 0) return Install{result.Version, entry + ": " + got.Err};
      if (!versions.count(result.Version) || !versions[result.Version].count(name) ||
          ReadFile(where + "/" + name) != versions[result.Version][name])
        return Install{result.Version, entry + " is not the file of version " + result.Version};
      ++named;
    }
    if (named != versions[result.Version].size()) return Install{result.Version, "not every file is named"};
    return result;
  };

  WriteFile(prod + "/big.dat", test::Pattern(2 * kMiB, 12));
  WriteFile(prod + "/a.dat", "alpha 2");
  DONE(Publish("1.1"));
  for (const auto& e : fs::recursive_directory_iterator(prod))
    if (e.is_regular_file()) versions["1.1"][e.path().filename().string()] = ReadFile(e.path().string());
  // Replica 1 syncs slowly (about two seconds for the changed files) while
  // installers keep coming.
  TBackground mirror(MirrorArgs(0, {"--grace", "0", "--rsync-option", "--bwlimit=1000"}), dir.Path("mirror.log"));
  std::map<std::string, int> seen;
  int n = 0;
  bool syncing = true;
  for (int after = 0; after < 2; ++n) {
    syncing = mirror.Running();
    const Install got = install(n);
    SCOPED_TRACE("install " + std::to_string(n) + (syncing ? " during the sync" : " after it"));
    ASSERT_EQ(got.Broken, "") << "version " << got.Version;
    ++seen[got.Version + (syncing ? " during" : " after")];
    if (!syncing) ++after;
  }
  EXPECT_EQ(mirror.Stop(0), 0) << mirror.Log();
  EXPECT_GE(seen["1.0 during"], 1) << "an installer came while the replica synced";
  EXPECT_EQ(seen["1.1 after"], 2);
  EXPECT_EQ(seen["1.0 after"], 0);
}

// A replica whose mirror stops leaves the balancer once it is further
// behind its primary than its --max-mirror-age (its /healthz answers 503
// and says why), and comes back when a pass has caught it up; installs
// through the balancer go on throughout, on the replica that is in.
TEST_F(Replicas, AReplicaThatFallsBehindLeavesTheBalancerUntilItCatchesUp) {
  DONE(Publish("1.0"));
  std::unique_ptr<TBackground> loop[2];
  const auto startLoop = [&](int i) {
    loop[i] = std::make_unique<TBackground>(MirrorArgs(i, {"--every", "1", "--grace", "0"}),
                                            dir.Path("loop" + std::to_string(i) + ".log"));
  };
  for (int i = 0; i < 2; ++i) {
    replica[i]->Stop();
    StartReplica(i, {"--max-mirror-age", "3"});
    startLoop(i);
  }
  const auto health = [&](int i) { return test::HttpGet(replicaHttp[i], "/healthz"); };
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(WaitUntil([&] { return health(i).Status == 200; })) << health(i).Body << loop[i]->Log();
  EXPECT_NE(health(0).Body.find(" s behind the primary (--max-mirror-age 3)"), std::string::npos) << health(0).Body;
  ASSERT_NO_FATAL_FAILURE(StartBalancer());
  // This client's first install reaches replica 1, and the balancer keeps
  // its sessions there.
  ASSERT_EQ(haproxy->Admin("disable server replicas/r2"), "\n");
  const test::TInstallerRun first = test::RunNativeInstaller(haproxy->Address(), "Setup\\Setup.xml", "Tool", dir.Path("first"));
  ASSERT_TRUE(first.Ok) << first.Why;
  ASSERT_EQ(haproxy->Admin("enable server replicas/r2"), "\n");

  std::atomic<bool> going{true};
  std::atomic<int> installed{0}, failed{0};
  std::mutex failureLock;
  std::string firstFailure;
  const auto failure = [&] {
    std::lock_guard lock(failureLock);
    return firstFailure;
  };
  struct Joined {
    std::atomic<bool>& Going;
    std::thread Thread;
    ~Joined() {
      Going = false;
      if (Thread.joinable()) Thread.join();
    }
  } installs{going, {}};
  installs.Thread = std::thread([&] {
    for (int n = 0; going; ++n) {
      const test::TInstallerRun run =
          test::RunNativeInstaller(haproxy->Address(), "Setup\\Setup.xml", "Tool", dir.Path("i" + std::to_string(n)));
      if (run.Ok && run.Received == 4) {
        ++installed;
      } else if (failed++ == 0) {
        std::lock_guard lock(failureLock);
        firstFailure = run.Why;
      }
    }
  });
  // Replica 1's mirror stops: past the age it answers 503, and leaves.
  const auto served = [&](int i) { return test::CountOf(replica[i]->Log(), "download Setup\\Tool\\"); };
  ASSERT_TRUE(WaitUntil([&] { return served(0) >= 8; })) << "installs on replica 1";
  EXPECT_EQ(loop[0]->Stop(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return health(0).Status == 503; })) << health(0).Body;
  EXPECT_NE(health(0).Body.find("s behind its primary: its last pass that put every catalogue in place began then "
                                "(--max-mirror-age 3)"),
            std::string::npos)
      << health(0).Body;
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "DOWN"; })) << haproxy->Admin("show stat");
  EXPECT_EQ(haproxy->Status("r2"), "UP");
  // The installs go on, on replica 2.
  const std::size_t onTwo = served(1);
  ASSERT_TRUE(WaitUntil([&] { return served(1) >= onTwo + 8; })) << "installs on replica 2: " << failure();
  // A pass catches replica 1 up: it comes back.
  startLoop(0);
  ASSERT_TRUE(WaitUntil([&] { return health(0).Status == 200; })) << health(0).Body << loop[0]->Log();
  ASSERT_TRUE(WaitUntil([&] { return haproxy->Status("r1") == "UP"; })) << haproxy->Admin("show stat");
  going = false;
  installs.Thread.join();
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  EXPECT_GE(installed.load(), 2);
  for (auto& l : loop) EXPECT_EQ(l->Stop(SIGTERM), 0) << l->Log();
}

}  // namespace
}  // namespace vexl
