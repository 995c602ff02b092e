// A maker's product described in vexl-product.ini and published with the
// real vexl against the real vexl-server on loopback: every item of the
// description comes back from the served catalogue as it was said, signed
// and not, and through the installer's own readers; a description that
// cannot be used is refused with its file and line before anything
// travels; --init writes the file to start from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "digests.h"
#include "filelist.h"
#include "registration.h"
#include "server_process.h"
#include "signedform.h"
#include "testutil.h"
#include "vexl/sha256.h"
#include "vexl/signing.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::WriteFile;

// Every item a description holds.
const char* const kDescription =
    "# Notepad Plus Demo, as its maker describes it\n"
    "[product]\n"
    "name = Notepad Plus Demo\n"
    "name[1031] = Notizblock Plus Demo\n"
    "version = 1.2.0\n"
    "publisher = Maker Ltd\n"
    "uninstall-key = MakerNotepadPlus\n"
    "install-folder = %ProgramPath%\\Maker\\Notepad Plus\n"
    "start-menu-folder = Maker\\Notepad Plus\n"
    "start-menu-folder[1031] = Maker\\Notizblock Plus\n"
    "icon = bin\\notepad.exe,1\n"
    "architecture = x64\n"
    "allow-downgrade = yes\n"
    "sessions = 8\n"
    "scope = machine\n"
    "extra-file = Shared\\Runtime\\runtime.dll|bin\n"
    "extra-file = Shared\\Runtime\\runtime.cfg|bin\n"
    "refresh-file = Shared\\Fonts\\*.ttf|fonts\n"
    "[package]\n"
    "name = NotepadMain\n"
    "folder = main\n"
    "[package]\n"
    "name = NotepadSync\n"
    "folder = sync\n"
    "remote-folder = Products\\Sync\n"
    "install-subfolder = svc\n"
    "[shortcut]\n"
    "target = bin\\notepad.exe\n"
    "caption = Notepad Plus\n"
    "caption[1031] = Notizblock Plus\n"
    "desktop = yes\n"
    "admin = yes\n"
    "[shortcut]\n"
    "target = readme.txt\n"
    "caption = Read me\n"
    "[registry]\n"
    "root = HKLM\n"
    "key = Software\\Maker\\Notepad Plus\n"
    "name = Home\n"
    "type = string\n"
    "value = %Path%\n"
    "[registry]\n"
    "root = HKCU\n"
    "key = Software\\Maker\\Notepad Plus\n"
    "name = Runs\n"
    "type = number\n"
    "value = 4294967295\n"
    "[service]\n"
    "name = NotepadPlusSync\n"
    "program = svc\\sync.exe\n"
    "[captions]\n"
    "title = Maker Setup\n"
    "select = Select product and version\n"
    "install-folder = Install folder\n"
    "start-menu-folder = Start menu folder\n"
    "progress = Overall progress\n"
    "install = Install\n"
    "update = Update\n"
    "uninstall = Remove\n"
    "cancel = Cancel\n"
    "exit = Close\n"
    "succeeded = done\n"
    "failed = failed\n"
    "skipped = skipped\n"
    "completed = completed\n"
    "setup = Setup\n"
    "process-of = Progress of\n"
    "detail = details\n"
    "service = service\n"
    "start = Start\n"
    "stop = Stop\n"
    "download = Download\n"
    "[captions]\n"
    "language = 1041\n"
    "word-space = no\n"
    "title = Maker Setup (ja)\n";

// Each test gets its own temporary folder holding a server root with the fixture's served
// catalogue, a product folder with three files and the full description, and a running server.
// Tests publish into that root and read the results back from disk, with no network client of
// their own.
class Describe : public ::testing::Test {
 protected:
  // The account file, the served catalogue and the product folder are all written before the
  // server process is started with the root and the account file as arguments.
  void SetUp() override {
    test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
    fs::create_directories(root + "/Setup");
    WriteFile(root + "/Setup/Setup.xml", test::kServedCatalogue);
    // Paths such as main/bin/notepad.exe need their parent folders created before the file can be
    // written.
    for (const auto& [path, bytes] : files) {
      fs::create_directories(fs::path(prod + "/" + path).parent_path());
      WriteFile(prod + "/" + path, bytes);
    }
    WriteFile(described, kDescription);
    server = std::make_unique<TServerProcess>(root, std::vector<std::string>{"--anonymous", "--accounts", accounts});
    // An assertion here ends the test before any publish is attempted against a server that did
    // not start.
    ASSERT_TRUE(server->Started());
  }

