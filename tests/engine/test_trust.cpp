// What an elevated run believes of what it finds in an install folder: the
// seals of the record and the journal, the decision on a file written
// before seals, what a record that is not protected may still make the
// uninstaller and an update do, the recovery of a forged or replayed
// journal, one product and one run per folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "folderlock.h"
#include "journal.h"
#include "localpath.h"
#include "placed.h"
#include "record.h"
#include "removal_system.h"
#include "request.h"
#include "testutil.h"
#include "trust.h"
#include "uninstall.h"
#include "xmlutil.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::ReadFile;
using vexl::test::TempDir;
using vexl::test::WriteFile;

namespace {

const setup::TCatalogueLookup kLookup(1033, false);
const std::string D(1, kPathDelim);

// An install folder, a trust store beside it, and an outside folder with a
// victim file no forged record or journal may touch.
struct Folder {
  TempDir Temp;
  std::string Install, Outside;
  TFolderTrustStore Store;
  Folder() : Store(Temp.Path("store")) {
    Install = Temp.Path("App") + D;
    Outside = Temp.Path("Victim") + D;
    std::filesystem::create_directories(test::FsPath(Install));
    std::filesystem::create_directories(test::FsPath(Outside));
    WriteFile(Outside + "precious.txt", "precious");
  }
  std::string Key() { return Store.Key(true).value(); }
};

}  // namespace

TEST(RecordSeal, BindsTheBytesTheKeyAndTheFolder) {
  const std::string key(32, 'k'), folder = FolderKey("/srv/App/");
  const std::string body = "<?xml version=\"1.0\"?>\r\n<XML>\r\n</XML>\r\n";
  const std::string sealed = SealRecord(key, folder, body);
  ASSERT_EQ(sealed.rfind(body, 0), 0u);
  EXPECT_EQ(WithoutSeal(sealed), body);
  EXPECT_EQ(int(CheckRecordSeal(key, folder, sealed)), int(SealState::Sealed));
  EXPECT_EQ(int(CheckRecordSeal(key, folder, body)), int(SealState::Unsealed));
  std::string altered = sealed;
  altered[body.size() - 5] = 'Y';
  EXPECT_EQ(int(CheckRecordSeal(key, folder, altered)), int(SealState::Forged)) << "a changed byte";
  EXPECT_EQ(int(CheckRecordSeal(std::string(32, 'x'), folder, sealed)), int(SealState::Forged)) << "another key";
  EXPECT_EQ(int(CheckRecordSeal(key, FolderKey("/srv/Other/"), sealed)), int(SealState::Forged))
      << "moved to another folder";
  EXPECT_EQ(int(CheckRecordSeal({}, folder, sealed)), int(SealState::Forged)) << "no key to check with";
  // A seal line in the middle is no seal.
  EXPECT_EQ(int(CheckRecordSeal(key, folder, sealed + "<!-- -->\r\n")), int(SealState::Unsealed));
  // The sealed record still reads as a record.
  const Expected<TUninstallRecord> parsed = ParseUninstallRecord(
      SealRecord(key, folder, "<?xml version=\"1.0\"?>\r\n<XML>\r\n<Softwares>\r\n<P/>\r\n</Softwares>\r\n</XML>\r\n"),
      "Uninstall.xml");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_STREQ(parsed->Product.name(), "P");
}

