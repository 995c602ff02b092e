// The file utilities on real files of the platform's own file system.
#include <gtest/gtest.h>

#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vexl {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::uint32_t kAge2021 = LocalTimeToDosAge({2021, 6, 15, 10, 30, 20});

TEST(FileAge, SetAndReadBackOnFilesAndFolders) {
  TempDir dir;
  const std::string file = dir.Path("a.txt");
  WriteFile(file, "abc");
  ASSERT_TRUE(SetPathAge(file, kAge2021));
  EXPECT_EQ(GetPathAge(file), kAge2021);
  ASSERT_TRUE(SetPathAge(dir.Path(), kAge2021 + 2));  // two seconds later
  EXPECT_EQ(GetPathAge(dir.Path()), kAge2021 + 2);

  const std::uint32_t y1980 = LocalTimeToDosAge({1980, 1, 1, 0, 0, 0});
  ASSERT_TRUE(SetPathAge(file, y1980));
  EXPECT_EQ(GetPathAge(file), y1980);
  const std::uint32_t y2100 = LocalTimeToDosAge({2100, 12, 31, 23, 59, 58});
  ASSERT_TRUE(SetPathAge(file, y2100));
  EXPECT_EQ(GetPathAge(file), y2100);

  EXPECT_EQ(GetPathAge(dir.Path("missing")), 0u);
  EXPECT_FALSE(SetPathAge(dir.Path("missing"), kAge2021));
  EXPECT_FALSE(SetPathAge(file, kDosAgeMin)) << "no date to set";
}

TEST(FileAttributes, SetThroughTheMapping) {
  TempDir dir;
  const std::string file = dir.Path("f.bin");
  WriteFile(file, "x");
  EXPECT_FALSE(SetPathAttributes(dir.Path("missing"), faReadOnly));
  ASSERT_TRUE(SetPathAttributes(file, faArchive | faReadOnly));
  TQXPathInfo info;
  info.Init(file);
  EXPECT_EQ(info.Attr & (faReadOnly | faArchive), faReadOnly | faArchive);
  ASSERT_TRUE(SetPathAttributes(file, faArchive));
  info.Init(file);
  EXPECT_EQ(info.Attr & faReadOnly, 0u);
#ifdef _WIN32
  // Hidden and system stay; compressed (0x800) and bits outside the mapping go.
  ASSERT_TRUE(SetPathAttributes(file, faArchive | faHidden | faSysFile | faCompressed));
  EXPECT_EQ(GetFileAttributesW(Wide(file).c_str()), DWORD(faArchive | faHidden | faSysFile));
  info.Init(file);
  EXPECT_EQ(info.Attr, faArchive | faHidden | faSysFile);
  // Nothing set maps to "normal": the other bits are cleared (Wine's file
  // system reports such a file with its archive bit).
  ASSERT_TRUE(SetPathAttributes(file, 0));
  EXPECT_EQ(GetFileAttributesW(Wide(file).c_str()) & (faReadOnly | faHidden | faSysFile), 0u);
#else
  info.Init(dir.Path());
  EXPECT_EQ(info.Attr, faDirectory);
  WriteFile(dir.Path(".hidden"), "h");
  info.Init(dir.Path(".hidden"));
  EXPECT_EQ(info.Attr, faArchive | faHidden);
#endif
}

TEST(PathInfoInit, DescribesFilesFoldersAndMissingPaths) {
  TempDir dir;
  const std::string file = dir.Path("Data File.txt");
  WriteFile(file, std::string(1234, 'd'));
  ASSERT_TRUE(SetPathAge(file, kAge2021));
  ASSERT_TRUE(SetPathAttributes(file, faArchive));

  TQXPathInfo info;
  const TQXPathInfo copy = info.Init(file);
  EXPECT_EQ(copy, info);
  EXPECT_EQ(info.Path, file);
  EXPECT_EQ(info.Size, 1234u);
  EXPECT_EQ(info.Age, kAge2021);
  EXPECT_EQ(info.Attr, faArchive);
  EXPECT_EQ(info.Subs, 0);

#ifdef _WIN32
  // The name comes back as the file system spells it.
  info.Init(dir.Path("DATA file.TXT"));
  EXPECT_EQ(info.Path, file);
  EXPECT_EQ(info.Size, 1234u);
#endif

  ASSERT_TRUE(SetPathAge(dir.Path(), kAge2021));
  info.Init(dir.Path() + kPathDelim);
  EXPECT_EQ(info.Path, dir.Path());  // without the trailing delimiter
  EXPECT_EQ(info.Attr, faDirectory);
  EXPECT_EQ(info.Size, 0u);
  EXPECT_EQ(info.Age, kAge2021);

  info = {"x", 1, 1, 1, 1};
  info.Init(dir.Path("missing.txt"));
  EXPECT_EQ(info, (TQXPathInfo{dir.Path("missing.txt"), 0, 0, 0, 0}));
  info.Init("");
  EXPECT_EQ(info, TQXPathInfo{});
}