  // vexl --server ADDRESS --user ada publish PROD --catalogue Setup\Setup.xml EXTRA...
  TRunResult Publish(std::vector<std::string> extra = {}) {
    // The fixed arguments come first and the caller's extras are appended after the catalogue
    // option, so tests can add --sign, --from-served, --version or --product. The password never
    // appears in argv; it is handed over in VEXL_PASSWORD.
    std::vector<std::string> argv = {test::ClientBinary(),
                                     "--server",
                                     server->Address(),
                                     "--password-outside-tls",
                                     "--user",
                                     "ada",
                                     "--timeout",
                                     "20000",
                                     "publish",
                                     prod,
                                     "--catalogue",
                                     "Setup\\Setup.xml"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, "", {"VEXL_PASSWORD=ada pass"});
  }

  // The served catalogue as the installer reads it (its byte-order mark
  // says UTF-8).
  std::string Served() const { return ReadFile(root + "/Setup/Setup.xml"); }
  // The served bytes go through DecodeCatalogueText first and are then parsed as UTF-8 text. The
  // parse result converts to true only when pugixml read the whole document.
  bool Load(pugi::xml_document& doc) const {
    const std::string text = setup::DecodeCatalogueText(Served());
    return doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  }

  // Every file below the server's root (its own meta folder aside).
  std::map<std::string, std::string> ServerFiles() const {
    // The map is keyed by the path relative to the root, so two snapshots compare equal only if
    // the same files hold the same bytes. Folders are left out, and so is anything whose relative
    // path starts with .vexl-meta.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(e.path(), root).string();
      if (e.is_regular_file() && !relative.starts_with(".vexl-meta")) out[relative] = ReadFile(e.path().string());
    }
    return out;
  }

  // The served file list of a package: its remote folder and entries.
  static std::string ContentEntry(const std::string& bytes, const std::string& name, const std::string& local) {
    // The entry is the first 16 hex digits of the file's SHA-256, a backslash and the file name,
    // then "|local" only when a local folder is given. For example, readme.txt with no folder
    // gives "<16 hex>\readme.txt", and notepad.exe with "bin" gives "<16 hex>\notepad.exe|bin".
    return SHA256Hex(bytes).substr(0, 16) + "\\" + name + (local.empty() ? "" : "|" + local);
  }

  // Every element the description writes, read back from the served
  // catalogue: its path and its text (none: the element is absent).
  void ExpectEveryItem(const char* how) {
    SCOPED_TRACE(how);
    pugi::xml_document doc;
    ASSERT_TRUE(Load(doc)) << Served();
    // The trailing slash lets every row just append its element path; the product element itself
    // is p without that last character.
    const std::string p = "/Setup/Softwares/NotepadPlusDemo/";
    const std::string main = "/Setup/Packages/NotepadMain/", sync = "/Setup/Packages/NotepadSync/";
    // The wildcard matches the captions element for language 0, whatever that element is called.
    const std::string c0 = "/Setup/Captions/*[@lang='0']/";
    // Each row is an XPath and its expected text. A null Text means the element must be absent. An
    // empty Text means compare against Said, which holds values computed from the file hashes.
    // Some rows show what publishing derives: 4294967295 comes back as -1 (the same 32 bits read
    // as signed), yes becomes True or 1, and the captions with no word-space read 1. The last two
    // rows are catalogue content that was not described and must survive.
    const struct {
      std::string Path;
      const char* Text;  // nullptr: absent
      std::string Said = {};
    } rows[] = {
        {p + "Description/Text[@lang='0']", "Notepad Plus Demo"},
        {p + "Description/Text[@lang='1031']", "Notizblock Plus Demo"},
        {p + "Version", "1.2.0"},
        {p + "Architecture", "x64"},
        {p + "Uninstall", "MakerNotepadPlus"},
        {p + "Publisher", "Maker Ltd"},
        {p + "Icon", "bin\\notepad.exe,1"},
        {p + "InstallPath", "%ProgramPath%\\Maker\\Notepad Plus"},
        {p + "StartFolder/Text[@lang='0']", "Maker\\Notepad Plus"},
        {p + "StartFolder/Text[@lang='1031']", "Maker\\Notizblock Plus"},
        {p + "Reducel", "True"},
        {p + "Sessions", "8"},
        {p + "Files/Package", "NotepadMain;NotepadSync"},
        {p + "Files/Needs", "Shared\\Runtime\\runtime.dll|bin;Shared\\Runtime\\runtime.cfg|bin"},
        {p + "Files/Exists", "Shared\\Fonts\\*.ttf|fonts"},
        {p + "Registrys/*[1]/Root", "HKLM"},
        {p + "Registrys/*[1]/Path", "Software\\Maker\\Notepad Plus"},
        {p + "Registrys/*[1]/Key", "Home"},
        {p + "Registrys/*[1]/Type", "REG_SZ"},
        {p + "Registrys/*[1]/Value", "%Path%"},
        {p + "Registrys/*[2]/Root", "HKCU"},
        {p + "Registrys/*[2]/Key", "Runs"},
        {p + "Registrys/*[2]/Type", "REG_DWORD"},
        {p + "Registrys/*[2]/Value", "-1"},
        {p + "Shortcuts/*[1]/Link", "bin\\notepad.exe"},
        {p + "Shortcuts/*[1]/Caption/Text[@lang='0']", "Notepad Plus"},
        {p + "Shortcuts/*[1]/Caption/Text[@lang='1031']", "Notizblock Plus"},
        {p + "Shortcuts/*[1]/Desktop", "1"},
        {p + "Shortcuts/*[1]/Admin", "1"},
        {p + "Shortcuts/*[2]/Link", "readme.txt"},
        {p + "Shortcuts/*[2]/Caption/Text[@lang='0']", "Read me"},
        {p + "Shortcuts/*[2]/Desktop", nullptr},
        {p + "Shortcuts/*[2]/Admin", nullptr},
        {p + "Services/*[1]/Name", "NotepadPlusSync"},
        {p + "Services/*[1]/File", "svc\\sync.exe"},
        {main + "Path", "Setup\\NotepadPlusDemo\\NotepadMain\\"},
        {main + "Files", "",
         ContentEntry(files.at("main/bin/notepad.exe"), "notepad.exe", "bin") + ";" +
             ContentEntry(files.at("main/readme.txt"), "readme.txt", "")},
        {sync + "Path", "Products\\Sync\\|svc\\"},
        {sync + "Files", "", ContentEntry(files.at("sync/sync.exe"), "sync.exe", "")},
        {c0 + "WordSpace", "1"},
        {c0 + "Title", "Maker Setup"},
        {c0 + "Select", "Select product and version"},
        {c0 + "InstallPath", "Install folder"},
        {c0 + "StartFolder", "Start menu folder"},
        {c0 + "Progress", "Overall progress"},
        {c0 + "Install", "Install"},
        {c0 + "Update", "Update"},
        {c0 + "Uninstall", "Remove"},
        {c0 + "Cancel", "Cancel"},
        {c0 + "Exit", "Close"},
        {c0 + "Successed", "done"},
        {c0 + "Failed", "failed"},
        {c0 + "Overleap", "skipped"},
        {c0 + "Completed", "completed"},
        {c0 + "Setup", "Setup"},
        {c0 + "ProcessOf", "Progress of"},
        {c0 + "Detail", "details"},
        {c0 + "Service", "service"},
        {c0 + "Start", "Start"},
        {c0 + "Stop", "Stop"},
        {c0 + "Download", "Download"},
        {"/Setup/Captions/*[@lang='1041']/WordSpace", "0"},
        {"/Setup/Captions/*[@lang='1041']/Title", "Maker Setup (ja)"},
        {"/Setup/Caption", "Our Products"},
        {"/Setup/Softwares/Other/Version", "3.1"},
    };
    // Each row is traced separately, so a failure names the XPath that did not match.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.Path);
      const pugi::xml_node node = doc.select_node(row.Path.c_str()).node();
      // An absent row passes only if the query finds no node at all.
      if (!row.Text) {
        EXPECT_FALSE(node);
        continue;
      }
      // A missing node aborts the rest of this check, because reading child_value of an empty node
      // would only add noise.
      ASSERT_TRUE(node);
      EXPECT_EQ(node.child_value(), *row.Text ? std::string(row.Text) : row.Said);
    }
    // Nothing else in the product element, and no file of the catalogue's
    // that is the description.
    std::vector<std::string> children;
    // The children are collected in document order, so the comparison below also fixes the order
    // in which publishing writes them.
    for (pugi::xml_node c : doc.select_node(p.substr(0, p.size() - 1).c_str()).node().children())
      children.push_back(c.name());
    std::vector<std::string> expected = {"Description", "Version",     "Architecture", "Uninstall", "Publisher",
                                         "Icon",        "InstallPath", "StartFolder",  "Reducel",   "Sessions",
                                         "Files",       "Registrys",   "Shortcuts",    "Services"};
    // Digests is expected last and only when present, which lets the same list serve both the
    // unsigned and the signed runs.
    if (doc.select_node((p + "Digests").c_str())) expected.push_back("Digests");
    EXPECT_EQ(children, expected);
    // No text in the catalogue may mention vexl-product, so the description never shows up in a
    // package file list.
    EXPECT_EQ(Served().find("vexl-product"), std::string::npos);

    // What the installer reads of it: the product list, the uninstall
    // entry and the places of the files.
    const setup::TCatalogueLookup german(1031, true);
    const pugi::xml_node product = doc.select_node(p.substr(0, p.size() - 1).c_str()).node();
    // The caption is the German name, then "V" with the version, then the architecture in
    // brackets.
    EXPECT_EQ(setup::ProductCaption(german, product), "Notizblock Plus Demo V1.2.0 (x64)");
    // DisplayIcon is the icon line joined onto the first folder: "C:\Apps\Notepad\" plus
    // "bin\notepad.exe,1". The first link file is "C:\Programs\", then the start folder
    // "Maker\Notizblock Plus", then the German caption with ".lnk" added.
    const engine::TRegistration reg = engine::ReadRegistration(
        german, product,
        {"C:\\Apps\\Notepad\\", "Maker\\Notizblock Plus", true, "h", "C:\\Programs\\", "C:\\Desktop\\"});
    EXPECT_EQ(reg.Entry.Publisher, "Maker Ltd");
    EXPECT_EQ(reg.Entry.DisplayIcon, "C:\\Apps\\Notepad\\bin\\notepad.exe,1");
    EXPECT_EQ(reg.Shortcuts.size(), 2u);
    EXPECT_EQ(reg.Shortcuts.at(0).LinkFiles.at(0), "C:\\Programs\\Maker\\Notizblock Plus\\Notizblock Plus.lnk");
    std::vector<std::string> placed;
    // Entries are turned into "remote > local" pairs. The main package's files sit under its
    // default path, sync.exe sits under remote-folder and lands in install-subfolder svc, and each
    // extra-file lands in its bin folder. Exactly five entries are expected: the refresh-file
    // pattern is not among them.
    for (const std::string& entry : engine::LoadPackageFiles(german, doc.document_element(), product))
      placed.push_back(engine::EntryRemotePath(entry) + " > " + engine::EntryLocalPath(entry));
    EXPECT_EQ(
        placed,
        (std::vector<std::string>{
            "Setup\\NotepadPlusDemo\\NotepadMain\\" + SHA256Hex(files.at("main/bin/notepad.exe")).substr(0, 16) +
                "\\notepad.exe > bin\\notepad.exe",
            "Setup\\NotepadPlusDemo\\NotepadMain\\" + SHA256Hex(files.at("main/readme.txt")).substr(0, 16) +
                "\\readme.txt > readme.txt",
            "Products\\Sync\\" + SHA256Hex(files.at("sync/sync.exe")).substr(0, 16) + "\\sync.exe > svc\\sync.exe",
            "Shared\\Runtime\\runtime.dll > bin\\runtime.dll",
            "Shared\\Runtime\\runtime.cfg > bin\\runtime.cfg",
        }));
    // Each file the catalogue names is served with its bytes.
    for (const std::string& line : placed) {
      // The remote part is everything before the first " > " separator.
      const std::string remote = line.substr(0, line.find(" > "));
      if (remote.starts_with("Shared\\")) continue;
      std::string path = remote;
      std::replace(path.begin(), path.end(), '\\', '/');
      EXPECT_TRUE(fs::exists(root + "/" + path)) << remote;
    }
  }

  // dir must stay the first member, because the string members below are initialised from it in
  // declaration order.
  TempDir dir;
  std::string root = dir.Path("root"), prod = dir.Path("Notepad Plus"), accounts = dir.Path("accounts");
  // The description lives inside the product folder being published, which is why the tests check
  // that it never reaches the server.
  std::string described = prod + "/vexl-product.ini";
  // Three files in two package folders; the "3 files uploaded" messages count exactly these.
  const std::map<std::string, std::string> files = {
      {"main/bin/notepad.exe", test::Pattern(40000, 1)},
      {"main/readme.txt", "Notepad Plus Demo\r\n"},
      {"sync/sync.exe", test::Pattern(30000, 2)},
  };
  std::unique_ptr<TServerProcess> server;
};