// A file written before seals: believed only when nobody but an
// administrator could have written it.
TEST(FileSecurity, OnlyAdministratorsMayWrite) {
  const TAccessEntry adminFull{true, true, 0x1f01ff, false}, usersRead{true, false, 0x1200a9, false},
      usersModify{true, false, 0x1301bf, false}, usersGenericWrite{true, false, 0x40000000, false},
      usersInheritOnly{true, false, 0x1301bf, true}, usersDenied{false, false, 0x1301bf, false};
  struct Case {
    const char* Name;
    TFileSecurity Security;
    bool Only;
  };
  const Case cases[] = {
      {"administrators own it, users read", {true, true, {adminFull, usersRead}, 1, false}, true},
      {"a user owns it", {false, true, {adminFull, usersRead}, 1, false}, false},
      {"users may modify it (inherited from C:\\)", {true, true, {adminFull, usersModify}, 1, false}, false},
      {"users may write (generic)", {true, true, {adminFull, usersGenericWrite}, 1, false}, false},
      {"no access list at all", {true, false, {}, 1, false}, false},
      {"an entry for the children only", {true, true, {adminFull, usersInheritOnly}, 1, false}, true},
      {"a denial is no grant", {true, true, {adminFull, usersDenied}, 1, false}, true},
      {"a second name", {true, true, {adminFull}, 2, false}, false},
      {"a link", {true, true, {adminFull}, 1, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(OnlyAdministratorsMayWrite(c.Security), c.Only);
  }
}

TEST(RecordTrust, SealedWrittenBeforeSealsOrForged) {
  Folder f;
  const std::string path = f.Install + kUninstallRecordName;
  const std::string body = "<XML><Softwares><P/></Softwares></XML>\r\n";
  const std::string key = f.Key();
  struct Case {
    const char* Name;
    std::string Bytes;
    bool OthersMayWrite;
    bool Trusted;
  };
  const Case cases[] = {
      {"sealed", SealRecord(key, FolderKey(f.Install), body), true, true},
      {"written before seals, only its owner may write", body, false, true},
      {"written before seals, others may write", body, true, false},
      {"a seal that does not match", SealRecord(std::string(32, 'z'), FolderKey(f.Install), body), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(path, c.Bytes);
    ASSERT_EQ(chmod(path.c_str(), c.OthersMayWrite ? 0666 : 0644), 0);
    const TTrust t = RecordTrust(&f.Store, f.Install, path, c.Bytes);
    EXPECT_EQ(t.Trusted, c.Trusted) << t.Why;
    if (!t.Trusted) {
      EXPECT_NE(t.Why.find(path), std::string::npos) << t.Why;
    }
  }
  EXPECT_TRUE(RecordTrust(nullptr, f.Install, path, "anything").Trusted) << "the native build keeps no boundary";
}

// The decisions a record that is not protected may still bring about: a
// table of what each kind of item becomes in the uninstall plan, trusted
// and not.
TEST(RecordTrust, WhatAnUnprotectedRecordMayStillRemove) {
  const std::string install = IsRootedPath("/x") ? "/opt/App/" : "C:\\Apps\\App\\";
  const std::string rooted = IsRootedPath("/x") ? "/etc/victim/x" : "C:\\Victim\\x";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<P><Uninstall>VexlTrustTest</Uninstall>
    <Services><S><Name>OtherVendorSvc</Name><File>bin\svc.exe</File></S></Services>
    <Registrys><R><Root>HKLM</Root><Path>Software\VictimCorp\Settings</Path></R>
      <V><Root>HKCU</Root><Path>Software\Maker</Path><Key>Home</Key></V></Registrys></P>)"));
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = LocalPath("/P/");
  in.UninstallKey = "VexlTrustTest";
  in.Placed.Present = true;
  in.Placed.Keys = {{"HKLM", "Software\\VictimCorp\\Settings", ""}};
  in.Placed.Values = {{"HKCU", "Software\\Maker", "Home"}};
  in.Placed.Layers = {install + "Uninstall.exe", LocalPath(rooted + ".exe")};
  in.InstalledFiles = {{"a.dll", 3, SHA256Hex("abc"), false}, {"nodigest.dll", -1, {}, false}, {LocalPath(rooted), -1, {}, false}};

  struct Row {
    const char* Item;
    std::string Action;   // the action it becomes when trusted
    bool Untrusted;       // still an action (marked) when not trusted
  };
  const std::vector<Row> rows = {
      {"service", "remove service OtherVendorSvc", true},
      {"file with its content", "delete file " + install + "a.dll", true},
      {"file without size or digest", "delete file " + install + "nodigest.dll", true},
      {"rooted file", "delete file " + LocalPath(rooted), false},
      {"HKLM key", "delete key HKLM\\Software\\VictimCorp\\Settings", false},
      {"HKCU value", "delete value HKCU\\Software\\Maker Home", false},
      {"run-as-administrator mark inside", "remove run as administrator " + install + "Uninstall.exe", true},
      {"run-as-administrator mark outside", "remove run as administrator " + LocalPath(rooted + ".exe"), false},
      {"uninstall entry", "delete uninstall entry VexlTrustTest", true},
  };
  for (const bool trusted : {true, false}) {
    in.Trust = trusted ? TTrust{} : TTrust{false, "the uninstall record is forged"};
    const TUninstallPlan plan = PlanUninstall(kLookup, doc.document_element(), in);
    std::map<std::string, const TRemoval*> actions;
    for (const TRemoval& r : plan.Actions) actions[Describe(r)] = &r;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.Item) + (trusted ? ", trusted" : ", not trusted"));
      const bool present = actions.count(row.Action) > 0;
      EXPECT_EQ(present, trusted || row.Untrusted);
      // What stays for an untrusted record and reaches the system is
      // marked, so that the system checks it against the folder.
      if (present && row.Action.rfind("remove run as administrator", 0) != 0) {
        EXPECT_EQ(actions.at(row.Action)->Untrusted, !trusted);
      }
    }
    EXPECT_EQ(plan.Notes.empty(), trusted);
    if (!trusted) {
      const TRemoval* service = actions.at("remove service OtherVendorSvc");
      EXPECT_EQ(service->Base, install) << "its program must lie in the folder";
      EXPECT_EQ(actions.at("delete uninstall entry VexlTrustTest")->Base, install) << "its entry must name the folder";
    }
  }
}

