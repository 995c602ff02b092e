// A maker's day with the vexl tool against the real vexl-server: the
// administrator sets up an account, a group and a share; the maker works in
// the share; the administrator watches, changes a setting, reads the log
// and restarts the server. The files on disk are checked after each step.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::AddAccount;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::WriteFile;

class MakersDay : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/products");
    fs::create_directories(root + "/public");
    WriteFile(root + "/public/readme.txt", "read me");
    AddAccount(accounts, "admin", "ADMIN", "admin pw");
    server = std::make_unique<TServerProcess>(
        root, std::vector<std::string>{"--accounts", accounts, "--state", state});
    ASSERT_TRUE(server->Started());
  }

  TRunResult Vexl(const std::string& user, const std::string& password, std::vector<std::string> args,
                  std::vector<std::string> env = {}, const std::string& input = {}) {
    // The plain address on loopback: the password goes out on purpose.
    std::vector<std::string> argv = {test::ClientBinary(), "--server", server->Address(), "--password-outside-tls",
                                     "--user", user};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("VEXL_PASSWORD=" + password);
    return RunProgram(argv, input, env);
  }
  TRunResult Admin(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Vexl("admin", "admin pw", std::move(args), std::move(env));
  }
  TRunResult Maker(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Vexl("maker", makerPassword, std::move(args), std::move(env));
  }

  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).string();
      if (rel.rfind(".vexl-meta", 0) == 0) continue;
      out.push_back(rel + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::string root = dir.Path("root"), accounts = dir.Path("accounts.txt"), state = dir.Path("state");
  std::string makerPassword = "maker pw";
  std::unique_ptr<TServerProcess> server;
};

#define DONE(r) ASSERT_EQ((r).Status, 0) << (r).Err << (r).Out

