// Uploads through the client against the real vexl-server over loopback:
// every stage combination comes back byte for byte with its age while the
// server keeps the payload as it travelled; history copies; empty files;
// a cut transfer resumed through the position check, with the kept encoded
// copy reused; a file in transfer locked for other sessions; refusals that
// write nothing; a replacement that readers see in one step.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "kept_copy.h"
#include "server_process.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/placement.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::ReadFile;
using test::TempDir;
using test::TServerProcess;
using test::WriteFile;

constexpr std::int64_t kMiB = 1048576;
const std::uint32_t kAge = LocalTimeToDosAge({2025, 1, 2, 3, 4, 6});

// The big payload, made once for the whole test program.
const std::string& Big() {
  static const std::string big = Pattern(std::size_t(20 * kMiB + 11), 77);
  return big;
}

class Uploads : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/drop");
    fs::create_directories(root + "/public");
    test::AddAccount(accounts, "admin", "ADMIN", "admin pw");
    test::AddAccount(accounts, "maker", "USER", "maker pw");
    test::AddAccount(accounts, "visitor", "USER", "visitor pw");
    const test::TRunResult share = test::RunProgram(
        {test::ServerBinary(), "share", "--state", state, "--root", root, "drop", "drop", "maker"});
    ASSERT_EQ(share.Status, 0) << share.Err;
    server = std::make_unique<TServerProcess>(
        root, std::vector<std::string>{"--accounts", accounts, "--state", state, "--anonymous"});
    ASSERT_TRUE(server->Started());
  }

  void Login(TVEXLClient& c, const std::string& user, const std::string& password) {
    c.SetServer(server->Address());
    c.SetUsername(user);
    c.SetPassword(password);
    c.SetPasswordOutsideTls(true);  // the plain address on loopback
    c.SetCryptogram("crypt of " + user);
    c.SetReadTimeout(10000);
  }

  std::string Local(const std::string& name, const std::string& data) {
    const std::string path = dir.Path(name);
    WriteFile(path, data);
    EXPECT_TRUE(SetPathAge(path, kAge));
    return path;
  }

  // The listing line of one file on the server, parsed.
  TQXPathInfo Listed(TVEXLClient& c, const std::string& remote) {
    std::vector<std::string> lines;
    EXPECT_EQ(c.ListFile(remote, lines), 1) << c.LastError();
    TQXPathInfo info;
    if (!lines.empty()) info.Parse(lines[0]);
    return info;
  }

  // Waits until the server has logged a line that holds both texts, in
  // this order.
  void AwaitLogged(const std::string& text, const std::string& then) {
    const auto logged = [&] {
      const std::string log = server->Log();
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const std::size_t end = log.find('\n', at);
        if (log.substr(at, end == std::string::npos ? end : end - at).find(then) != std::string::npos) return true;
      }
      return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logged() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(logged()) << server->Log();
  }

  TempDir dir;
  std::string root = dir.Path("root"), accounts = dir.Path("accounts.txt"), state = dir.Path("state");
  std::unique_ptr<TServerProcess> server;
};

TEST_F(Uploads, EveryStageComesBackByteForByteAndStaysStagedOnTheServer) {
  const std::string data = std::string(200000, 'v') + Pattern(150000, 3) + "the end";
  const std::string local = Local("t.bin", data);
  const struct {
    const char* Name;
    std::uint8_t Level;
    bool Encrypt;
  } rows[] = {{"plain", 0, false}, {"level 1", 1, false}, {"level 2", 2, false}, {"level 3", 3, false},
              {"level 4", 4, false}, {"level 5", 5, false}, {"level 6", 6, false}, {"level 7", 7, false},
              {"enciphered", 0, true}, {"compressed and enciphered", 5, true}};
  TVEXLClient c;
  Login(c, "admin", "admin pw");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string remote = "drop\\t" + std::to_string(n++) + ".bin";
    ASSERT_EQ(c.Upload(local, remote, row.Level, row.Encrypt, false), tsSuccessed) << c.LastError();
    const std::uint32_t bits = (row.Level ? kAttrCompressed : 0) | (row.Encrypt ? kAttrEnciphered : 0);
    // At rest the server keeps what travelled, and says so in its listing.
    const std::string stored = ReadFile(root + "/" + remote.substr(0, 4) + "/" + remote.substr(5));
    const TQXPathInfo listed = Listed(c, remote);
    EXPECT_EQ(listed.Attr & (kAttrCompressed | kAttrEnciphered), bits);
    EXPECT_EQ(listed.Age, kAge);
    EXPECT_EQ(listed.Size, stored.size());
    if (row.Encrypt) {
      EXPECT_EQ(stored.substr(0, 4), "ENCR");
    } else if (row.Level) {
      EXPECT_TRUE(stored.substr(0, 4) == "Lzma" || stored.substr(0, 4) == "ZLib") << stored.substr(0, 4);
    } else {
      EXPECT_TRUE(stored == data);
    }
    if (row.Level) {
      EXPECT_LT(stored.size(), data.size()) << "compressed";
    }
    // Back, decoded, with the age.
    const std::string back = dir.Path("back" + std::to_string(n) + ".bin");
    ASSERT_EQ(c.Download(remote, back, oeoAlways), tsSuccessed) << c.LastError();
    EXPECT_TRUE(ReadFile(back) == data);
    EXPECT_EQ(GetPathAge(back), kAge);
  }
  for (const SearchRec& e : ListFolder(dir.Path())) EXPECT_FALSE(IsTempFile(e.Name)) << e.Name << " stayed";
}