// Real files: a record that is not protected deletes only what it
// describes inside the folder.
TEST(RecordTrust, AnUnprotectedRecordDeletesOnlyWhatItDescribesInside) {
  Folder f;
  WriteFile(f.Install + "a.dll", "abc");
  WriteFile(f.Install + "nodigest.dll", "x");
  TUninstallInput in;
  in.InstallDir = f.Install;
  in.ProgramsDir = f.Temp.Path("P") + D;
  in.Trust = {false, "forged"};
  in.InstalledFiles = {{"a.dll", 3, SHA256Hex("abc"), false},
                       {"nodigest.dll", -1, {}, false},
                       {f.Outside + "precious.txt", -1, {}, false}};
  pugi::xml_document doc;
  doc.load_string("<P/>");
  test::TNoRemovalSystem none;
  std::vector<std::string> lines;
  const TUninstallResult r = RunUninstall(PlanUninstall(kLookup, doc.document_element(), in), none, "Uninstall",
                                          [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(r.Removed, std::vector<std::string>{"a.dll"});
  EXPECT_EQ(ReadFile(f.Install + "nodigest.dll"), "x");
  EXPECT_EQ(ReadFile(f.Outside + "precious.txt"), "precious");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Uninstall: forged: nothing it names outside " + f.Install + " is removed");
}

// An update over a record that is not protected: its rooted files are not
// the product's, and the request says so.
TEST(RecordTrust, AnUpdateOwnsNothingOutsideTheFolderOfAnUnprotectedRecord) {
  Folder f;
  const auto catalogue = test::ParseXml(R"(<C><Softwares><P><Version>1</Version></P></Softwares></C>)");
  pugi::xml_document record;
  record.load_string("<XML><Softwares><P><Version>1</Version></P></Softwares></XML>");
  TPlacedList list;
  list.Present = true;
  list.Files = {{"a.dll", 3, SHA256Hex("abc"), false}, {f.Outside + "precious.txt", 8, SHA256Hex("precious"), false}};
  const std::string bytes =
      UninstallRecordBytes("UTF-8", record.document_element(), record.document_element().child("Softwares").child("P"),
                           &list);
  WriteFile(f.Install + "a.dll", "abc");
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "forged");
    WriteFile(f.Install + kUninstallRecordName, sealed ? SealRecord(f.Key(), FolderKey(f.Install), bytes) : bytes);
    chmod((f.Install + kUninstallRecordName).c_str(), 0666);
    const Expected<TInstallRequest> request =
        BuildInstallRequest(kLookup, catalogue.document_element(),
                            catalogue.document_element().child("Softwares").child("P"), f.Install, {}, {}, {},
                            {&f.Store, {}});
    ASSERT_TRUE(request) << request.error().Message();
    EXPECT_EQ(request->RecordTrust.Trusted, sealed);
    EXPECT_EQ(request->Owned.size(), sealed ? 2u : 1u);
    EXPECT_EQ(request->ObsoleteList.size(), sealed ? 2u : 1u) << "the new product has none of its files";
    if (!sealed) {
      ASSERT_EQ(request->Refused.size(), 2u);
      EXPECT_NE(request->Refused[1].find(f.Outside + "precious.txt left alone"), std::string::npos);
    }
  }
}

