// An installer that carries a maker's key, as its users meet it: the real
// Setup.exe under Wine against the real vexl-server, with signed catalogues.
// A file altered on the server, a file swapped with another entry's file, a
// catalogue altered, a catalogue signed by another key and an older signed
// catalogue are each refused with a line that says what differed; nothing
// is placed and the installed product stays as it was. The untampered
// product installs and updates.
//
// A product published with vexl publish (vexl.exe, signed and not) installs;
// after two files change, a publish paused before its last step (--stage)
// still serves the old product whole, and once it is finished a silent
// update fetches only the two files.
//
// Run through run-window-tests.sh (VEXL_SETUP_PORT, VEXL_SETUP_ROOT,
// VEXL_SETUP_SERVER_LOG, VEXL_SETUP_MAKER and its password).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "digests.h"
#include "served_catalogue.h"
#include "setup_driver.h"
#include "signedform.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/signing.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;
namespace publish = vexl::publish;
namespace signing = vexl::signing;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = vexl::LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});

// The files of a folder with their bytes, without the run's log and the
// installer copy.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  return vexl::test::FolderSnapshot(folder, {"Setup.log", "Setup.exe"});
}

class SignedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    Port = Served.Port();
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = "Signed\\" + Name + "\\";
    Folder = "C:\\VexlInstallTests\\" + Name + "\\";
    fs::remove_all(FsPath(Folder));
    Key = signing::GenerateKeyPair().value();
    OtherKey = signing::GenerateKeyPair().value();
  }

  void Publish(const std::string& name, const std::string& bytes, std::uint32_t age) {
    Served.Publish(Remote + name, bytes, age);
  }

  // The product's catalogue at a version, with the digests of the given
  // bytes (the maker's files), unsigned.
  std::string CatalogueXml(const std::string& version, const std::map<std::string, std::string>& files) {
    TTestProduct product;
    product.Remote = Remote;
    product.Files = "a.dat;b.dat;bin\\app.exe|bin";
    product.Caption = "Signed Product";
    product.Version = version;
    product.Uninstall = "VexlSignedTest" + Name;
    product.Folder = Folder;
    const std::string text = product.Xml();
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(text.c_str()));
    std::vector<publish::FileDigest> digests;
    for (const auto& [name, bytes] : files) digests.push_back(publish::DigestOf(Remote + name, bytes));
    publish::WriteDigests(doc.child("Setup").child("Softwares").child("Prod"), digests);
    // pugixml is built without its stream functions for the installer.
    struct TextWriter final : pugi::xml_writer {
      void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
      std::string Text;
    } out;
    doc.save(out, " ", pugi::format_default, pugi::encoding_utf8);
    return out.Text;
  }
  std::string Sign(const std::string& xml, const signing::KeyPair& key) {
    vexl::Expected<std::string> bytes = publish::SignCatalogue(xml, key);
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes.value_or({});
  }
  // Serves the bytes as a catalogue of its own; its address.
  std::string Serve(const std::string& bytes) {
    const std::string address = Served.Serve(bytes, "S");
    CatalogueName = Served.Name();
    return address;
  }

  // A copy of Setup.exe with the address and the maker's key.
  std::string KeyedCopy(const std::string& path, const std::string& address) {
    const std::string copy = CopySetupTo(path, address);
    std::string error;
    EXPECT_TRUE(vexl::peslot::StampKeyFile(copy, vexl::peslot::SlotKey(Key.Public), error)) << error;
    return copy;
  }

  // The window's install: Install pressed, the finished window's memo.
  std::string InstallThroughWindow(const std::string& exe) {
    TSetupProcess setup(exe, "");
    EXPECT_TRUE(setup.Window()) << "no window";
    if (!setup.Window()) return {};
    EXPECT_EQ(setup.Selected(), 0);
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    const std::string memo = Text(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
    return memo;
  }

  // The installed product updates itself silently with a keyed copy (or
  // a plain one); the lines the run added to the log.
  std::string SilentUpdate(const std::string& address, bool accepted, bool keyed = true) {
    return SilentUpdateBy(
        keyed ? KeyedCopy(Folder + "Setup.exe", address) : CopySetupTo(Folder + "Setup.exe", address), Folder,
        accepted);
  }

  TServedRoot Served;
  std::string Port, Name, Remote, Folder, CatalogueName;
  signing::KeyPair Key, OtherKey;
};

}  // namespace

