// Uploads through the client against the real vexl-server over loopback:
// every stage combination comes back byte for byte with its age while the
// server keeps the payload as it travelled; history copies; empty files;
// a cut transfer resumed through the position check, with the kept encoded
// copy reused; a file in transfer locked for other sessions; refusals that
// write nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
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
    const std::string partial = root + "/drop/" + name + ".!rc";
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

TEST_F(Uploads, AFileInTransferIsLockedForOtherSessions) {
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
  EXPECT_EQ(download, tsLocked);
  EXPECT_EQ(other, tsSuccessed) << "only the file in transfer is locked";
  EXPECT_FALSE(fs::exists(dir.Path("got.bin")));
  EXPECT_TRUE(ReadFile(root + "/drop/busy.bin") == Big());
  // Once it has arrived it is free again.
  MemoryStream m;
  EXPECT_EQ(b.Download("drop\\busy.bin", &m), tsSuccessed) << b.LastError();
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
