// The file operations of a run below its install folder: each reaches its
// path folder by folder and never through a link or junction, never acts
// on a link as if it were the file behind it, and checks a file's content
// on the handle that then deletes or renames it. Links are made as the
// system makes them (a symbolic link natively; a junction or a symbolic link
// on Windows, where the system can make one); a case whose link cannot be
// made here is skipped with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "links.h"
#include "localpath.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"
#include "vexl/text.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::FsPath;
using vexl::test::MakeLink;
using vexl::test::ReadFile;
using vexl::test::TempDir;
using vexl::test::WriteFile;

namespace {

namespace fs = std::filesystem;

const std::string D(1, kPathDelim);

// An install folder with a file and a subfolder, and beside it an outside
// folder with a victim file that no operation may touch.
struct Fixture {
  TempDir Temp;
  std::string Base, Outside;
  Fixture() {
    Base = Temp.Path("App") + D;
    Outside = Temp.Path("Outside") + D;
    fs::create_directories(FsPath(Base + "sub"));
    fs::create_directories(FsPath(Outside));
    WriteFile(Outside + "victim.dll", "victim");
    WriteFile(Base + "own.dll", "own");
    WriteFile(Base + "sub" + D + "inner.dll", "inner");
  }
  bool VictimIntact() const { return ReadFile(Outside + "victim.dll") == "victim"; }
};

}  // namespace

TEST(BelowInstallFolder, PlainOperationsWork) {
  Fixture f;
  ASSERT_TRUE(CreateFoldersBelow(f.Base, f.Base + "a" + D + "b" + D + "c").ok());
  EXPECT_TRUE(DirectoryExists(f.Base + "a" + D + "b" + D + "c"));
  EXPECT_TRUE(CreateFoldersBelow(f.Base, f.Base + "a" + D + "b").ok()) << "an existing folder is no failure";
  {
    FileStream file;
    ASSERT_TRUE(CreateNewFileBelow(f.Base, f.Base + "a" + D + "new.dll", file).ok());
    ASSERT_TRUE(file.Write("new", 3).ok());
  }
  EXPECT_EQ(ReadFile(f.Base + "a" + D + "new.dll"), "new");
  FileStream again;
  const Error taken = CreateNewFileBelow(f.Base, f.Base + "a" + D + "new.dll", again);
  EXPECT_FALSE(taken.ok());
  EXPECT_NE(taken.Message().find("a file of that name is there"), std::string::npos) << taken.Message();

  EXPECT_EQ(KindBelow(f.Base, f.Base + "own.dll"), PathKind::File);
  EXPECT_EQ(KindBelow(f.Base, f.Base + "sub"), PathKind::Folder);
  EXPECT_EQ(KindBelow(f.Base, f.Base + "none"), PathKind::Missing);

  ASSERT_TRUE(RenameFileBelow(f.Base, f.Base + "own.dll", f.Base + "sub" + D + "moved.dll").ok());
  EXPECT_EQ(ReadFile(f.Base + "sub" + D + "moved.dll"), "own");
  const Error onto = RenameFileBelow(f.Base, f.Base + "sub" + D + "moved.dll", f.Base + "sub" + D + "inner.dll");
  EXPECT_FALSE(onto.ok()) << "a rename never replaces";
  EXPECT_EQ(ReadFile(f.Base + "sub" + D + "inner.dll"), "inner");
  EXPECT_EQ(ReadFile(f.Base + "sub" + D + "moved.dll"), "own");

  ASSERT_TRUE(SetPathAttributes(f.Base + "sub" + D + "moved.dll", faReadOnly).ok());
  EXPECT_TRUE(DeleteFileBelow(f.Base, f.Base + "sub" + D + "moved.dll").ok()) << "read-only files go too";
  EXPECT_FALSE(PathPresent(f.Base + "sub" + D + "moved.dll"));
  EXPECT_TRUE(DeleteFileBelow(f.Base, f.Base + "sub" + D + "moved.dll").ok()) << "nothing there is no failure";
  EXPECT_FALSE(DeleteFileBelow(f.Base, f.Base + "sub").ok()) << "a folder is no file";

  EXPECT_FALSE(RemoveEmptyFolderBelow(f.Base, f.Base + "sub")) << "it holds inner.dll";
  EXPECT_TRUE(RemoveEmptyFolderBelow(f.Base, f.Base + "a" + D + "b" + D + "c"));
  EXPECT_FALSE(DirectoryExists(f.Base + "a" + D + "b" + D + "c"));
  EXPECT_TRUE(DirectoryExists(f.Base + "a" + D + "b"));
}