TEST_F(SignedInstall, TamperedFilesAndCataloguesAreRefusedAndTheSignedProductInstalls) {
  const std::map<std::string, std::string> v1 = {
      {"a.dat", "alpha 1"}, {"b.dat", "beta version 1"}, {"bin\\app.exe", Pattern(30000, 5)}};
  for (const auto& [name, bytes] : v1) Publish(name, bytes, kOld);

  // A first install through the window, before it one refused attempt: a
  // file altered on the server is refused and nothing at all is placed,
  // new files included.
  const std::string signedV1 = Sign(CatalogueXml("1.0", v1), Key);
  TempDir dir;
  const std::string setupExe = KeyedCopy(dir.Path("Setup.exe"), Serve(signedV1));
  Publish("b.dat", "beta version X", kOld);
  std::string memo = InstallThroughWindow(setupExe);
  EXPECT_NE(memo.find("Download: " + Remote + "b.dat [Failed]"), std::string::npos) << memo;
  EXPECT_NE(memo.find(Remote + "b.dat: SHA-256 "), std::string::npos) << memo;
  EXPECT_NE(memo.find("Install Failed!"), std::string::npos) << memo;
  EXPECT_TRUE(Snapshot(Folder).empty()) << ::testing::PrintToString(Snapshot(Folder));

  Publish("b.dat", v1.at("b.dat"), kOld);
  memo = InstallThroughWindow(setupExe);
  EXPECT_NE(memo.find("Install Completed!"), std::string::npos) << memo;
  for (const auto& [name, bytes] : v1) EXPECT_EQ(ReadFile(Folder + name), bytes) << name;
  // The uninstaller copy keeps the key.
  std::optional<vexl::peslot::SlotKey> kept;
  std::string error;
  ASSERT_TRUE(vexl::peslot::ReadFileKeySlot(Folder + "Uninstall.exe", kept, error)) << error;
  EXPECT_TRUE(kept && *kept == Key.Public);
  const auto installed = Snapshot(Folder);

  // Version 2 changes a.dat. Each tampered form of it is refused by a silent
  // update and leaves version 1 as it was.
  std::map<std::string, std::string> v2 = v1;
  v2["a.dat"] = "alpha 2, a longer text";
  const std::string signedV2 = Sign(CatalogueXml("2.0", v2), Key);
  struct Case {
    const char* Name;
    std::string Served;     // the a.dat that the server has
    std::string Catalogue;  // the catalogue's bytes
    const char* Says;       // in the run's log lines
    bool Accepted;          // the catalogue was taken (the update started)
  };
  const std::string altered = signedV2.substr(0, signedV2.find("<Version>2.0")) + "<Version>2.1" +
                              signedV2.substr(signedV2.find("<Version>2.0") + 12);
  const Case cases[] = {
      {"file altered on the server", "alpha 2, a longer texT", signedV2, "a.dat: SHA-256 ", true},
      {"file swapped with another entry's", v1.at("b.dat"), signedV2, "a.dat: size 14 differs from the signed size 22", true},
      {"catalogue altered", v2["a.dat"], altered, "refused: the signature does not verify with the key", false},
      {"catalogue signed by another key", v2["a.dat"], Sign(CatalogueXml("2.0", v2), OtherKey),
       "refused: the signature does not verify with the key", false},
      {"catalogue without signature", v2["a.dat"], CatalogueXml("2.0", v2), "refused: the catalogue carries no signature",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Publish("a.dat", c.Served, kNew);
    const std::string lines = SilentUpdate(Serve(c.Catalogue), c.Accepted);
    EXPECT_NE(lines.find(c.Says), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Update Completed!"), std::string::npos) << lines;
    EXPECT_EQ(Snapshot(Folder), installed);
    for (const auto& e : fs::recursive_directory_iterator(FsPath(Folder)))
      EXPECT_FALSE(vexl::EndsWithText(Utf8Path(e.path()), ".undo")) << Utf8Path(e.path());
  }

  // The untampered version 2 installs.
  Publish("a.dat", v2["a.dat"], kNew);
  std::string lines = SilentUpdate(Serve(signedV2), true);
  EXPECT_NE(lines.find("Update Completed!"), std::string::npos) << lines;
  for (const auto& [name, bytes] : v2) EXPECT_EQ(ReadFile(Folder + name), bytes) << name;
  const auto updated = Snapshot(Folder);

  // The old signed catalogue, served again, takes nothing back: neither
  // the silent update nor an install through the window.
  lines = SilentUpdate(Serve(signedV1), false);
  EXPECT_NE(lines.find("No update for VexlSignedTest" + Name + " 2.0"), std::string::npos) << lines;
  memo = InstallThroughWindow(KeyedCopy(dir.Path("Setup.exe"), Serve(signedV1)));
  EXPECT_NE(memo.find("refused: version 1.0 is older than the installed version 2.0"), std::string::npos) << memo;
  EXPECT_EQ(Snapshot(Folder), updated);
}

// A keyed installer takes no byte of a file beyond its signed size: the
// server holds 48 MiB where the maker signed 14 bytes, and the download is
// cut off as the bytes arrive. The memo names the file and the signed size,
// nothing is placed, the file was asked for once, and the server never got
// to send the whole of it.
TEST_F(SignedInstall, AFileLongerThanItsSignedSizeIsCutOffAsItArrives) {
  const std::map<std::string, std::string> v1 = {
      {"a.dat", "alpha 1"}, {"b.dat", "beta version 1"}, {"bin\\app.exe", Pattern(30000, 5)}};
  for (const auto& [name, bytes] : v1) Publish(name, bytes, kOld);
  const std::string served = Pattern(48 * 1048576, 3);
  Publish("b.dat", served, kOld);
  const std::string serverLog = WinePath(Env("VEXL_SETUP_SERVER_LOG"));
  const std::size_t logStart = ReadFile(serverLog).size();
  TempDir dir;
  const std::string memo = InstallThroughWindow(KeyedCopy(dir.Path("Setup.exe"), Serve(Sign(CatalogueXml("1.0", v1), Key))));
  EXPECT_NE(memo.find("Download: " + Remote + "b.dat [Failed]"), std::string::npos) << memo;
  EXPECT_NE(memo.find(Remote + "b.dat: the server sent more than the signed size of 14 bytes; the download was stopped "
                      "there"),
            std::string::npos)
      << memo;
  EXPECT_NE(memo.find("Install Failed!"), std::string::npos) << memo;
  EXPECT_TRUE(Snapshot(Folder).empty()) << ::testing::PrintToString(Snapshot(Folder));
  // The server logs the download once its send has ended.
  const std::string line = "download " + Remote + "b.dat: ";
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = ReadFile(serverLog).substr(logStart);
    return log.find(line) != std::string::npos;
  })) << log;
  EXPECT_EQ(CountOf(log, line), 1u) << log;
  const std::size_t at = log.find(line), comma = log.find(", ", at), end = log.find(" bytes", comma);
  ASSERT_TRUE(comma != std::string::npos && end != std::string::npos) << log;
  EXPECT_LT(std::stoll(log.substr(comma + 2, end - comma - 2)), std::int64_t(served.size()) / 2) << log;
}