// The status, stderr and stdout are all printed when a run exits with anything but 0.
#define DONE(r) ASSERT_EQ((r).Status, 0) << (r).Err << (r).Out

// Published plain, then signed: every element as the description says it;
// then an item taken out of the description leaves the catalogue.
TEST_F(Describe, EveryItemComesBackFromTheServedCatalogue) {
  TRunResult r = Publish();
  DONE(r);
  EXPECT_NE(r.Out.find("published Notepad Plus Demo 1.2.0: 3 files uploaded"), std::string::npos) << r.Out;
  // A publish without --sign writes no Digests element.
  EXPECT_EQ(Served().find("<Digests"), std::string::npos);
  ExpectEveryItem("unsigned");
  // The unsigned text is kept so the signed catalogue can be compared with it byte for byte later.
  const std::string plain = Served();

  const std::string keyFile = dir.Path("maker.key");
  // keygen writes the key file and, beside it, a .pub file that is parsed for verification.
  DONE(RunProgram({test::ClientBinary(), "keygen", keyFile}));
  const signing::PublicKey key = signing::ParsePublicKey(ReadFile(keyFile + ".pub")).value();
  // All three files already have identical bytes on the server, so this run only rewrites and
  // signs the catalogue.
  r = Publish({"--sign", keyFile, "--from-served"});
  DONE(r);
  EXPECT_NE(r.Out.find("0 files uploaded, 3 already on the server"), std::string::npos) << r.Out;
  EXPECT_TRUE(publish::VerifyCatalogue(Served(), key).ok());
  ExpectEveryItem("signed");
  {
    pugi::xml_document doc;
    ASSERT_TRUE(Load(doc));
    // There is one digest per uploaded file, and its path is relative to the server root; the loop
    // hashes each of those files on disk and compares the result.
    const Expected<publish::DigestTable> digests =
        publish::DigestTable::Read(doc.select_node("/Setup/Softwares/NotepadPlusDemo").node());
    ASSERT_TRUE(digests) << digests.error().Message();
    EXPECT_EQ(digests->Entries().size(), 3u);
    for (const publish::FileDigest& f : digests->Entries()) {
      std::string path = f.Path;
      std::replace(path.begin(), path.end(), '\\', '/');
      EXPECT_EQ(SHA256Hex(ReadFile(root + "/" + path)), f.SHA256) << f.Path;
    }
  }
  // The signed catalogue says what the plain one said, and its digests.
  std::string signedText = publish::UnsignedBytes(Served()).value();
  const std::size_t from = signedText.find("<Digests"), to = signedText.find("</Digests>");
  ASSERT_NE(from, std::string::npos);
  signedText.erase(signedText.rfind('\n', from) + 1, signedText.find('\n', to) - signedText.rfind('\n', from));
  EXPECT_EQ(signedText, plain);

  // The maker takes the second shortcut and the services out and changes
  // the publisher: the catalogue follows, signed again.
  std::string text = kDescription;
  // The second shortcut's three lines are removed: its header, its target and its caption.
  text.erase(text.find("[shortcut]\ntarget = readme.txt"), std::string("[shortcut]\ntarget = readme.txt\n"
                                                                       "caption = Read me\n")
                                                               .size());
  // Everything from [service] up to the first [captions] goes, which is the whole service section.
  text.erase(text.find("[service]"), text.find("[captions]") - text.find("[service]"));
  // 9 is the length of "Maker Ltd".
  text.replace(text.find("Maker Ltd"), 9, "Maker GmbH");
  WriteFile(described, text);
  // No --from-served this time, and the run must still succeed and sign the rewritten catalogue.
  r = Publish({"--sign", keyFile});
  DONE(r);
  EXPECT_TRUE(publish::VerifyCatalogue(Served(), key).ok());
  pugi::xml_document doc;
  ASSERT_TRUE(Load(doc));
  const pugi::xml_node product = doc.select_node("/Setup/Softwares/NotepadPlusDemo").node();
  EXPECT_STREQ(product.child_value("Publisher"), "Maker GmbH");
  EXPECT_EQ(std::distance(product.child("Shortcuts").children().begin(), product.child("Shortcuts").children().end()),
            1);
  EXPECT_FALSE(product.child("Services"));
}