// The content checked on the handle that acts: what was placed goes, what
// differs in size or digest stays, what is unknown is not compared.
TEST(BelowInstallFolder, ContentCheckedBeforeDeleteAndRename) {
  struct Case {
    const char* Name;
    TExpectedContent Expected;
    CheckedOutcome Outcome;
  };
  const std::string digest = SHA256Hex("inner");
  const std::vector<Case> cases = {
      {"size and digest match", {5, digest}, CheckedOutcome::Done},
      {"digest only", {-1, digest}, CheckedOutcome::Done},
      {"nothing known", {-1, ""}, CheckedOutcome::Done},
      {"size differs", {6, digest}, CheckedOutcome::Changed},
      {"digest differs", {5, SHA256Hex("other")}, CheckedOutcome::Changed},
  };
  for (const Case& c : cases) {
    for (const bool rename : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (rename ? ", rename" : ", delete"));
      Fixture f;
      const std::string path = f.Base + "sub" + D + "inner.dll", to = f.Base + "kept.dll";
      const TCheckedResult r =
          rename ? RenameIfContent(f.Base, path, to, c.Expected) : DeleteIfContent(f.Base, path, c.Expected);
      EXPECT_EQ(int(r.Outcome), int(c.Outcome)) << r.Why;
      if (c.Outcome == CheckedOutcome::Done) {
        EXPECT_FALSE(PathPresent(path));
        EXPECT_EQ(PathPresent(to), rename);
      } else {
        EXPECT_EQ(ReadFile(path), "inner");
        EXPECT_FALSE(PathPresent(to));
      }
    }
  }
  Fixture f;
  EXPECT_EQ(int(DeleteIfContent(f.Base, f.Base + "none.dll", {}).Outcome), int(CheckedOutcome::Missing));
  EXPECT_EQ(int(DeleteIfContent(f.Base, f.Base + "sub", {}).Outcome), int(CheckedOutcome::Refused));
  WriteFile(f.Base + "kept.dll", "taken");
  const TCheckedResult onto = RenameIfContent(f.Base, f.Base + "own.dll", f.Base + "kept.dll", {});
  EXPECT_EQ(int(onto.Outcome), int(CheckedOutcome::Held)) << onto.Why;
  EXPECT_EQ(ReadFile(f.Base + "own.dll"), "own");
  EXPECT_EQ(ReadFile(f.Base + "kept.dll"), "taken");
}