// Without a key the installer works as before: an unsigned catalogue
// installs; with a key, a catalogue altered after signing shows its refusal
// in the window and offers no product.
TEST_F(SignedInstall, KeylessInstallerTakesUnsignedAndKeyedWindowShowsTheRefusal) {
  const std::map<std::string, std::string> v1 = {{"a.dat", "a"}, {"b.dat", "b"}, {"bin\\app.exe", "app"}};
  for (const auto& [name, bytes] : v1) Publish(name, bytes, kOld);
  const std::string xml = CatalogueXml("1.0", v1);
  TempDir dir;
  const std::string plain = CopySetupTo(dir.Path("Plain.exe"), Serve(xml));
  const std::string memo = InstallThroughWindow(plain);
  EXPECT_NE(memo.find("Install Completed!"), std::string::npos) << memo;
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "a");

  std::string tampered = Sign(xml, Key);
  tampered.replace(tampered.find("Signed Product"), 14, "Signed Produce");
  TSetupProcess setup(KeyedCopy(dir.Path("Setup.exe"), Serve(tampered)), "");
  ASSERT_TRUE(setup.Window());
  EXPECT_TRUE(setup.Products().empty());
  EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));
  EXPECT_TRUE(Eventually([&] {
    return Text(setup.Control(idInstallMsg)).find(CatalogueName + " refused: the signature does not verify") !=
           std::string::npos;
  }));
  EXPECT_TRUE(Shows(setup.Control(idInstallMsg)));
  EXPECT_TRUE(setup.Cancel());
}