TEST_F(Uploads, HistoryCopiesKeepTheReplacedFilesWithTheirStages) {
  TVEXLClient c;
  Login(c, "maker", "maker pw");
  const std::string path = root + "/drop/h.txt";
  ASSERT_EQ(c.Upload(Local("v1.txt", "version one"), "drop\\h.txt", 0, true, false), tsSuccessed) << c.LastError();
  ASSERT_EQ(c.Upload(Local("v2.txt", "version two"), "drop\\h.txt", 0, false, true), tsSuccessed) << c.LastError();
  ASSERT_EQ(c.Upload(Local("v3.txt", "version three"), "drop\\h.txt", 3, false, true), tsSuccessed) << c.LastError();
  EXPECT_TRUE(fs::exists(path + ".^01"));
  EXPECT_TRUE(fs::exists(path + ".^02"));
  EXPECT_EQ(ReadFile(path + ".^01").substr(0, 4), "ENCR") << "the copy is the old file as it was";
  EXPECT_EQ(ReadFile(path + ".^02"), "version two");
  // Each comes back as it was uploaded.
  MemoryStream m;
  ASSERT_EQ(c.Download("drop\\h.txt.^01", &m), tsSuccessed) << c.LastError();
  EXPECT_EQ(m.Data(), "version one");
  ASSERT_EQ(c.Download("drop\\h.txt", &m), tsSuccessed) << c.LastError();
  EXPECT_EQ(m.Data(), "version three");
  // Without the flag the file is replaced and no copy is made.
  ASSERT_EQ(c.Upload(Local("v4.txt", "version four"), "drop\\h.txt", 0, false, false), tsSuccessed);
  EXPECT_EQ(ReadFile(path), "version four");
  EXPECT_FALSE(fs::exists(path + ".^03"));
  // A stream asks for the copy the same way.
  MemoryStream five("version five");
  ASSERT_EQ(c.Upload(&five, "drop\\h.txt", kAge, 0, false, true), tsSuccessed) << c.LastError();
  EXPECT_EQ(ReadFile(path + ".^03"), "version four");
  EXPECT_EQ(ReadFile(path), "version five");
  EXPECT_EQ(GetPathAge(path), kAge);
  EXPECT_NE(server->Log().find("upload \\drop\\h.txt (12 bytes): tsHistory, the old file kept as h.txt.^03"),
            std::string::npos)
      << server->Log();
}

TEST_F(Uploads, EmptyFilesTravelAndReplaceFullOnes) {
  TVEXLClient c;
  Login(c, "maker", "maker pw");
  const std::string empty = Local("empty.txt", "");
  ASSERT_EQ(c.Upload(empty, "drop\\new.txt", 0, false, false), tsSuccessed) << c.LastError();
  ASSERT_TRUE(fs::exists(root + "/drop/new.txt"));
  EXPECT_EQ(fs::file_size(root + "/drop/new.txt"), 0u);
  EXPECT_EQ(GetPathAge(root + "/drop/new.txt"), kAge);
  // Over a file with content, with the stages asked for: still empty.
  ASSERT_EQ(c.Upload(Local("full.txt", "some content"), "drop\\full.txt", 0, false, false), tsSuccessed);
  ASSERT_EQ(c.Upload(empty, "drop\\full.txt", 5, true, false), tsSuccessed) << c.LastError();
  EXPECT_EQ(fs::file_size(root + "/drop/full.txt"), 0u);
  const std::string back = dir.Path("back.txt");
  WriteFile(back, "stale");
  ASSERT_EQ(c.Download("drop\\full.txt", back, oeoAlways), tsSuccessed) << c.LastError();
  EXPECT_EQ(ReadFile(back), "");
  EXPECT_EQ(GetPathAge(back), kAge);
}