TEST_F(MakersDay, FromSetUpToRestart) {
  // The administrator makes the maker's account, a group and a share.
  DONE(Vexl("admin", "admin pw", {"user-set", "maker", "Class=USER", "FullName=Mia Maker", "--password"},
            {"VEXL_NEW_PASSWORD=" + makerPassword}));
  EXPECT_NE(ReadFile(accounts).find("\nmaker:USER:pbkdf2-sha256:"), std::string::npos);
  EXPECT_EQ(ReadFile(accounts).find(makerPassword), std::string::npos) << "never a password in clear";
  DONE(Admin({"group", "makers"}));
  DONE(Admin({"member", "makers", "maker"}));
  DONE(Admin({"grant", "products", "products", "@makers"}));
  const std::string access = ReadFile(state + "/access.txt");
  EXPECT_NE(access.find("group\tmakers\n"), std::string::npos) << access;
  EXPECT_NE(access.find("member\tmakers\tmaker\t0\n"), std::string::npos) << access;
  EXPECT_NE(access.find("share\tproducts\tproducts\ngrant\tproducts\t@makers\n"), std::string::npos) << access;
  TRunResult r = Maker({"categories"});
  DONE(r);
  EXPECT_EQ(r.Out, "products|products\\\n");

  // The maker creates folders and uploads the product: three versions, the
  // older ones kept as history copies (0.9, forty days old, first).
  DONE(Maker({"mkdir", "products\\app\\1.0"}));
  EXPECT_TRUE(fs::is_directory(root + "/products/app/1.0"));
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
  const struct utimbuf times{old, old};
  const std::string build = dir.Path("build");
  fs::create_directories(build);
  WriteFile(build + "/setup.exe", "product 0.9");
  ASSERT_EQ(utime((build + "/setup.exe").c_str(), &times), 0);
  r = Maker({"put", build + "/setup.exe", "products\\app\\1.0\\"});
  DONE(r);
  EXPECT_EQ(ReadFile(root + "/products/app/1.0/setup.exe"), "product 0.9");
  EXPECT_EQ(GetPathAge(root + "/products/app/1.0/setup.exe"), GetPathAge(build + "/setup.exe")) << "the age travels";
  WriteFile(build + "/setup.exe", "product 0.95");
  DONE(Maker({"put", build + "/setup.exe", "products\\app\\1.0\\setup.exe", "--history"}));
  WriteFile(build + "/setup.exe", "product 1.0");
  DONE(Maker({"put", build + "/setup.exe", "products\\app\\1.0\\setup.exe", "--history"}));
  EXPECT_EQ(ReadFile(root + "/products/app/1.0/setup.exe"), "product 1.0");
  EXPECT_EQ(ReadFile(root + "/products/app/1.0/setup.exe.^01"), "product 0.9");
  EXPECT_EQ(ReadFile(root + "/products/app/1.0/setup.exe.^02"), "product 0.95");
  // The notes go compressed and enciphered with the maker's cryptogram
  // (from the environment only) and come back as they were.
  const std::string notes = "release notes\n" + std::string(5000, '=') + "\n";
  WriteFile(build + "/notes.txt", notes);
  r = Maker({"put", build + "/notes.txt", "products\\app\\1.0\\notes.txt", "--cryptogram", "maker crypt"});
  EXPECT_EQ(r.Status, 2) << "never a cryptogram on the command line: " << r.Err;
  EXPECT_FALSE(fs::exists(root + "/products/app/1.0/notes.txt"));
  DONE(Maker({"put", build + "/notes.txt", "products\\app\\1.0\\notes.txt", "--level", "5", "--encrypt"},
             {"VEXL_CRYPTOGRAM=maker crypt"}));
  EXPECT_EQ(ReadFile(root + "/products/app/1.0/notes.txt").substr(0, 4), "ENCR");
  DONE(Maker({"get", "products\\app\\1.0\\notes.txt", build + "/notes-back.txt"}, {"VEXL_CRYPTOGRAM=maker crypt"}));
  EXPECT_EQ(ReadFile(build + "/notes-back.txt"), notes);
  DONE(Maker({"rm", "products\\app\\1.0\\notes.txt"}));

  // Copies, moves and renames: history copies travel with their file.
  DONE(Maker({"cp", "products\\app\\1.0\\setup.exe", "products\\app\\setup-copy.exe"}));
  EXPECT_EQ(ReadFile(root + "/products/app/setup-copy.exe"), "product 1.0");
  EXPECT_EQ(ReadFile(root + "/products/app/setup-copy.exe.^02"), "product 0.95");
  DONE(Maker({"mkdir", "products\\app\\2.0"}));
  DONE(Maker({"mv", "products\\app\\setup-copy.exe", "products\\app\\2.0"}));
  EXPECT_FALSE(fs::exists(root + "/products/app/setup-copy.exe"));
  EXPECT_FALSE(fs::exists(root + "/products/app/setup-copy.exe.^02"));
  EXPECT_EQ(ReadFile(root + "/products/app/2.0/setup-copy.exe"), "product 1.0");
  EXPECT_EQ(ReadFile(root + "/products/app/2.0/setup-copy.exe.^02"), "product 0.95");
  DONE(Maker({"rename", "products\\app\\2.0\\setup-copy.exe", "setup.exe"}));
  EXPECT_EQ(ReadFile(root + "/products/app/2.0/setup.exe"), "product 1.0");
  EXPECT_EQ(ReadFile(root + "/products/app/2.0/setup.exe.^02"), "product 0.95");
  r = Maker({"ls", "products\\app"});
  DONE(r);
  EXPECT_EQ(r.Out.substr(0, 6), "1.0\\|0");
  EXPECT_NE(r.Out.find("\n2.0\\|0"), std::string::npos) << r.Out;

  // Cleaning: only the history copies older than 30 days go.
  r = Maker({"clean", "products", "setup.exe", "--days", "30", "--recursive"});
  DONE(r);
  EXPECT_EQ(r.Out, "2 history copies erased\n");  // 0.9 here and its copy in 2.0
  EXPECT_FALSE(fs::exists(root + "/products/app/1.0/setup.exe.^01"));
  EXPECT_TRUE(fs::exists(root + "/products/app/1.0/setup.exe.^02"));
  EXPECT_TRUE(fs::exists(root + "/products/app/1.0/setup.exe"));

  // The maker writes nowhere else.
  r = Maker({"put", build + "/setup.exe", "public\\setup.exe"});
  EXPECT_EQ(r.Status, 11) << r.Err;
  EXPECT_NE(r.Err.find("no share grants maker writing in \\public"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(root + "/public/setup.exe"));
  r = Maker({"mkdir", "public\\mine"});
  EXPECT_EQ(r.Status, 11) << r.Err;
  EXPECT_NE(r.Err.find("no share grants maker writing in \\public"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(root + "/public/mine"));

  // A new password; the old one no longer logs in.
  const std::string before = ReadFile(accounts);
  DONE(Maker({"passwd"}, {"VEXL_NEW_PASSWORD=new maker pw"}));
  EXPECT_NE(ReadFile(accounts), before);
  r = Maker({"ls"});
  EXPECT_EQ(r.Status, 11) << r.Err;
  makerPassword = "new maker pw";
  DONE(Maker({"ls", "products"}));

  // The administrator sees the maker's session and disconnects it.
  TVEXLClient maker;
  maker.SetServer(server->Address());
  maker.SetUsername("maker");
  maker.SetPassword(makerPassword);
  maker.SetPasswordOutsideTls(true);  // the plain address on loopback
  ASSERT_TRUE(maker.Connect());
  ASSERT_EQ(maker.Station(), sttUser);
  int drops = 0;
  maker.OnDisconnected = [&] { ++drops; };
  r = Admin({"online"});
  DONE(r);
  std::string id;
  {
    const std::size_t at = r.Out.find("|maker|");
    ASSERT_NE(at, std::string::npos) << r.Out;
    const std::size_t start = r.Out.rfind('\n', at);
    id = r.Out.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
  }
  DONE(Admin({"kick", id}));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Admin({"online"}).Out.find(id + "|maker|") != std::string::npos &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Admin({"online"}).Out.find(id + "|maker|"), std::string::npos);
  // The client finds its session closed by the server: the next command
  // logs in again on a new session instead of writing into a dead one.
  std::vector<std::string> lines;
  EXPECT_EQ(drops, 0);
  EXPECT_GT(maker.List("products", lines), 0) << maker.LastError();
  EXPECT_EQ(drops, 1) << "the kicked session is noticed as lost";
  EXPECT_EQ(maker.Station(), sttUser);
  r = Admin({"online"});
  DONE(r);
  EXPECT_EQ(r.Out.find(id + "|maker|"), std::string::npos) << "the kicked session stays gone: " << r.Out;
  EXPECT_NE(r.Out.find("|maker|"), std::string::npos) << "the maker is online again on a new session: " << r.Out;
  maker.Disconnect();

  // A setting, refused values with their reason, the event log.
  DONE(Admin({"config-set", "IdleTimeout=120"}));
  EXPECT_NE(ReadFile(state + "/config.txt").find("IdleTimeout=120\n"), std::string::npos);
  r = Admin({"config-set", "IdleTimeout=0"});
  EXPECT_EQ(r.Status, 13);
  EXPECT_NE(r.Err.find("IdleTimeout is 1 to 86400 seconds"), std::string::npos) << r.Err;
  r = Admin({"config"});
  DONE(r);
  EXPECT_NE(r.Out.find("IdleTimeout=120\n"), std::string::npos) << r.Out;
  r = Admin({"log"});
  DONE(r);
  const std::string day = r.Out.substr(0, 10);
  r = Admin({"log", day});
  DONE(r);
  EXPECT_NE(r.Out.find("|maker|mkdir \\products\\app\\1.0|done"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("|maker|mkdir \\public\\mine|refused: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("|admin|disconnect session " + id + "|done"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("maker pw"), std::string::npos) << "never a secret in the log";

  // Shut down with restart: the same address answers again, with the
  // settings and grants kept.
  DONE(Admin({"shutdown", "--restart"}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  TRunResult again;
  do {
    again = Maker({"categories"});
    if (again.Status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  DONE(again);
  EXPECT_EQ(again.Out, "products|products\\\n");
  r = Admin({"config"});
  EXPECT_NE(r.Out.find("IdleTimeout=120\n"), std::string::npos) << r.Out;
  EXPECT_NE(server->Log().find("restarting"), std::string::npos);
}

// Every subcommand that vexl --help lists prints its usage on --help (and
// -h), wherever the flag stands, exits 0 and does nothing else: no
// server is asked (none listens here) and no file is made.
TEST_F(MakersDay, EverySubcommandPrintsItsUsageOnHelp) {
  const TRunResult all = RunProgram({test::ClientBinary(), "--help"});
  ASSERT_EQ(all.Status, 0) << all.Err;
  // The subcommands: the lines "  NAME ..." between "Commands" and "Options:".
  std::vector<std::string> names;
  std::istringstream lines(all.Out.substr(0, all.Out.find("\nOptions:")));
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2 && line.starts_with("  ") && line[2] >= 'a' && line[2] <= 'z')
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
  for (const char* expected : {"info", "ls", "get", "cat", "keygen", "publish", "put", "mkdir", "passwd", "shutdown"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " is not listed";
  // An argument that a subcommand would take for a file to make (keygen),
  // to fetch into or to publish.
  const std::string work = dir.Path("work");
  fs::create_directories(work);
  const std::vector<std::vector<std::string>> forms = {
      {"--help"}, {"-h"}, {work + "/x", "--help"}, {"--server", "127.0.0.1:1", "-h"}};
  for (const std::string& name : names)
    for (const std::vector<std::string>& form : forms) {
      std::vector<std::string> argv = {test::ClientBinary(), "--server", "127.0.0.1:1", name};
      argv.insert(argv.end(), form.begin(), form.end());
      SCOPED_TRACE(name + " " + form.front());
      const TRunResult help = RunProgram(argv);
      EXPECT_EQ(help.Status, 0) << help.Err;
      EXPECT_EQ(help.Err, "");
      EXPECT_EQ(help.Out.rfind("usage: vexl [options] " + name, 0), 0u) << help.Out;
    }
  EXPECT_TRUE(fs::is_empty(work)) << "a subcommand did its work on --help";
  for (const char* flag : {"--help", "-h", "--help.pub", "-h.pub"}) EXPECT_FALSE(fs::exists(flag)) << flag;
  // The catalogue's subcommands keep their help from the command table.
  const TRunResult mkdir = RunProgram({test::ClientBinary(), "mkdir", "--help"});
  EXPECT_NE(mkdir.Out.find("Server command: >MKDIR"), std::string::npos) << mkdir.Out;
  const TRunResult bad = RunProgram({test::ClientBinary(), "mkdir"});
  EXPECT_EQ(bad.Status, 2);
  const TRunResult unknown = RunProgram({test::ClientBinary(), "frobnicate", "--help"});
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_NE(unknown.Err.find("unknown command frobnicate"), std::string::npos) << unknown.Err;
}

}  // namespace
}  // namespace vexl
