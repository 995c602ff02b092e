// The vexl command-line client as a user runs it: the real binary against
// the real vexl-server on loopback.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/pathinfo.h"
#include "vexl/signing.h"
#include "signedform.h"
#include "terminal_run.h"

namespace vexl {
namespace {

using test::AddAccount;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::WriteFile;

// A fixed local time turned into the packed age the listings print as a decimal number and
// GetPathAge reads back; the tests compare it exactly.
const std::uint32_t kAge2020 = LocalTimeToDosAge({2020, 5, 6, 7, 8, 10});

// Each test gets a fresh served root with known files and ages, two accounts, and a server started
// with anonymous access plus those accounts.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root + "/docs/deep");
    WriteFile(root + "/hello.txt", "hello\n");
    // 300000 bytes whose values come from the low byte of (i * 7919) >> 3, so a shifted, cut or
    // reordered transfer fails the comparison; for i = 1 that is 989, whose low byte is 221.
    binary.resize(300000);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = char((i * 7919) >> 3);
    WriteFile(root + "/docs/data.bin", binary);
    WriteFile(root + "/docs/deep/x.txt", "x");
    // Its age is not set, so tests use it only for its empty contents, never for its age.
    WriteFile(root + "/empty.txt", "");
    // Fixing the ages of these files and of docs/deep lets the listing tests build exact expected
    // lines from kAge2020; the docs folder and empty.txt keep whatever age they got.
    for (const char* f : {"/hello.txt", "/docs/data.bin", "/docs/deep/x.txt"})
      ASSERT_TRUE(SetPathAge(root + f, kAge2020));
    ASSERT_TRUE(SetPathAge(root + "/docs/deep", kAge2020));
    // Each call runs the server's passwd tool once; these passwords are the ones later tests pass
    // in VEXL_PASSWORD. bob is of class USER, ada of class ADMIN.
    AddAccount(accounts, "bob", "USER", "b0b pass");
    AddAccount(accounts, "ada", "ADMIN", "ada pass");
    // --anonymous lets commands run without --user; the later put cases show an anonymous upload
    // is still refused.
    server = std::make_unique<TServerProcess>(root, std::vector<std::string>{"--anonymous", "--accounts", accounts});
    ASSERT_TRUE(server->Started());
  }

  // vexl --server ADDRESS ARGS..., in the folder work, with the environment.
  // The server's plain address on loopback: a password from the
  // environment is allowed outside TLS.
  TRunResult Vexl(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // The shell receives the work folder as $0 and the client and its arguments as $@: it changes
    // into the folder, then exec replaces itself with the client, so the status and output are the
    // client's own and relative local paths land in work.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.Path(), test::ClientBinary(),
                                     "--server", server->Address(), "--password-outside-tls"};
    argv.insert(argv.end(), args.begin(), args.end());
    // No input is sent; RunProgram drops any inherited VEXL_PASSWORD, so only env can set it.
    return RunProgram(argv, "", env);
  }

  // Members are made in declaration order, so dir exists before root and accounts call dir.Path;
  // server comes last and is destroyed first, killing the process before its folders are removed.
  TempDir dir, work;
  std::string root = dir.Path("root"), accounts = dir.Path("accounts"), binary;
  std::unique_ptr<TServerProcess> server;
};