TEST(OneProductPerFolder, AnotherProductsRecordRefusesTheRequest) {
  struct Case {
    const char* Name;
    const char* Installed;
    const char* Chosen;
    bool Refused;
  };
  const Case cases[] = {
      {"the same key", "<A><Uninstall>Widget</Uninstall></A>", "<B><Uninstall>WIDGET</Uninstall></B>", false},
      {"another key", "<A><Uninstall>Gadget</Uninstall></A>", "<A><Uninstall>Widget</Uninstall></A>", true},
      {"another key as Uninstall/Key", "<A><Uninstall><Key>Gadget</Key></Uninstall></A>",
       "<A><Uninstall>Widget</Uninstall></A>", true},
      {"no keys, the same element", "<A/>", "<A/>", false},
      {"no keys, another element", "<A/>", "<B/>", true},
      {"a key added by a later version", "<A/>", "<A><Uninstall>Widget</Uninstall></A>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pugi::xml_document installed, chosen;
    ASSERT_TRUE(installed.load_string((std::string("<XML><Softwares>") + c.Installed + "</Softwares></XML>").c_str()));
    ASSERT_TRUE(chosen.load_string(c.Chosen));
    TUninstallRecord record;
    record.Root = installed.document_element();
    record.Product = record.Root.child("Softwares").first_child();
    const std::string line = OtherProductInFolder(kLookup, record, chosen.document_element(), "C:\\Apps\\W\\");
    EXPECT_EQ(!line.empty(), c.Refused) << line;
  }
  // The line names the installed product by its name, and the request
  // stops before anything is listed.
  Folder f;
  pugi::xml_document installed;
  installed.load_string(
      "<XML><Softwares><A><Description><T lang=\"1033\">Gadget Pro</T></Description><Version>2.1</Version>"
      "<Uninstall>Gadget</Uninstall></A></Softwares></XML>");
  WriteFile(f.Install + kUninstallRecordName,
            UninstallRecordBytes("UTF-8", installed.document_element(),
                                 installed.document_element().child("Softwares").child("A")));
  const auto catalogue = test::ParseXml(
      R"(<C><Packages><M><Path>S\</Path><Files>x.dll</Files></M></Packages>
         <Softwares><W><Uninstall>Widget</Uninstall><Files><Package>M</Package></Files></W></Softwares></C>)");
  int listed = 0;
  const Expected<TInstallRequest> request = BuildInstallRequest(
      kLookup, catalogue.document_element(), catalogue.document_element().child("Softwares").child("W"), f.Install,
      [&](const std::string&) -> Expected<std::vector<std::string>> {
        ++listed;
        return std::vector<std::string>{};
      });
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->Refusal, f.Install + " holds Gadget Pro 2.1, another product: choose a folder of its own");
  EXPECT_TRUE(request->FileList.empty());
  EXPECT_TRUE(request->Owned.empty());
  EXPECT_EQ(listed, 0);
}