// A transfer cut once the server holds more than 4 MiB of it: the next
// upload resumes through the position check, and an encoded payload is
// taken from the kept copy without encoding it again.
TEST_F(Uploads, CutTransfersResume) {
  for (const bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "enciphered: the kept copy" : "plain: the local file");
    const std::string name = encrypt ? "enc.bin" : "plain.bin";
    const std::string local = Local(name, Big());
    // The server receives under a staging name beside the file.
    const std::string partial = root + "/drop/" + name + ".!nc.!rc";
    TVEXLClient c;
    Login(c, "maker", "maker pw");
    c.Core().SetBoundarySize(16);  // the enciphered payload goes to a temporary file
    bool cut = false;
    c.Work().OnWork = [&](WorkMode, std::int64_t) {
      std::error_code ec;
      const auto held = fs::file_size(partial, ec);
      if (!cut && !ec && held > std::uintmax_t(4 * kMiB)) {
        cut = true;
        c.Connection().Abort();
      }
    };
    EXPECT_EQ(c.Upload(local, "drop\\" + name, 0, encrypt, false), tsFailed);
    ASSERT_TRUE(cut);
    AwaitLogged("upload \\drop\\" + name + " (", encrypt ? " enciphered): tsFailed" : " bytes): tsFailed");
    ASSERT_TRUE(fs::exists(partial)) << "the server keeps the partial file";
    EXPECT_GT(fs::file_size(partial), std::uintmax_t(4 * kMiB));
    EXPECT_EQ(fs::exists(local + ".!sc"), encrypt) << "only an encoded payload is kept";
    EXPECT_FALSE(fs::exists(local + ".!ec"));

    c.Work().OnWork = nullptr;
    std::vector<std::string> steps;
    c.Core().OnSendStep = [&](const std::string& s) { steps.push_back(s); };
    ASSERT_EQ(c.Upload(local, "drop\\" + name, 0, encrypt, false), tsSuccessed) << c.LastError();
    EXPECT_EQ(steps, std::vector<std::string>{"sending"}) << "nothing is encoded again";
    const std::string log = server->Log();
    const std::size_t at = log.rfind("upload \\drop\\" + name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("tsSuccessed, resumed from ", at), std::string::npos) << log.substr(at);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(local + ".!sc")) << "the kept copy goes once it has arrived";
    if (encrypt) {
      EXPECT_EQ(ReadFile(root + "/drop/" + name).substr(0, 4), "ENCR");
    }
    MemoryStream back;
    ASSERT_EQ(c.Download("drop\\" + name, &back), tsSuccessed) << c.LastError();
    EXPECT_TRUE(back.Data() == Big()) << "the resumed file is whole";
    EXPECT_TRUE(ReadFile(local) == Big()) << "sending never changes the local file";
  }
}