TEST(SearchRecord, AssignTakesNameSizeAgeAndMappedAttributes) {
  TempDir dir;
  WriteFile(dir.Path("b.dat"), "12345");
  ASSERT_TRUE(SetPathAge(dir.Path("b.dat"), kAge2021));
  SearchRec sr;
  ASSERT_TRUE(FindFile(dir.Path("b.dat"), sr));
  sr.Attr |= faCompressed;
  TQXPathInfo info{"old", 9, 9, 9, 9};
  info.Assign(sr);
  EXPECT_EQ(info.Path, "b.dat");
  EXPECT_EQ(info.Size, 5u);
  EXPECT_EQ(info.Age, kAge2021);
  EXPECT_EQ(info.Attr, MapFileAttributes(sr.Attr));
  EXPECT_EQ(info.Attr & faCompressed, 0u);
  EXPECT_EQ(info.Subs, 0);
  EXPECT_FALSE(FindFile(dir.Path("none.dat"), sr));
}

TEST(FolderListing, MasksAndOrder) {
  TempDir dir;
  for (const char* name : {"b.txt", "a.TXT", "c.bin", "\xC3\xA4.txt"}) WriteFile(dir.Path(name), name);
  std::filesystem::create_directory(test::FsPath(dir.Path("sub")));
  std::vector<std::string> names;
  for (const SearchRec& sr : ListFolder(dir.Path(), "*.txt")) names.push_back(sr.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.TXT", "b.txt", "\xC3\xA4.txt"}));
  const auto all = ListFolder(dir.Path());
  ASSERT_EQ(all.size(), 5u);
  for (const SearchRec& sr : all) {
    EXPECT_EQ(sr.Attr & faDirectory, sr.Name == "sub" ? faDirectory : 0u) << sr.Name;
    if (sr.Name != "sub") {
      EXPECT_EQ(sr.Size, sr.Name.size()) << sr.Name;
    }
  }
  EXPECT_TRUE(ListFolder(dir.Path("missing")).empty());
}

TEST(Rename, Table) {
  // source exists, target exists, replace flag -> result, source left, target content
  const struct {
    bool source, target, replace, result;
    const char* targetAfter;
  } cases[] = {
      {true, false, false, true, "src"},
      {true, false, true, true, "src"},
      {true, true, false, false, "dst"},
      {true, true, true, true, "src"},
      {false, true, true, false, "dst"},
      {false, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string from = dir.Path("from.txt"), to = dir.Path("to.txt");
    if (c.source) WriteFile(from, "src");
    if (c.target) WriteFile(to, "dst");
    EXPECT_EQ(RenamePath(from, to, c.replace).ok(), c.result) << c.source << c.target << c.replace;
    if (c.targetAfter) {
      EXPECT_EQ(ReadFile(to), c.targetAfter) << c.source << c.target << c.replace;
    } else {
      EXPECT_FALSE(FileExists(to));
    }
    EXPECT_EQ(FileExists(from), c.source && !c.result);
  }
}

TEST(Delete, TrueWhenNoFileIsLeft) {
  TempDir dir;
  WriteFile(dir.Path("x"), "1");
  EXPECT_TRUE(DeletePath(dir.Path("x")));
  EXPECT_FALSE(FileExists(dir.Path("x")));
  EXPECT_TRUE(DeletePath(dir.Path("x")));  // none existed
#ifdef _WIN32
  // A read-only file stays, and the call says so.
  WriteFile(dir.Path("ro"), "1");
  ASSERT_TRUE(SetPathAttributes(dir.Path("ro"), faReadOnly));
  EXPECT_FALSE(DeletePath(dir.Path("ro")));
  EXPECT_TRUE(FileExists(dir.Path("ro")));
#endif
}

TEST(CreateFolders, MakesEveryMissingParentAndStopsAtAFileInTheWay) {
  // "|" stands for the local delimiter; "/" is written as it stands.
  const struct {
    const char* folder;
    bool ok;
    const char* exists;  // a folder there afterwards (none: the folder itself)
  } cases[] = {
      {"one", true, nullptr},
      {"a|b|c|d", true, "a|b"},
      {"have|new", true, nullptr},        // "have" exists before
      {"trail|ing|", true, "trail|ing"},  // a trailing delimiter
      {"x/y", true, "x"},                 // "/" separates folders on both platforms
      {"file.txt|sub", false, nullptr},   // a file where a folder should be
      {"file.txt|sub|deeper", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    ASSERT_TRUE(CreateFolders(dir.Path("have")));
    WriteFile(dir.Path("file.txt"), "keep");
    std::string rel = c.folder;
    for (char& ch : rel)
      if (ch == '|') ch = kPathDelim;
    const std::string folder = dir.Path() + kPathDelim + rel;
    const Error e = CreateFolders(folder);
    EXPECT_EQ(e.ok(), c.ok) << e.Message();
    EXPECT_EQ(DirectoryExists(folder), c.ok);
    if (c.exists) {
      std::string part = c.exists;
      for (char& ch : part)
        if (ch == '|') ch = kPathDelim;
      EXPECT_TRUE(DirectoryExists(dir.Path() + kPathDelim + part));
    }
    if (!c.ok) {
      EXPECT_NE(e.Message().find("cannot create the folder " + folder + ": "), std::string::npos) << e.Message();
      EXPECT_NE(e.OSCode(), 0);
    }
    EXPECT_EQ(ReadFile(dir.Path("file.txt")), "keep");  // the file in the way is untouched
    EXPECT_TRUE(CreateFolders(folder).ok() == c.ok);     // a second call answers the same
  }
  EXPECT_TRUE(CreateFolders(""));
}

TEST(FreeSpace, OfTheDriveOrFileSystemHoldingThePath) {
  TempDir dir;
  const std::int64_t here = FreeSpace(dir.Path());
  EXPECT_GT(here, 0);
  // Missing folders below an existing one walk up to it.
  const std::string deep = dir.Path("no") + kPathDelim + "such" + kPathDelim + "file.bin";
  const std::int64_t deepFree = FreeSpace(deep);
  EXPECT_GT(deepFree, 0);
  EXPECT_LT(std::abs(deepFree - here), std::int64_t(64) << 20);
#ifndef _WIN32
  // The walk ends at the root, or at the current folder for a relative path.
  EXPECT_GT(FreeSpace("/no-such-vexl-folder/x/y.bin"), 0);
  EXPECT_GT(FreeSpace("no-such-vexl-folder/y.bin"), 0);
  EXPECT_GT(FreeSpace("y.bin"), 0);
#endif
#ifdef _WIN32
  EXPECT_GT(FreeSpace("C:\\"), 0);
  EXPECT_GT(FreeSpace("c:\\no such folder\\x.txt"), 0);
  EXPECT_EQ(FreeSpace("A:\\x"), 0);
  EXPECT_EQ(FreeSpace("b:\\"), 0);
  EXPECT_EQ(FreeSpace("\\\\server\\share\\x"), 0);
  EXPECT_EQ(FreeSpace("relative\\path"), 0);
  EXPECT_EQ(FreeSpace("1:\\x"), 0);
  // A drive letter that no drive has: the query fails.
  DWORD drives = GetLogicalDrives();
  for (char letter = 'Y'; letter >= 'D'; --letter) {
    if (!(drives & (1u << (letter - 'A')))) {
      EXPECT_EQ(FreeSpace(std::string(1, letter) + ":\\folder\\file"), -1) << letter;
      break;
    }
  }
#endif
}

}  // namespace
}  // namespace vexl