// A link or junction where a folder of the path lies, or where the file
// itself is: every operation refuses it, names it, and leaves what is
// behind it as it was.
TEST(BelowInstallFolder, NothingThroughOrOntoALink) {
  struct Case {
    const char* Name;
    std::function<Error(const Fixture&)> Run;
  };
  const auto content = [](const TCheckedResult& r) {
    return r.Outcome == CheckedOutcome::Refused ? Error::Fail(r.Why)
                                                : Error::Ok();  // anything else is no refusal
  };
  // "linked" is a link to the outside folder; "file.lnk" a link to the victim.
  const std::vector<Case> throughFolder = {
      {"create folders", [](const Fixture& f) { return CreateFoldersBelow(f.Base, f.Base + "linked" + D + "new"); }},
      {"create file",
       [](const Fixture& f) {
         FileStream file;
         return CreateNewFileBelow(f.Base, f.Base + "linked" + D + "new.dll", file);
       }},
      {"delete", [](const Fixture& f) { return DeleteFileBelow(f.Base, f.Base + "linked" + D + "victim.dll"); }},
      {"rename from",
       [](const Fixture& f) { return RenameFileBelow(f.Base, f.Base + "linked" + D + "victim.dll", f.Base + "x.dll"); }},
      {"rename into",
       [](const Fixture& f) { return RenameFileBelow(f.Base, f.Base + "own.dll", f.Base + "linked" + D + "own.dll"); }},
      {"delete if content",
       [&](const Fixture& f) { return content(DeleteIfContent(f.Base, f.Base + "linked" + D + "victim.dll", {})); }},
      {"rename if content",
       [&](const Fixture& f) {
         return content(RenameIfContent(f.Base, f.Base + "linked" + D + "victim.dll", f.Base + "x.dll", {}));
       }},
      {"remove folder",
       [](const Fixture& f) {
         WriteFile(f.Outside + "empty-marker", "");
         fs::create_directories(FsPath(f.Outside + "empty"));
         return RemoveEmptyFolderBelow(f.Base, f.Base + "linked" + D + "empty") ? Error::Ok()
                                                                               : Error::Fail("linked\\empty stays");
       }},
  };
  for (const Case& c : throughFolder) {
    SCOPED_TRACE(std::string("through a linked folder: ") + c.Name);
    Fixture f;
    const std::string why = MakeLink(f.Base + "linked", f.Temp.Path("Outside"), true);
    if (!why.empty()) GTEST_SKIP() << why;
    const Error e = c.Run(f);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.Message().find("linked"), std::string::npos) << e.Message();
    EXPECT_TRUE(f.VictimIntact());
    EXPECT_FALSE(PathPresent(f.Outside + "new")) << "nothing made behind the link";
    EXPECT_FALSE(PathPresent(f.Outside + "new.dll")) << "nothing made behind the link";
    EXPECT_FALSE(PathPresent(f.Outside + "own.dll")) << "nothing moved behind the link";
    if (std::string(c.Name) == "remove folder") {
      EXPECT_TRUE(DirectoryExists(f.Outside + "empty"));
    }
  }

  const std::vector<Case> ontoLink = {
      {"create file over a dangling link",
       [](const Fixture& f) {
         FileStream file;
         return CreateNewFileBelow(f.Base, f.Base + "dangling.dll", file);
       }},
      {"delete", [](const Fixture& f) { return DeleteFileBelow(f.Base, f.Base + "file.lnk"); }},
      {"rename", [](const Fixture& f) { return RenameFileBelow(f.Base, f.Base + "file.lnk", f.Base + "x.dll"); }},
      {"delete if content", [&](const Fixture& f) { return content(DeleteIfContent(f.Base, f.Base + "file.lnk", {})); }},
      {"rename if content",
       [&](const Fixture& f) { return content(RenameIfContent(f.Base, f.Base + "file.lnk", f.Base + "x.dll", {})); }},
  };
  for (const Case& c : ontoLink) {
    SCOPED_TRACE(std::string("onto a link: ") + c.Name);
    Fixture f;
    std::string why = MakeLink(f.Base + "file.lnk", f.Outside + "victim.dll", false);
    if (why.empty()) why = MakeLink(f.Base + "dangling.dll", f.Outside + "planted.dll", false);
    if (!why.empty()) GTEST_SKIP() << why;
    const Error e = c.Run(f);
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(f.VictimIntact());
    EXPECT_FALSE(PathPresent(f.Outside + "planted.dll")) << "nothing made behind the dangling link";
    EXPECT_EQ(KindBelow(f.Base, f.Base + "file.lnk"), PathKind::Link);
  }
}

// A path outside the install folder (a product file in a rooted folder) is
// reached as the system resolves its folder; its last part is still seen as
// itself.
TEST(BelowInstallFolder, APathOutsideTheBaseChecksItsLastPart) {
  Fixture f;
  WriteFile(f.Outside + "shared.dll", "shared");
  EXPECT_TRUE(DeleteFileBelow(f.Base, f.Outside + "shared.dll").ok());
  EXPECT_FALSE(PathPresent(f.Outside + "shared.dll"));
  EXPECT_TRUE(DeleteFileBelow({}, f.Base + "own.dll").ok());
  EXPECT_FALSE(PathPresent(f.Base + "own.dll"));
  const std::string why = MakeLink(f.Outside + "file.lnk", f.Outside + "victim.dll", false);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(DeleteFileBelow(f.Base, f.Outside + "file.lnk").ok());
  EXPECT_TRUE(f.VictimIntact());
}