TEST(FolderLock, OneRunPerFolder) {
  TempDir t;
  const std::string folder = t.Path("App");
  std::filesystem::create_directories(test::FsPath(folder + D + "sub"));
  TFolderLock first;
  ASSERT_EQ(int(first.Take(folder).value()), int(TFolderLock::Result::Taken));
  // Another run (a thread of its own, as a Windows mutex belongs to one),
  // by another spelling of the same folder.
  const auto fromAnother = [](const std::string& path) {
    TFolderLock second;
    Expected<TFolderLock::Result> r = Error::Fail("not run");
    std::thread([&] { r = second.Take(path); }).join();
    return r;
  };
  const Expected<TFolderLock::Result> busy = fromAnother(folder + D + "sub" + D + "..");
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_EQ(int(*busy), int(TFolderLock::Result::Busy));
  EXPECT_EQ(int(fromAnother(t.Path("Other")).ok()), 0) << "a folder that is not there cannot be locked";
  first.Release();
  const Expected<TFolderLock::Result> free = fromAnother(folder);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_EQ(int(*free), int(TFolderLock::Result::Taken));
}

// The journal of a run killed while placing, sealed: believed whole, a
// target outside the folder put back too. Forged, replayed or unsealed
// where others may write it: only what lies in the folder is touched.
TEST(JournalTrust, ForgedOrReplayedJournalsActOnlyInsideTheFolder) {
  struct Case {
    const char* Name;
    bool Sealed;
    bool ClearMark;   // the run's mark is gone: an earlier run's journal put back
    bool Forge;       // a line added without its seal
    bool Trusted;
  };
  const Case cases[] = {
      {"sealed, its run marked", true, false, false, true},
      {"sealed, its run no longer marked (replayed)", true, true, false, false},
      {"a line added to a sealed journal", true, false, true, false},
      {"written before seals where others may write", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Folder f;
    const std::string inside = f.Install + "new.dll", outsideNew = f.Outside + "planted.dll";
    const std::string journalPath = f.Install + kJournalName;
    {
      UndoJournal journal(journalPath, f.Install, c.Sealed ? &f.Store : nullptr);
      ASSERT_TRUE(journal.Add({inside, outsideNew}, {false, false}).ok());
    }
    WriteFile(inside, "the killed run's");
    WriteFile(outsideNew, "the killed run's too");
    if (c.Forge) {
      std::string text = ReadFile(journalPath);
      text += "N " + f.Outside + "precious.txt\tdeadbeefdeadbeefdeadbeefdeadbeef\n";
      WriteFile(journalPath, text);
    }
    if (!c.Sealed) chmod(journalPath.c_str(), 0666);
    if (c.ClearMark) f.Store.ClearRunMark(FolderKey(f.Install));
    const Expected<TRecovery> r = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Trusted, c.Trusted);
    EXPECT_FALSE(PathPresent(inside)) << "inside the folder the recovery works in any case";
    EXPECT_EQ(PathPresent(outsideNew), !c.Trusted);
    EXPECT_EQ(ReadFile(f.Outside + "precious.txt"), "precious");
    EXPECT_FALSE(PathPresent(journalPath));
    if (!c.Trusted) {
      ASSERT_FALSE(r->Lines.empty());
      EXPECT_NE(r->Lines[0].find("is not protected"), std::string::npos) << r->Lines[0];
    }
  }
}