namespace {

// vexl.exe with these arguments, as the maker runs it; its exit status and
// what it wrote.
struct VexlRun {
  DWORD Status = 9999;
  std::string Output;
};
VexlRun RunVexl(const std::string& arguments) {
  VexlRun run;
  TempDir dir;
  const std::string out = dir.Path("out.txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(Wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << out;
    return run;
  }
  std::string exe = VEXL_CLI_EXE;
  if (exe.starts_with("/")) exe = WinePath(exe);
  std::wstring line = Wide("\"" + exe + "\" " + arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = file;
  si.hStdError = file;
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"VEXL_PASSWORD", Wide(Env("VEXL_SETUP_MAKER_PASSWORD")).c_str());
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  SetEnvironmentVariableW(L"VEXL_PASSWORD", nullptr);
  CloseHandle(file);
  if (!started) {
    ADD_FAILURE() << "cannot start " << exe << ": " << GetLastError();
    return run;
  }
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 240000), WAIT_OBJECT_0) << "vexl " << arguments << " did not end";
  GetExitCodeProcess(pi.hProcess, &run.Status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.Output = ReadFile(out);
  return run;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(SignedInstall, PublishedWithVexlPublishInstallsAndUpdatesOnlyWhatChanged) {
  const std::string serverLog = WinePath(Env("VEXL_SETUP_SERVER_LOG"));
  ASSERT_FALSE(Env("VEXL_SETUP_MAKER").empty()) << "run through run-window-tests.sh";
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed, a keyed installer" : "unsigned, a plain installer");
    const std::string row = sign ? "Signed" : "Plain";
    Folder = "C:\\VexlInstallTests\\" + Name + row + "\\";
    fs::remove_all(FsPath(Folder));
    // Short: the address goes into the installer's slot.
    const std::string catalogue = "P\\" + row + "\\S.xml";
    // The maker's catalogue names where the product goes; publish fills in
    // the rest. A signed publish edits only a catalogue the maker's key
    // signed.
    const std::string served = Served.PathOf(catalogue);
    fs::create_directories(FsPath(vexl::ExtractFilePath(served)));
    const std::string start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup><Softwares><Prod><Description><Text "
                              "lang=\"0\">Published Product</Text></Description><Version>0.1</Version><Uninstall>"
                              "VexlPublishedTest" + row + "</Uninstall><InstallPath>" + Folder +
                              "</InstallPath></Prod></Softwares></Setup>\r\n";
    WriteFile(served, sign ? Sign(start, Key) : start);
    TempDir work;
    const std::string prod = work.Path("prod"), keyFile = work.Path("maker.key");
    WriteFile(keyFile, signing::PrivateKeyText(Key));
    // The sample product's program and its data files.
    const std::string sample = ReadFile(vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleApp.exe");
    ASSERT_FALSE(sample.empty()) << "the sample program is built with the installer";
    // A file name beyond ASCII: the catalogue carries it as UTF-8, which the
    // installer must read as such (not in its ANSI code page).
    std::map<std::string, std::string> v1 = {{"a.dat", "alpha 1"},
                                             {"b.dat", "beta 1"},
                                             {"c.dat", Pattern(20000, 2)},
                                             {"bin\\app.exe", sample},
                                             {"\xC3\x84rger \xC3\xB1.txt", "a name beyond ASCII"}};
    const auto write = [&](const std::map<std::string, std::string>& files, std::uint32_t age) {
      for (const auto& [name, bytes] : files) {
        const std::string path = prod + "\\" + name;
        fs::create_directories(FsPath(vexl::ExtractFilePath(path)));
        WriteFile(path, bytes);
        ASSERT_TRUE(vexl::SetPathAge(path, age)) << path;
      }
    };
    write(v1, kOld);
    // The plain address on loopback: the maker's password goes out on purpose.
    const std::string publish = "--server 127.0.0.1:" + Port + " --password-outside-tls --user " +
                                Env("VEXL_SETUP_MAKER") + " publish \"" +
                                prod + "\" --catalogue " + catalogue + " --product Prod --level 5" +
                                (sign ? " --sign \"" + keyFile + "\"" : "");
    VexlRun r = RunVexl(publish + " --version 1.0");
    ASSERT_EQ(r.Status, 0u) << r.Output;
    EXPECT_EQ(Count(r.Output, "uploaded "), 5) << r.Output;

    // Two files change; the publish stops before the catalogue.
    std::map<std::string, std::string> v2 = v1;
    v2["a.dat"] = "alpha 2, longer";
    v2["bin\\app.exe"] = sample + "version 2";  // a rebuilt program
    write({{"a.dat", v2["a.dat"]}, {"bin\\app.exe", v2["bin\\app.exe"]}}, kNew);
    r = RunVexl(publish + " --version 1.1 --stage");
    ASSERT_EQ(r.Status, 0u) << r.Output;
    EXPECT_EQ(Count(r.Output, "uploaded "), 2) << r.Output;

    // An install started now gets the old product whole.
    const std::string address = "vexl://127.0.0.1:" + Port + "/P/" + row + "/S.xml";
    std::string setupExe = work.Path("Setup.exe");
    setupExe = sign ? KeyedCopy(setupExe, address) : CopySetupTo(setupExe, address);
    const std::string memo = InstallThroughWindow(setupExe);
    ASSERT_NE(memo.find("Install Completed!"), std::string::npos) << memo;
    for (const auto& [name, bytes] : v1) EXPECT_TRUE(ReadFile(Folder + name) == bytes) << name;

    // The publish finished: only the catalogue travels, and the update
    // fetches only the two changed files.
    r = RunVexl(publish + " --version 1.1");
    ASSERT_EQ(r.Status, 0u) << r.Output;
    EXPECT_EQ(Count(r.Output, "uploaded "), 0) << r.Output;
    EXPECT_NE(r.Output.find("replaced the catalogue"), std::string::npos) << r.Output;
    const std::size_t logStart = ReadFile(serverLog).size();
    const std::string lines = SilentUpdate(address, true, sign);
    ASSERT_NE(lines.find("Update Completed!"), std::string::npos) << lines;
    for (const auto& [name, bytes] : v2) EXPECT_TRUE(ReadFile(Folder + name) == bytes) << name;
    // The server's log: the catalogue, then content files; those that
    // carried bytes are the two that changed.
    const std::string log = ReadFile(serverLog).substr(logStart);
    const std::string content = "download P\\" + row + "\\Prod\\";
    int carried = 0;
    for (std::size_t at = log.find(content); at != std::string::npos; at = log.find(content, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(", 0 bytes") == std::string::npos) {
        ++carried;
        EXPECT_TRUE(line.find("a.dat: ") != std::string::npos || line.find("app.exe: ") != std::string::npos) << line;
      }
    }
    EXPECT_EQ(carried, 2) << log;
    EXPECT_GE(Count(log, "download " + catalogue + ": tsSuccessed"), 1) << log;
  }
}

// A keyed update keeps an installed file only while it is the one the
// maker signed, whatever the dates: version 2's file, which the server
// holds under a date older than the installed one, replaces it; a file
// planted in the install folder under a date in the future is replaced by
// its signed bytes. The log says which and why.
TEST_F(SignedInstall, AnInstalledFileStaysOnlyWhileItIsTheSignedOne) {
  const std::map<std::string, std::string> v1 = {
      {"a.dat", "alpha 1"}, {"b.dat", "beta version 1"}, {"bin\\app.exe", Pattern(30000, 6)}};
  for (const auto& [name, bytes] : v1) Publish(name, bytes, kOld);
  TempDir dir;
  const std::string memo = InstallThroughWindow(KeyedCopy(dir.Path("Setup.exe"), Serve(Sign(CatalogueXml("1.0", v1), Key))));
  ASSERT_NE(memo.find("Install Completed!"), std::string::npos) << memo;

  std::map<std::string, std::string> v2 = v1;
  v2["a.dat"] = "alpha 2, the fixed one";
  Publish("a.dat", v2["a.dat"], vexl::LocalTimeToDosAge({2020, 2, 2, 2, 0, 0}));  // older than the installed file
  WriteFile(Folder + "b.dat", "planted beta");
  ASSERT_TRUE(vexl::SetPathAge(Folder + "b.dat", vexl::LocalTimeToDosAge({2031, 1, 1, 0, 0, 0})));
  const std::string log = SilentUpdate(Serve(Sign(CatalogueXml("2.0", v2), Key)), true);
  for (const auto& [name, bytes] : v2) EXPECT_EQ(ReadFile(Folder + name), bytes) << name;
  for (const char* name : {"a.dat", "b.dat"})
    EXPECT_NE(log.find(std::string(name) + " is not the file the maker signed (its size or SHA-256 differs): fetched again"),
              std::string::npos)
        << name << " in\n" << log;
  EXPECT_EQ(log.find("bin\\app.exe is not the file"), std::string::npos) << log;
  EXPECT_NE(log.find("Update Completed!"), std::string::npos) << log;
}

// An installer signed with Authenticode and stamped afterwards, as a maker
// ships it: signed once (by the test run, with a throw-away certificate),
// stamped with the address and the key into its signature's tag. It still
// verifies, fetches its catalogue from the stamped address and installs;
// the Uninstall.exe it leaves verifies too, has no address and keeps the
// key, and uninstalls.
TEST_F(SignedInstall, AnAuthenticodeSignedInstallerStaysSignedAndItsUninstallerToo) {
  const std::string signedSetup = Env("VEXL_SIGNED_SETUP_EXE");
  ASSERT_FALSE(signedSetup.empty()) << "run-window-tests.sh signs Setup.exe for this test";
  // osslsigncode's verdict on a file, through the control folder.
  const auto verify = [&](const std::string& file) -> std::string {
    const std::string control = WinePath(Env("VEXL_SETUP_CONTROL")) + "\\";
    fs::remove(FsPath(control + "verified"));
    if (!CopyFileW(Wide(file).c_str(), Wide(control + "verify.exe").c_str(), FALSE)) return "cannot copy " + file;
    WriteFile(control + "verify", "");
    if (!Eventually([&] { return fs::exists(FsPath(control + "verified")); }, 60)) return "no verdict";
    const std::string out = ReadFile(control + "verify.out");
    return ReadFile(control + "verify.status").starts_with("0") && out.find("Signature verification: ok") != std::string::npos
               ? "ok"
               : out;
  };
  const std::map<std::string, std::string> v1 = {
      {"a.dat", "alpha 1"}, {"b.dat", "beta 1"}, {"bin\\app.exe", Pattern(30000, 6)}};
  for (const auto& [name, bytes] : v1) Publish(name, bytes, kOld);
  TempDir dir;
  const std::string exe = dir.Path("Setup.exe");
  ASSERT_TRUE(CopyFileW(Wide(WinePath(signedSetup)).c_str(), Wide(exe).c_str(), FALSE)) << GetLastError();
  ASSERT_EQ(verify(exe), "ok") << "signed, not yet stamped";
  std::string error;
  ASSERT_TRUE(vexl::peslot::StampFileAddress(exe, "vexl://127.0.0.1:1/nowhere.xml", false, error)) << error;
  const std::uintmax_t stampedSize = fs::file_size(FsPath(exe));
  ASSERT_TRUE(vexl::peslot::StampFileKey(exe, vexl::peslot::SlotKey(Key.Public), false, error)) << error;
  const std::string address = Serve(Sign(CatalogueXml("1.0", v1), Key));
  ASSERT_TRUE(vexl::peslot::StampFileAddress(exe, address, false, error)) << error;
  EXPECT_EQ(fs::file_size(FsPath(exe)), stampedSize) << "stamping again grew the file";
  EXPECT_EQ(verify(exe), "ok") << "signed and stamped";

  const std::string memo = InstallThroughWindow(exe);
  ASSERT_NE(memo.find("Install Completed!"), std::string::npos) << memo;
  for (const auto& [name, bytes] : v1) EXPECT_TRUE(ReadFile(Folder + name) == bytes) << name;

  const std::string uninstaller = Folder + "Uninstall.exe";
  EXPECT_EQ(verify(uninstaller), "ok") << "the uninstaller copy";
  std::string stamped = "?";
  std::optional<vexl::peslot::SlotKey> kept;
  ASSERT_TRUE(vexl::peslot::ReadFileStampedAddress(uninstaller, stamped, error)) << error;
  ASSERT_TRUE(vexl::peslot::ReadFileStampedKey(uninstaller, kept, error)) << error;
  EXPECT_EQ(stamped, "");
  EXPECT_TRUE(kept && *kept == Key.Public);

  UninstallCompletely(uninstaller, Folder);
}