// A description the installer could not use is refused with its file, its
// line and why, before anything travels: nothing new on the server, not
// even a line in its log.
TEST_F(Describe, ADescriptionThatCannotBeUsedUploadsNothing) {
  const struct {
    const char* Name;
    std::string From, To;
    std::vector<std::string> Options;
    std::string Says;
  } rows[] = {
      {"an unknown key", "publisher = ", "publsher = ", {}, ":6: unknown key \"publsher\" in [product]"},
      {"a missing required key", "name = NotepadPlusSync\n", "", {}, ":48: [service] needs name"},
      {"a scope it does not know", "scope = machine", "scope = user", {}, ":15: scope user"},
      {"a registry root it does not know",
       "root = HKCU",
       "root = HKU",
       {},
       ":43: the registry root \"HKU\" is neither HKLM nor HKCU"},
      {"a shortcut caption that is a path",
       "caption = Read me",
       "caption = ..\\..\\Startup\\Read me",
       {},
       ":35: the shortcut caption \"..\\..\\Startup\\Read me\" cannot name a link file"},
      {"a name that makes no element name",
       "name = Notepad Plus Demo",
       "name = ★ ★",
       {},
       ":3: the name \"★ ★\" makes no element name"},
      {"a target no package places",
       "target = bin\\notepad.exe",
       "target = bin\\notepad2.exe",
       {},
       ":28: the shortcut's target bin\\notepad2.exe is no file that the product places"},
      {"a package folder DIR lacks",
       "folder = sync",
       "folder = synch",
       {},
       ":24: the package NotepadSync is read from " + prod + "/synch, which is not a folder"},
      {"an option that contradicts it",
       "",
       "",
       {"--version", "1.3"},
       "--version 1.3 contradicts " + described + ":5: version = 1.2.0"},
      {"another product on the command line",
       "",
       "",
       {"--product", "Tool"},
       "--product Tool contradicts " + described + ":3: name = Notepad Plus Demo"},
  };
  // Taken once, this snapshot must still match after every refused run.
  const std::map<std::string, std::string> before = ServerFiles();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string text = kDescription;
    if (!row.From.empty()) {
      ASSERT_NE(text.find(row.From), std::string::npos);
      text.replace(text.find(row.From), row.From.size(), row.To);
    }
    WriteFile(described, text);
    const TRunResult r = Publish(row.Options);
    // A refused description exits with 2.
    EXPECT_EQ(r.Status, 2) << r.Err;
    // The file and the line first, or the option and then the file.
    EXPECT_EQ(r.Err.find("vexl: publish: " + (row.Says.starts_with("-") ? row.Says : described + row.Says)), 0u)
        << r.Err;
    EXPECT_NE(r.Err.find("; nothing was uploaded\n"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(ServerFiles() == before) << "a file on the server changed";
  }
  // The server's log: one connection, this listing's, once it has ended;
  // none of the refused publishes had connected before it.
  DONE(RunProgram({test::ClientBinary(), "--server", server->Address(), "ls"}));
  // The log is read afresh on every call, and the search restarts one character past each hit.
  const auto count = [&](const std::string& what) {
    const std::string log = server->Log();
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // The disconnect may reach the log after the client has exited, so the log is polled every 10 ms
  // for up to 20 seconds.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       count(": disconnected") == 0 && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one connection, the listing's, shows that none of the ten refused publishes opened
  // one.
  EXPECT_EQ(count(": connected"), 1) << server->Log();
  EXPECT_EQ(count(": upload "), 0) << server->Log();
  // The server still answers, and the good description publishes.
  WriteFile(described, kDescription);
  // The same server must accept the unchanged description after all the refusals.
  DONE(Publish());
  ExpectEveryItem("after the refusals");
}

// --init writes a commented starting file that publishes as it stands,
// never over one; the file itself never travels.
TEST_F(Describe, InitWritesTheFileToStartFrom) {
  // The fixture's description is removed so that --init has no file in its way.
  fs::remove(described);
  // No server is involved; --init only needs the product folder.
  TRunResult r = RunProgram({test::ClientBinary(), "publish", "--init", prod});
  DONE(r);
  EXPECT_NE(r.Out.find("wrote " + described), std::string::npos) << r.Out;
  const std::string written = ReadFile(described);
  // The defaults come from the folder name "Notepad Plus", and sections such as [shortcut] are
  // written commented out.
  EXPECT_NE(written.find("\nname = Notepad Plus\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\ninstall-folder = %ProgramPath%\\Notepad Plus\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\n# [shortcut]\n"), std::string::npos) << written;

  WriteFile(described, written + "# the maker's own line\n");
  // Even with other options given, an existing file makes the run exit with 1 and leaves its
  // bytes, including the appended line, untouched.
  r = RunProgram({test::ClientBinary(), "publish", "--init", prod, "--version", "2.0"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find(described + " exists; it is never overwritten"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadFile(described), written + "# the maker's own line\n");
  // A product folder that does not exist also exits with 1.
  r = RunProgram({test::ClientBinary(), "publish", "--init", dir.Path("none")});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("the product folder " + dir.Path("none") + " is not a folder"), std::string::npos) << r.Err;
  // --init together with --catalogue is refused with 2, the same status as a refused description.
  r = RunProgram({test::ClientBinary(), "publish", "--init", prod, "--catalogue", "Setup\\Setup.xml"});
  EXPECT_EQ(r.Status, 2) << r.Err;

  // As it stands: all of the folder is one package, the description aside.
  r = Publish();
  // Three files are uploaded, the same count as before, so the generated description is not among
  // them; the default version reads 1.0.
  DONE(r);
  EXPECT_NE(r.Out.find("published Notepad Plus 1.0: 3 files uploaded"), std::string::npos) << r.Out;
  pugi::xml_document doc;
  ASSERT_TRUE(Load(doc));
  // The element name drops the space from "Notepad Plus".
  const pugi::xml_node product = doc.select_node("/Setup/Softwares/NotepadPlus").node();
  ASSERT_TRUE(product) << Served();
  EXPECT_STREQ(product.child("Description").child_value("Text"), "Notepad Plus");
  EXPECT_STREQ(product.child_value("InstallPath"), "%ProgramPath%\\Notepad Plus");
  EXPECT_STREQ(product.child("StartFolder").child_value("Text"), "Notepad Plus");
  // No path on the server may contain vexl-product, and neither may the catalogue text.
  for (const auto& [path, bytes] : ServerFiles()) {
    EXPECT_EQ(path.find("vexl-product"), std::string::npos) << path;
  }
  EXPECT_EQ(Served().find("vexl-product"), std::string::npos);
}

}  // namespace
}  // namespace vexl