// A staging file is in the journal before its first byte: the recovery of
// a run killed during the downloads removes it (and nothing not named as
// one).
TEST(JournalTrust, AStagingFileOfAKilledDownloadIsRemoved) {
  Folder f;
  const std::string journalPath = f.Install + kJournalName;
  const std::string staging = f.Install + "lib.bin" + kStagingSuffix;
  {
    UndoJournal journal(journalPath, f.Install, &f.Store);
    StagedContent content(f.Install + "lib.bin", 16, nullptr, f.Install);
    content.SetBeforeStaging([&](const std::string& path) { return journal.AddStaging(path); });
    ASSERT_TRUE(content.Write(test::Pattern(1000, 1).data(), 1000).ok());
    ASSERT_TRUE(content.InFile());
    ASSERT_TRUE(PathPresent(staging));
    // Killed: the content's own cleanup never runs.
    std::filesystem::copy_file(test::FsPath(staging), test::FsPath(staging + ".kept"));
  }
  std::filesystem::rename(test::FsPath(staging + ".kept"), test::FsPath(staging));
  WriteFile(f.Install + "lib.bin", "the installed file");
  const Expected<TRecovery> r = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Trusted);
  EXPECT_FALSE(PathPresent(staging));
  EXPECT_EQ(ReadFile(f.Install + "lib.bin"), "the installed file");
  EXPECT_EQ(r->Lines, std::vector<std::string>{"removed " + staging});
}

// Past the commit, a backup that cannot be deleted yet stays named in the
// journal for the next run, which deletes it.
TEST(JournalTrust, ABackupThatCannotGoYetStaysInTheJournal) {
  Folder f;
  const std::string a = f.Install + "a.dll", journalPath = f.Install + kJournalName;
  WriteFile(a, "new a");
  // Something that no delete of a file removes stands where the backup is.
  std::filesystem::create_directories(test::FsPath(a + ".undo" + D + "inner"));
  {
    UndoJournal journal(journalPath, f.Install, &f.Store);
    ASSERT_TRUE(journal.Add({a}, {true}).ok());
    ASSERT_TRUE(journal.Commit().ok());
  }
  const Expected<TRecovery> first = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Committed);
  EXPECT_TRUE(PathPresent(journalPath)) << "the journal keeps the backup it could not release";
  EXPECT_NE(ReadFile(journalPath).find("R " + a), std::string::npos);
  std::filesystem::remove_all(test::FsPath(a + ".undo"));
  WriteFile(a + ".undo", "old a");
  const Expected<TRecovery> second = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Trusted) << "kept and sealed as the run's own";
  EXPECT_EQ(second->Lines, std::vector<std::string>{"released " + a + ".undo"});
  EXPECT_FALSE(PathPresent(journalPath));
  EXPECT_FALSE(PathPresent(a + ".undo"));
  EXPECT_EQ(ReadFile(a), "new a");
}

// A journal that cannot be read: where others could have written it, it
// holds no run up (set aside, with a line); where only an administrator's
// run could have, it stays and the error names it.
TEST(JournalTrust, AnUnreadableJournalOthersCouldHaveWrittenIsSetAside) {
  for (const bool othersMayWrite : {true, false}) {
    SCOPED_TRACE(othersMayWrite ? "others may write it" : "only its owner may write it");
    Folder f;
    const std::string journalPath = f.Install + kJournalName;
    WriteFile(journalPath, "not a journal at all\nN " + f.Outside + "precious.txt\n");
    ASSERT_EQ(chmod(journalPath.c_str(), othersMayWrite ? 0666 : 0644), 0);
    const Expected<TRecovery> r = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
    EXPECT_EQ(ReadFile(f.Outside + "precious.txt"), "precious");
    if (othersMayWrite) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(PathPresent(journalPath));
      EXPECT_TRUE(PathPresent(journalPath + kUnreadSuffix));
      ASSERT_EQ(r->Lines.size(), 1u);
      EXPECT_NE(r->Lines[0].find("set aside as " + journalPath + kUnreadSuffix), std::string::npos) << r->Lines[0];
      const Expected<TRecovery> next = RecoverInterruptedRun(journalPath, {f.Install, &f.Store, {}});
      ASSERT_TRUE(next);
      EXPECT_FALSE(next->Found) << "the next run finds no journal";
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(journalPath), std::string::npos) << r.error().Message();
      EXPECT_TRUE(PathPresent(journalPath));
    }
  }
}