TEST_F(Cli, InfoShowsTheServer) {
  const auto r = Vexl({"info"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Only a prefix is compared because the date line that follows changes from run to run.
  EXPECT_EQ(r.Out.rfind("name: VEXL reference server\nversion: 1.0\nprotocol: 20\ndate: ", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\npath: \\\nprocess: "), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "");
}

// A secret asked for on a terminal: the prompt shows, what is typed does
// not; an empty one is refused before anything is sent. The new password
// is the one the next login needs.
TEST_F(Cli, SecretsAreAskedForWithoutEcho) {
  // Each row: the command, the prompt awaited before typing, what is typed, the expected exit
  // status and the message the screen must show.
  const struct {
    const char* Command;
    const char* Prompt;
    std::string Typed;
    int Status;
    const char* Says;
  } rows[] = {
      {"cryptogram", "new cryptogram: ", "\n", 2, "no new cryptogram"},
      {"passwd", "new password: ", "\n", 2, "no new password"},
      {"passwd", "new password: ", "fresh b0b pw\n", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Command + std::string(" ") + row.Typed);
    // RunOnTerminal types row.Typed only once the screen shows row.Prompt; the screen holds
    // standard error alone, since standard output goes to /dev/null.
    const test::TTerminalRun run =
        test::RunOnTerminal({test::ClientBinary(), "--server", server->Address(), "--password-outside-tls", "--user",
                             "bob", row.Command},
                            {},
                            {"VEXL_PASSWORD=b0b pass"}, row.Typed, row.Prompt);
    EXPECT_EQ(run.Status, row.Status) << run.Screen;
    EXPECT_NE(run.Screen.find(row.Prompt), std::string::npos) << run.Screen;
    // For the last row Says is empty, and find of an empty string returns 0, so this check always
    // holds there.
    EXPECT_NE(run.Screen.find(row.Says), std::string::npos) << run.Screen;
    // A typed password that reached the screen would mean the terminal echoed it.
    EXPECT_EQ(run.Screen.find("fresh"), std::string::npos) << "echoed: " << run.Screen;
  }
  // The third row changed bob's password, so only the new one logs in now; the two refused rows
  // come first because they still log in with the old one.
  EXPECT_EQ(Vexl({"--user", "bob", "ls"}, {"VEXL_PASSWORD=fresh b0b pw"}).Status, 0);
  EXPECT_NE(Vexl({"--user", "bob", "ls"}, {"VEXL_PASSWORD=b0b pass"}).Status, 0);
}

TEST_F(Cli, ListingsPrintOneLineADataLine) {
  const std::string a = std::to_string(kAge2020);
  struct TCase {
    std::vector<std::string> Args;
    std::string Out;
  };
  // Each expected line is NAME|SIZE,AGE,ATTRIBUTE, with a backslash after a folder's name; the
  // attribute is 16 for the folder and 32 for the files here.
  const std::vector<TCase> cases = {
      {{"ls"}, "docs\\|0,"},
      {{"ls", "docs"}, "deep\\|0," + a + ",16\ndata.bin|300000," + a + ",32\n"},
      {{"dir", "docs"}, "deep\\|0," + a + ",16\n"},
      {{"files", "docs/*.bin"}, "data.bin|300000," + a + ",32\n"},
      {{"search", "*.txt"}, "docs\\deep\\x.txt|1," + a + ",32\n"},
      {{"summed", "docs\\*"}, MD5Hex(binary) + " data.bin|300000," + a + ",32\n"},
      {{"--encoding", "Unicode", "files", "docs\\deep\\*"}, "x.txt|1," + a + ",32\n"},
      {{"files", "*.zip"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const auto r = Vexl(c.Args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The root listing is checked only as a prefix because docs' own age is not fixed; search is
    // checked for containment because hello.txt and empty.txt also match *.txt; every other output
    // must match whole.
    if (c.Args[0] == "ls" && c.Args.size() == 1)
      EXPECT_EQ(r.Out.rfind(c.Out, 0), 0u) << r.Out;
    else if (c.Args[0] == "search")
      EXPECT_NE(r.Out.find(c.Out), std::string::npos) << r.Out;
    else
      EXPECT_EQ(r.Out, c.Out);
  }
}

TEST_F(Cli, GetAndCat) {
  // With no LOCAL argument the file lands in the work folder under its remote name.
  auto r = Vexl({"get", "docs\\data.bin"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "") << "no progress line without a terminal";
  // EXPECT_TRUE with == avoids printing both 300000-byte strings when they differ.
  EXPECT_TRUE(ReadFile(work.Path("data.bin")) == binary);
  // The download carries the server file's age onto the local copy.
  EXPECT_EQ(GetPathAge(work.Path("data.bin")), kAge2020);

  std::filesystem::create_directories(work.Path("into"));
  // An existing folder as LOCAL receives the file under its own name; a full path, as below,
  // renames it.
  r = Vexl({"get", "docs/deep/x.txt", "into"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(work.Path("into/x.txt")), "x");
  r = Vexl({"get", "hello.txt", work.Path("renamed.txt")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(work.Path("renamed.txt")), "hello\n");

  r = Vexl({"cat", "docs\\data.bin"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Out == binary) << "bytes unchanged on standard output";
}

TEST_F(Cli, OverwriteOptions) {
  struct TCase {
    std::string Option;
    std::uint32_t LocalAge;
    int Status;
    bool Replaced;
  };
  // hello.txt on the server has kAge2020, so older and newer place the local copy before and after
  // it.
  const std::uint32_t older = LocalTimeToDosAge({2019, 1, 1, 0, 0, 0});
  const std::uint32_t newer = LocalTimeToDosAge({2024, 1, 1, 0, 0, 0});
  // none never replaces; new replaces only when the local copy is older; differ replaces when the
  // ages differ; always replaces even at equal ages. Each refusal exits with 5 and leaves "local"
  // in place.
  for (const TCase& c : std::vector<TCase>{{"none", older, 5, false},
                                           {"new", older, 0, true},
                                           {"new", newer, 5, false},
                                           {"differ", kAge2020, 5, false},
                                           {"differ", newer, 0, true},
                                           {"always", kAge2020, 0, true}}) {
    SCOPED_TRACE(c.Option + " " + std::to_string(c.LocalAge));
    // Rewritten every round because an earlier case may have replaced the file.
    WriteFile(work.Path("hello.txt"), "local");
    ASSERT_TRUE(SetPathAge(work.Path("hello.txt"), c.LocalAge));
    const auto r = Vexl({"get", "hello.txt", "--overwrite", c.Option});
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(ReadFile(work.Path("hello.txt")), c.Replaced ? "hello\n" : "local");
    if (c.Status == 5) {
      EXPECT_NE(r.Err.find("tsCancel"), std::string::npos) << r.Err;
    }
  }
}

TEST_F(Cli, ExitStatusesNameTheState) {
  // The exclusive lock held by the test lasts through every case, so both the get of hello.txt and
  // ada's upload over it meet a locked file and exit with 10.
  const int fd = open((root + "/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    int Status;
    std::string Says;
  };
  // The overwrite-none case cancels because x.txt is written into the work folder before the loop,
  // and the download would land on it.
  const std::vector<TCase> cases = {
      {{"get", "missing.txt"}, {}, 8, "tsInexistent"},
      {{"cat", "missing.txt"}, {}, 8, "tsInexistent"},
      {{"files", "missing\\*"}, {}, 8, "tsInexistent"},
      {{"get", "hello.txt"}, {}, 10, "tsLocked"},
      {{"get", "docs\\deep\\x.txt", "--overwrite", "none"}, {}, 5, "tsCancel"},
      {{"--user", "bob", "cat", "docs\\deep\\x.txt"}, {"VEXL_PASSWORD=wrong"}, 11, "tsUnallowed"},
      {{"ls", "..\\"}, {}, 11, "tsUnallowed"},
      {{"cat", "..\\x"}, {}, 3, "tsUnknown"},
      {{"put", "missing.bin"}, {}, 8, "tsInexistent"},
      {{"put", "x.txt"}, {}, 11, "tsUnallowed"},
      {{"--user", "bob", "put", "x.txt", "docs\\x.txt"}, {"VEXL_PASSWORD=b0b pass"}, 11, "tsUnallowed"},
      {{"--user", "ada", "put", "x.txt", "hello.txt"}, {"VEXL_PASSWORD=ada pass"}, 10, "tsLocked"},
  };
  WriteFile(work.Path("x.txt"), "local x");
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const auto r = Vexl(c.Args, c.Env);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    // Each failure prints "vexl: " and the state's name at the start of standard error.
    EXPECT_EQ(r.Err.rfind("vexl: " + c.Says, 0), 0u) << r.Err;
  }
  // Releases the lock before the checks below read and fetch files again.
  close(fd);
  EXPECT_EQ(ReadFile(work.Path("x.txt")), "local x");
  // Both refused uploads (anonymous and bob's USER account) and the locked one leave no x.txt in
  // the root.
  EXPECT_FALSE(FileExists(root + "/x.txt")) << "refused uploads write nothing";
  EXPECT_EQ(ReadFile(root + "/docs/deep/x.txt"), "x");
  // An empty file travels like any other.
  const auto empty = Vexl({"cat", "empty.txt"});
  EXPECT_EQ(empty.Status, 0) << empty.Err;
  EXPECT_EQ(empty.Out, "");
  const auto emptyGet = Vexl({"get", "empty.txt"});
  EXPECT_EQ(emptyGet.Status, 0) << emptyGet.Err;
  EXPECT_TRUE(FileExists(work.Path("empty.txt")));
  EXPECT_EQ(ReadFile(work.Path("empty.txt")), "");
  // The right password from the environment.
  const auto ok = Vexl({"--user", "bob", "cat", "docs\\deep\\x.txt"}, {"VEXL_PASSWORD=b0b pass"});
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "x");
  // No server there.
  const std::uint16_t port = server->Port();
  server->Stop();
  const auto gone = RunProgram({test::ClientBinary(), "--server", "127.0.0.1:" + std::to_string(port), "--timeout",
                                "2000", "cat", "hello.txt"});
  EXPECT_EQ(gone.Status, 12) << gone.Err;
  EXPECT_EQ(gone.Err.rfind("vexl: tsConnect", 0), 0u) << gone.Err;
}

TEST_F(Cli, UsageErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"frobnicate"},
                                                                {"get"},
                                                                {"get", "a", "b", "c"},
                                                                {"get", "a", "--overwrite", "sometimes"},
                                                                {"get", "a", "--overwrite"},
                                                                {"--password", "x", "info"},
                                                                {"--timeout", "soon", "info"},
                                                                {"--bogus", "1", "info"},
                                                                {"info", "extra"},
                                                                {"files"},
                                                                {"cat"},
                                                                {"put"},
                                                                {"put", "a", "b", "c"},
                                                                {"put", "a", "--level", "8"},
                                                                {"put", "a", "--level"},
                                                                {"put", "a", "--cryptogram", "secret"},
                                                                {"put", "a", "--encrypt"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Vexl(args);
    // Every malformed command line exits with 2, shows the usage text and writes nothing on
    // standard output.
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find("usage: vexl"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  const auto help = RunProgram({test::ClientBinary(), "--help"});
  EXPECT_EQ(help.Status, 0);
  // "12  tsConnect" and " 2  usage" check the help's table of exit statuses, status and name side
  // by side.
  for (const char* word : {"tsSuccessed", "tsInexistent", "tsConnect", "VEXL_PASSWORD", "12  tsConnect", " 2  usage"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
}

// On a terminal get draws its progress line on standard error.
TEST_F(Cli, ProgressLineOnATerminal) {
  const test::TTerminalRun run =
      test::RunOnTerminal({test::ClientBinary(), "--server", server->Address(), "get", "docs\\data.bin"}, work.Path());
  const std::string& screen = run.Screen;
  EXPECT_EQ(run.Status, 0) << screen;
  // The line starts with a carriage return, so each update redraws it in place; the last one shows
  // every byte.
  EXPECT_NE(screen.find("\r100%  300000 of 300000 bytes"), std::string::npos) << screen;
  EXPECT_TRUE(ReadFile(work.Path("data.bin")) == binary);
}

// get of a mask fetches every matching file of the folder into a folder,
// with the sessions asked for, each logged in once and each file fetched
// once; files that do not match stay on the server.
TEST_F(Cli, GetOfAMaskFetchesEveryMatchWithSeveralSessions) {
  std::filesystem::create_directories(root + "/many");
  // Seeds i + 3 give each file its own bytes, so a file saved under another's name fails the
  // comparison.
  for (int i = 0; i < 12; ++i) WriteFile(root + "/many/f" + std::to_string(i) + ".bin", test::Pattern(200000, unsigned(i + 3)));
  WriteFile(root + "/many/other.txt", "not matched");
  // Only log lines written after this offset, those of this command, are counted.
  const std::size_t logStart = server->Log().size();
  const auto r = Vexl({"get", "many\\*.bin", "into", "--sessions", "4"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "") << "no progress line without a terminal";
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(ReadFile(work.Path("into/" + name)) == test::Pattern(200000, unsigned(i + 3))) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(work.Path("into/other.txt")));
  const std::string log = server->Log().substr(logStart);
  std::size_t logins = 0;
  // Four sessions asked for should mean exactly four logins.
  for (std::size_t at = log.find("logged in"); at != std::string::npos; at = log.find("logged in", at + 1)) ++logins;
  EXPECT_EQ(logins, 4u) << log;
  for (int i = 0; i < 12; ++i) {
    // Each file's download must be logged once: no two sessions fetch the same file.
    const std::string key = "download many\\f" + std::to_string(i) + ".bin: tsSuccessed";
    const std::size_t first = log.find(key);
    EXPECT_NE(first, std::string::npos) << key;
    EXPECT_EQ(log.find(key, first + 1), std::string::npos) << key << " twice";
  }
}

// What get of a mask refuses, and why; nothing is written.
TEST_F(Cli, GetOfAMaskRefusesWhatItCannotDo) {
  // afile is a file, not a folder, so the first case must refuse it as LOCAL.
  WriteFile(work.Path("afile"), "mine");
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  };
  const std::vector<TCase> cases = {
      {{"get", "docs\\*", "afile"}, 2, "LOCAL must be a folder for a REMOTE with a mask"},
      {{"get", "docs\\*.zip", "into"}, 8, "no file on the server matches"},
      {{"get", "do*s\\data.bin"}, 2, "a mask may stand only in the file name of REMOTE"},
      {{"get", "docs\\*", "--sessions", "0"}, 2, "--sessions is 1 to 16, not 0"},
      {{"get", "docs\\*", "--sessions", "17"}, 2, "--sessions is 1 to 16, not 17"},
      {{"get", "docs\\*", "--sessions"}, 2, "--sessions needs 1 to 16"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const auto r = Vexl(c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
  // All these refusals come before anything is written: afile keeps its contents and neither into
  // nor data.bin appears.
  EXPECT_EQ(ReadFile(work.Path("afile")), "mine");
  EXPECT_FALSE(std::filesystem::exists(work.Path("into")));
  EXPECT_FALSE(std::filesystem::exists(work.Path("data.bin")));
}

// On a terminal get of a mask draws one progress line for the whole.
TEST_F(Cli, GetOfAMaskDrawsOneProgressLineForTheWhole) {
  std::filesystem::create_directories(root + "/many");
  for (int i = 0; i < 6; ++i) WriteFile(root + "/many/f" + std::to_string(i) + ".bin", test::Pattern(100000, unsigned(i + 3)));
  const test::TTerminalRun run = test::RunOnTerminal(
      {test::ClientBinary(), "--server", server->Address(), "get", "many\\*", "into"}, work.Path());
  const std::string& screen = run.Screen;
  EXPECT_EQ(run.Status, 0) << screen;
  // Six files of 100000 bytes each make the 600000 bytes of the single combined line.
  EXPECT_NE(screen.find("\r6 of 6 files  100%  600000 of 600000 bytes"), std::string::npos) << screen;
  // One newline on the whole screen: the combined line is redrawn with carriage returns and ended
  // once.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1) << screen;
  EXPECT_EQ(screen.find("\r100%"), std::string::npos) << "a line of a single file: " << screen;
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(ReadFile(work.Path("into/f" + std::to_string(i) + ".bin")) == test::Pattern(100000, unsigned(i + 3)));
}

// keygen makes a key pair that signs and verifies: the private key readable
// by its owner alone, never written over an existing file.
TEST_F(Cli, KeygenWritesAPrivateKeyOnlyItsOwnerReads) {
  const std::string key = work.Path("maker.key");
  TRunResult r = Vexl({"keygen", "maker.key"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // Only the owner may read or write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Expected<signing::KeyPair> pair = signing::ParsePrivateKey(ReadFile(key));
  ASSERT_TRUE(pair) << pair.error().Message();
  Expected<signing::PublicKey> pub = signing::ParsePublicKey(ReadFile(key + ".pub"));
  ASSERT_TRUE(pub) << pub.error().Message();
  // The .pub file holds the same public key as the private key file, and the pair signs text that
  // the public key then verifies.
  EXPECT_EQ(*pub, pair->Public);
  Expected<signing::Signature> sig = signing::Sign(*pair, "text");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signing::Verify(*pub, "text", *sig).ok());

  // Again: refused, both files as they were.
  const std::string before = ReadFile(key);
  r = Vexl({"keygen", "maker.key"});
  // A second keygen onto the same name exits with 1 and leaves the key unchanged.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("maker.key exists"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadFile(key), before);
  // A public key in the way stops it before the private key is written.
  WriteFile(work.Path("other.key.pub"), "mine");
  r = Vexl({"keygen", "other.key"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_FALSE(FileExists(work.Path("other.key")));
  EXPECT_EQ(ReadFile(work.Path("other.key.pub")), "mine");
  EXPECT_EQ(Vexl({"keygen"}).Status, 2);
}


// publish --plan against the real server: at first every file, after the
// files are on the server only the two that changed; the catalogue it
// writes keeps the other product and is signed.
TEST_F(Cli, PublishPlanListsOnlyWhatTheServerLacks) {
  const std::string prod = work.Path("prod");
  std::filesystem::create_directories(prod + "/bin");
  WriteFile(prod + "/a.dat", "alpha");
  WriteFile(prod + "/b.dat", "beta");
  WriteFile(prod + "/bin/app.exe", "program");
  std::filesystem::create_directories(root + "/Setup");
  ASSERT_EQ(Vexl({"keygen", "maker.key"}).Status, 0);
  // A signed publish edits only a catalogue that the maker's key signed.
  const signing::KeyPair maker = signing::ParsePrivateKey(ReadFile(work.Path("maker.key"))).value();
  // The served catalogue, signed with the maker's key, holds another product that the published
  // catalogue must keep.
  WriteFile(root + "/Setup/Setup.xml",
            publish::SignCatalogue("<?xml version=\"1.0\"?>\r\n<Setup><Softwares><Other/></Softwares></Setup>\r\n", maker)
                .value());
  // Index 9 holds the key file name, which the bad-key case below replaces.
  const std::vector<std::string> args = {"publish", prod, "--catalogue", "Setup\\Setup.xml", "--product", "Tool",
                                         "--version", "1.0", "--sign", "maker.key", "--plan", "--out", "new.xml"};
  // Uploads of the plan, as lines "upload LOCAL REMOTE".
  const auto uploads = [](const std::string& out) {
    std::vector<std::pair<std::string, std::string>> list;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Lines that are not uploads, and the catalogue's own upload line, are skipped.
      if (!line.starts_with("upload ") || line.starts_with("upload catalogue ")) continue;
      // LOCAL runs from after "upload " (7 characters) to the last space, REMOTE from there to the
      // end, so "upload L R" gives the pair (L, R).
      const std::size_t cut = line.rfind(' ');
      list.push_back({line.substr(7, cut - 7), line.substr(cut + 1)});
    }
    return list;
  };
  // The files go where the plan says, as an upload would put them.
  const auto place = [&](const std::vector<std::pair<std::string, std::string>>& list) {
    // Copies each file into the served root at its remote path, with backslashes made into slashes
    // and parent folders created, as the uploads would.
    for (const auto& [local, remote] : list) {
      std::string path = root + "/" + remote;
      std::replace(path.begin(), path.end(), '\\', '/');
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      WriteFile(path, ReadFile(local));
    }
  };

  TRunResult r = Vexl(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto first = uploads(r.Out);
  // At first the server has none of the three product files, so all three are planned, plus the
  // catalogue.
  ASSERT_EQ(first.size(), 3u) << r.Out;
  EXPECT_NE(r.Out.find("upload catalogue Setup\\Setup.xml\n"), std::string::npos) << r.Out;
  const std::string catalogue = ReadFile(work.Path("new.xml"));
  EXPECT_NE(catalogue.find("<Other"), std::string::npos);
  const signing::PublicKey pub = signing::ParsePublicKey(ReadFile(work.Path("maker.key.pub"))).value();
  // The catalogue written by --out must verify with the maker's public key.
  EXPECT_TRUE(publish::VerifyCatalogue(catalogue, pub).ok());
  place(first);
  // With the files and the new catalogue in place, the next plan compares against them.
  WriteFile(root + "/Setup/Setup.xml", catalogue);

  // Nothing changed: nothing to send, not even the catalogue.
  r = Vexl(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Nothing differs, so the plan lists no file and no catalogue upload.
  EXPECT_TRUE(uploads(r.Out).empty()) << r.Out;
  EXPECT_EQ(r.Out.find("upload catalogue"), std::string::npos) << r.Out;
  const std::string unchanged = ReadFile(root + "/Setup/Setup.xml");

  // Two files change: only those two.
  WriteFile(prod + "/b.dat", "beta 2");
  WriteFile(prod + "/bin/app.exe", "program 2");
  r = Vexl(args);
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto second = uploads(r.Out);
  ASSERT_EQ(second.size(), 2u) << r.Out;
  // The plan lists exactly the two changed files, b.dat before app.exe.
  EXPECT_TRUE(second[0].first.ends_with("b.dat") && second[1].first.ends_with("app.exe")) << r.Out;

  // Three plans ran, yet the served catalogue is the one written at 1113.
  EXPECT_EQ(ReadFile(root + "/Setup/Setup.xml"), unchanged) << "a plan sends nothing";
  // A bad key file stops it.
  WriteFile(work.Path("bad.key"), "nonsense");
  std::vector<std::string> badKey = args;
  badKey[9] = "bad.key";
  r = Vexl(badKey);
  // An unreadable key file exits with 1 and names the file.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("bad.key"), std::string::npos) << r.Err;
}

// On a terminal put names each step on its own progress line: the stage
// that compresses, then the sending.
TEST_F(Cli, UploadProgressNamesItsSteps) {
  WriteFile(work.Path("up.bin"), binary);
  // ada is the ADMIN account; --level 3 asks for compression, reported as its own step before the
  // sending.
  const test::TTerminalRun run = test::RunOnTerminal(
      {test::ClientBinary(), "--server", server->Address(), "--password-outside-tls", "--user", "ada", "put", "up.bin",
       "docs\\", "--level", "3"},
      work.Path(), {"VEXL_PASSWORD=ada pass"});
  const std::string& screen = run.Screen;
  EXPECT_EQ(run.Status, 0) << screen;
  EXPECT_NE(screen.find("\rcompressing  100%  300000 of 300000 bytes"), std::string::npos) << screen;
  const std::size_t sending = screen.find("\rsending  100%");
  EXPECT_NE(sending, std::string::npos) << screen;
  // The compressing line must come before the sending line.
  EXPECT_LT(screen.find("compressing"), sending);
  // The server keeps the file as the compressed form, which starts with "Lzma", yet cat gives back
  // the original bytes.
  EXPECT_EQ(ReadFile(root + "/docs/up.bin").substr(0, 4), "Lzma") << "kept compressed on the server";
  const auto back = Vexl({"cat", "docs\\up.bin"});
  EXPECT_EQ(back.Status, 0) << back.Err;
  EXPECT_TRUE(back.Out == binary);
}

}  // namespace
}  // namespace vexl