// A kept copy whose date and attributes fit is sent only when its headers
// agree with the local file: one left by another version of the file or
// cut short is deleted, the payload is encoded again, and the server stores
// the right bytes. A sound kept copy is still sent as it is.
TEST_F(Uploads, AKeptCopyIsCheckedBeforeItIsSent) {
  const std::string data = std::string(300000, 'k') + Pattern(200000, 5) + "the end";
  const std::string other = Pattern(123457, 9);
  TVEXLClient c;
  Login(c, "maker", "maker pw");
  const TQXInitEncryptArrayProc keys = [&c](PQXEncryptArray a, std::int32_t id) { c.InitEncryptArray(a, id); };
  const auto cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 100); };
  const struct {
    const char* Name;
    std::uint8_t Level;
    bool Encrypt;
    std::string Kept;
    bool Sent;  // the kept copy travels as it is
  } rows[] = {
      {"compressed, sound", 5, false, test::Encoded(data, 5, {}), true},
      {"compressed, another version's", 5, false, test::Encoded(other, 5, {}), false},
      {"compressed, cut short", 5, false, cut(test::Encoded(data, 5, {})), false},
      {"zlib, another version's", 1, false, test::Encoded(other, 1, {}), false},
      {"enciphered, another version's", 0, true, test::Encoded(other, 0, keys), false},
      {"enciphered, cut short", 0, true, cut(test::Encoded(data, 0, keys)), false},
      {"compressed and enciphered, sound", 5, true, test::Encoded(data, 5, keys), true},
      {"compressed and enciphered, another version's", 5, true, test::Encoded(other, 5, keys), false},
      {"compressed and enciphered, cut short", 5, true, cut(test::Encoded(data, 5, keys)), false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string local = Local("k" + std::to_string(n) + ".bin", data);
    const std::string remote = "drop\\k" + std::to_string(n++) + ".bin";
    const std::uint32_t bits = (row.Level ? kAttrCompressed : 0) | (row.Encrypt ? kAttrEnciphered : 0);
    test::Keep(local, row.Kept, bits);
    std::vector<std::string> steps;
    c.Core().OnSendStep = [&](const std::string& s) { steps.push_back(s); };
    ASSERT_EQ(c.Upload(local, remote, row.Level, row.Encrypt, false), tsSuccessed) << c.LastError();
    if (row.Sent)
      EXPECT_EQ(steps, std::vector<std::string>{"sending"}) << "the kept copy travels";
    else
      EXPECT_EQ(steps.size(), std::size_t(1 + (row.Level ? 1 : 0) + (row.Encrypt ? 1 : 0))) << "encoded again";
    EXPECT_FALSE(fs::exists(local + ".!sc"));
    EXPECT_EQ(Listed(c, remote).Attr & (kAttrCompressed | kAttrEnciphered), bits);
    MemoryStream back;
    EXPECT_EQ(c.Download(remote, &back), tsSuccessed) << c.LastError();
    EXPECT_TRUE(back.Data() == data) << back.Size() << " bytes came back";
  }
}

// An uploader whose data stalls for longer than the server's one-second
// wait for a line (a busy machine, a slow link) is waited for: the block has
// a time limit of its own.
TEST_F(Uploads, AStallInTheDataIsWaitedFor) {
  TVEXLClient c;
  Login(c, "maker", "maker pw");
  const std::string local = Local("stall.bin", Big().substr(0, std::size_t(3 * kMiB)));
  bool stalled = false;
  c.Work().OnWork = [&](WorkMode, std::int64_t count) {
    if (stalled || count == 0) return;
    stalled = true;
    // The stall itself is what is tested: the client sends nothing for 2.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  };
  ASSERT_EQ(c.Upload(local, "drop\\stall.bin", 0, false, false), tsSuccessed) << c.LastError();
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(ReadFile(root + "/drop/stall.bin") == ReadFile(local));
}

// A second upload of a file in transfer is refused; a download meanwhile
// gets the version it finds, whole.
TEST_F(Uploads, AFileInTransferIsLockedForOtherUploadsAndServedWholeMeanwhile) {
  TVEXLClient a, b;
  Login(a, "maker", "maker pw");
  Login(b, "admin", "admin pw");
  const std::string small = Local("small.txt", "small");
  ASSERT_EQ(b.Upload(small, "drop\\busy.bin", 0, false, false), tsSuccessed) << b.LastError();
  const std::string big = Local("busy.bin", Big());
  bool asked = false;
  TQXTransferState upload = tsUnknown, download = tsUnknown, other = tsUnknown;
  a.Work().OnWork = [&](WorkMode, std::int64_t) {
    if (asked) return;
    asked = true;  // while a's block is on its way
    upload = b.Upload(small, "drop\\busy.bin", 0, false, false);
    download = b.Download("drop\\busy.bin", dir.Path("got.bin"), oeoAlways);
    other = b.Upload(small, "drop\\other.bin", 0, false, false);
  };
  EXPECT_EQ(a.Upload(big, "drop\\busy.bin", 0, false, false), tsSuccessed) << a.LastError();
  ASSERT_TRUE(asked);
  EXPECT_EQ(upload, tsLocked);
  EXPECT_EQ(download, tsSuccessed);
  EXPECT_EQ(ReadFile(dir.Path("got.bin")), "small") << "the version before the upload, whole";
  EXPECT_EQ(other, tsSuccessed) << "only the file in transfer is locked";
  EXPECT_TRUE(ReadFile(root + "/drop/busy.bin") == Big());
  // Once it has arrived it is free again.
  MemoryStream m;
  EXPECT_EQ(b.Download("drop\\busy.bin", &m), tsSuccessed) << b.LastError();
}

// What the kernel reports about one name in a folder while it is watched
// (inotify): a replacement in one step is a single rename onto the name;
// writing over the file, moving it aside or away, deleting it or creating
// it anew would each show.
class NameWatch {
 public:
  NameWatch(const std::string& folder, std::string name) : FName(std::move(name)) {
    FFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FFd >= 0)
      FWatch = inotify_add_watch(FFd, folder.c_str(),
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~NameWatch() {
    if (FFd >= 0) close(FFd);
  }
  bool Watching() const { return FFd >= 0 && FWatch >= 0; }
  // The events on the name so far, by kind.
  std::map<std::string, int> Events() {
    char buffer[65536] __attribute__((aligned(__alignof__(inotify_event))));
    for (;;) {
      const ssize_t n = read(FFd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && FName == e->name) {
          const std::pair<std::uint32_t, const char*> kinds[] = {
              {IN_MODIFY, "written"},  {IN_CLOSE_WRITE, "closed after writing"}, {IN_CREATE, "created"},
              {IN_DELETE, "deleted"},  {IN_MOVED_FROM, "moved away"},           {IN_MOVED_TO, "renamed onto"}};
          for (const auto& [mask, kind] : kinds)
            if (e->mask & mask) ++FEvents[kind];
        }
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return FEvents;
  }

 private:
  std::string FName;
  int FFd = -1, FWatch = -1;
  std::map<std::string, int> FEvents;
};

// Uploads that replace a file while readers read it: a download in another
// session, a program that reads the served folder, and one that opened the
// file before. Each sees one version whole, never a mix and never a missing
// file; the name only ever changes by one rename onto it.
TEST_F(Uploads, AReplacementIsOneStepForReaders) {
  const struct {
    const char* Name;
    std::size_t Size;  // above 16 MiB the server holds the data in a temporary file
    std::uint8_t Level;
    bool History;
  } rows[] = {{"held in memory", 300 * 1024 + 7, 0, false},
              {"through a temporary file", std::size_t(17 * kMiB + 3), 0, false},
              {"compressed at rest, with history copies", 300 * 1024 + 7, 5, true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string name = "swap" + std::to_string(n++) + ".bin", served = root + "/drop/" + name;
    const std::string remote = "drop\\" + name;
    const std::string versions[2] = {Pattern(row.Size, 11 + n), Pattern(row.Size, 41 + n)};
    const std::uint32_t ages[2] = {kAge, kAge + 2};
    std::string locals[2];
    for (int v = 0; v < 2; ++v) {
      locals[v] = Local(name + "." + std::to_string(v), versions[v]);
      ASSERT_TRUE(SetPathAge(locals[v], ages[v]));
    }
    TVEXLClient writer;
    Login(writer, "maker", "maker pw");
    ASSERT_EQ(writer.Upload(locals[0], remote, row.Level, false, false), tsSuccessed) << writer.LastError();

    NameWatch watch(root + "/drop", name);
    ASSERT_TRUE(watch.Watching());
    const std::string atRest = ReadFile(served);
    const int held = open(served.c_str(), O_RDONLY | O_CLOEXEC);  // a reader that opened the old file
    ASSERT_GE(held, 0);
    std::atomic<bool> done{false};
    std::atomic<int> downloads{0}, reads{0};
    std::vector<std::string> wrong;
    std::mutex wrongLock;
    const auto judge = [&](const std::string& who, const std::string& data) {
      if (data == versions[0] || data == versions[1]) return;
      std::lock_guard lock(wrongLock);
      wrong.push_back(who + " got " + std::to_string(data.size()) + " bytes of neither version");
    };
    std::thread downloader([&] {
      TVEXLClient reader;
      Login(reader, "admin", "admin pw");
      while (!done || downloads == 0) {
        MemoryStream got;
        const TQXTransferState s = reader.Download(remote, &got);
        if (s == tsLocked) continue;  // the file is in transfer: asked again
        if (s != tsSuccessed) {
          std::lock_guard lock(wrongLock);
          wrong.push_back(std::string("a download ended ") + TransferStateName(s) + ": " + reader.LastError());
          continue;
        }
        judge("a download", got.Data());
        ++downloads;
      }
    });
    std::thread folderReader([&] {
      while (!done || reads == 0) {
        std::error_code ec;
        if (!fs::exists(served, ec)) {
          std::lock_guard lock(wrongLock);
          wrong.push_back("the file was missing");
          continue;
        }
        if (row.Level == 0) judge("a reader of the folder", ReadFile(served));
        ++reads;
      }
    });
    constexpr int kReplacements = 4;
    for (int i = 1; i <= kReplacements; ++i)
      EXPECT_EQ(writer.Upload(locals[i % 2], remote, row.Level, false, row.History), tsSuccessed)
          << writer.LastError();
    done = true;
    downloader.join();
    folderReader.join();
    for (const std::string& w : wrong) ADD_FAILURE() << w;
    EXPECT_GT(downloads, 0);

    // The reader that opened the old file still reads it whole.
    std::string old(atRest.size() + 1, '\0');
    const ssize_t got = pread(held, old.data(), old.size(), 0);
    close(held);
    ASSERT_GE(got, 0);
    old.resize(std::size_t(got));
    EXPECT_TRUE(old == atRest) << "the opened file was written over";
    // Only renames onto the name, one per upload.
    EXPECT_EQ(watch.Events(), (std::map<std::string, int>{{"renamed onto", kReplacements}}));
    // The last version, described as it travelled.
    MemoryStream last;
    ASSERT_EQ(writer.Download(remote, &last), tsSuccessed) << writer.LastError();
    EXPECT_TRUE(last.Data() == versions[kReplacements % 2]);
    const TQXPathInfo listed = Listed(writer, remote);
    EXPECT_EQ(listed.Age, ages[kReplacements % 2]);
    EXPECT_EQ(listed.Attr & kAttrCompressed, row.Level ? kAttrCompressed : 0u);
    EXPECT_FALSE(fs::exists(served + ".!nc")) << "the staging file is gone";
    if (row.History) {
      // Each replaced version stays as a copy, with its own age and stages.
      for (int i = 1; i <= kReplacements; ++i) {
        SCOPED_TRACE("history copy " + std::to_string(i));
        const std::string copy = remote + ".^0" + std::to_string(i);
        MemoryStream back;
        ASSERT_EQ(writer.Download(copy, &back), tsSuccessed) << writer.LastError();
        EXPECT_TRUE(back.Data() == versions[(i - 1) % 2]);
        const TQXPathInfo info = Listed(writer, copy);
        EXPECT_EQ(info.Age, ages[(i - 1) % 2]);
        EXPECT_EQ(info.Attr & kAttrCompressed, kAttrCompressed);
      }
    } else {
      EXPECT_FALSE(fs::exists(served + ".^01"));
    }
  }
}

// A replacement cut in its data leaves the old file whole where readers
// find it, with its description; the partial data waits under the staging
// name, and the next attempt resumes it.
TEST_F(Uploads, ABrokenReplacementLeavesTheOldFile) {
  TVEXLClient c;
  Login(c, "maker", "maker pw");
  const std::string served = root + "/drop/keep.bin", partial = served + ".!nc.!rc";
  ASSERT_EQ(c.Upload(Local("old.bin", "the old file"), "drop\\keep.bin", 0, true, false), tsSuccessed)
      << c.LastError();
  const std::string stored = ReadFile(served);
  const TQXPathInfo before = Listed(c, "drop\\keep.bin");
  const std::string local = Local("keep.bin", Big());
  bool cut = false;
  c.Work().OnWork = [&](WorkMode, std::int64_t) {
    std::error_code ec;
    const auto got = fs::file_size(partial, ec);
    if (!cut && !ec && got > std::uintmax_t(4 * kMiB)) {
      cut = true;
      // The old file stands while the new one arrives.
      EXPECT_TRUE(ReadFile(served) == stored);
      c.Connection().Abort();
    }
  };
  EXPECT_EQ(c.Upload(local, "drop\\keep.bin", 0, false, false), tsFailed);
  ASSERT_TRUE(cut);
  AwaitLogged("upload \\drop\\keep.bin (", "tsFailed");
  EXPECT_TRUE(ReadFile(served) == stored) << "the old file changed";
  const TQXPathInfo after = Listed(c, "drop\\keep.bin");
  EXPECT_EQ(after.Age, before.Age);
  EXPECT_EQ(after.Attr, before.Attr) << "its description goes with it";
  EXPECT_EQ(after.Size, before.Size);
  MemoryStream old;
  ASSERT_EQ(c.Download("drop\\keep.bin", &old), tsSuccessed) << c.LastError();
  EXPECT_EQ(old.Data(), "the old file");
  ASSERT_TRUE(fs::exists(partial));

  c.Work().OnWork = nullptr;
  ASSERT_EQ(c.Upload(local, "drop\\keep.bin", 0, false, false), tsSuccessed) << c.LastError();
  EXPECT_NE(server->Log().find("upload \\drop\\keep.bin (" + std::to_string(Big().size()) +
                               " bytes): tsSuccessed, resumed from "),
            std::string::npos)
      << server->Log();
  EXPECT_TRUE(ReadFile(served) == Big());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(served + ".!nc"));
}

// A download in progress does not hold up an upload of the same file: it
// goes on with the file it opened, whole, and the next one gets the new file.
TEST_F(Uploads, AnUploadReplacesAFileWhileItIsDownloaded) {
  TVEXLClient a, b;
  Login(a, "admin", "admin pw");
  Login(b, "maker", "maker pw");
  ASSERT_EQ(b.Upload(Local("busy.bin", Big()), "drop\\busy.bin", 0, false, false), tsSuccessed) << b.LastError();
  bool asked = false;
  TQXTransferState upload = tsUnknown;
  a.Work().OnWork = [&](WorkMode, std::int64_t) {
    if (asked) return;
    asked = true;  // while a's download is on its way
    upload = b.Upload(Local("new.txt", "the new file"), "drop\\busy.bin", 0, false, false);
  };
  MemoryStream got;
  EXPECT_EQ(a.Download("drop\\busy.bin", &got), tsSuccessed) << a.LastError();
  ASSERT_TRUE(asked);
  EXPECT_EQ(upload, tsSuccessed) << b.LastError();
  EXPECT_TRUE(got.Data() == Big()) << "the download got the file it started with, whole";
  a.Work().OnWork = nullptr;
  MemoryStream next;
  ASSERT_EQ(a.Download("drop\\busy.bin", &next), tsSuccessed) << a.LastError();
  EXPECT_EQ(next.Data(), "the new file");
}

TEST_F(Uploads, RefusalsWriteNothingAndKeepTheSession) {
  const std::string local = Local("r.txt", "refused");
  const struct {
    const char* Name;
    std::string User, Password, Remote;
    bool Encrypt;
    std::string Reason;
  } rows[] = {
      {"a user without a share", "visitor", "visitor pw", "drop\\r.txt", false, "no share grants visitor"},
      {"a user outside the share", "maker", "maker pw", "public\\r.txt", false, "no share grants maker"},
      {"anonymous", "anonymous", "", "drop\\r.txt", false, "anonymous sessions never change files"},
      {"anonymous enciphering", "anonymous", "", "drop\\r.txt", true, "cryptogram"},
      {"out of the root", "admin", "admin pw", "..\\r.txt", false, ""},
      {"a name of the server's own", "admin", "admin pw", "drop\\r.txt.!rc", false, "server's own"},
      {"the server's staging name", "admin", "admin pw", "drop\\r.txt.!nc", false, "server's own"},
      {"a line break in the name", "admin", "admin pw", "drop\\r.txt\r\n>ERASE::drop", false, "line break"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TVEXLClient c;
    Login(c, row.User, row.Password);
    EXPECT_EQ(c.Upload(local, row.Remote, 0, row.Encrypt, false), tsUnallowed);
    EXPECT_NE(c.LastError().find(row.Reason), std::string::npos) << c.LastError();
    std::vector<std::string> lines;
    EXPECT_GE(c.List("drop", lines), 0) << "the session goes on";
    EXPECT_TRUE(c.Connected());
  }
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    EXPECT_TRUE(rel == "drop" || rel == "public" || rel.rfind(".vexl-meta", 0) == 0) << rel << " was written";
  }
}

}  // namespace
}  // namespace vexl
