// The server's file store on a real folder tree: confinement against links,
// listings, kept ages and attributes, locked files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "vexl/fileutil.h"
#include "server/paths.h"
#include "server/store.h"
#include "vexl/blake3.h"

namespace vexl {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A fixed DOS age taken from local-time fields; the seconds are even because a DOS age holds
// seconds in two-second steps, so this value comes back unchanged after a round trip through a
// file's time.
const std::uint32_t kAge2019 = LocalTimeToDosAge({2019, 3, 4, 5, 6, 8});

class StoreTest : public ::testing::Test {
 protected:
  // Builds a tree of plain files, links of each kind, a loop and a FIFO below root, with
  // secret.txt beside root as the bytes no path may reach; the store opens root only after the
  // whole tree exists.
  void SetUp() override {
    namespace fs = std::filesystem;
    root = outer.Path("root");
    fs::create_directories(root + "/dir/sub");
    WriteFile(outer.Path("secret.txt"), "outside the root");
    WriteFile(root + "/a.txt", "alpha");
    WriteFile(root + "/dir/b.bin", std::string(1000, 'b'));
    WriteFile(root + "/dir/sub/c.txt", "c");
    fs::create_symlink(outer.Path("secret.txt"), root + "/abs-link");        // absolute, leads out
    fs::create_symlink("../secret.txt", root + "/rel-out");                   // relative, leads out
    // From dir, two levels up lands beside root, on secret.txt.
    fs::create_symlink("../../secret.txt", root + "/dir/deep-out");
    fs::create_symlink("a.txt", root + "/inside-link");                       // stays inside
    fs::create_symlink("../a.txt", root + "/dir/up-inside");                  // climbs, stays inside
    // outer.Path("") is the temporary folder itself, so "dir-out/secret.txt" would reach the
    // outside file through this link.
    fs::create_symlink(outer.Path(""), root + "/dir-out");                   // a folder outside
    // Points back to dir, so "dir/sub/parent/../../secret.txt" climbs two levels above dir and out
    // of root.
    fs::create_symlink("..", root + "/dir/sub/parent");                       // loop inside
    // Opening a FIFO for reading with no writer would block, so serving it would hang the test.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    const Error opened = store.Open(root);
    ASSERT_TRUE(opened.ok()) << opened.Message();
  }

  // Checks that Why and Result agree, then reads the whole file into data only on success; on any
  // refusal data keeps what it held, which the link test relies on.
  OpenResult Open(const std::string& rel, std::string* data = nullptr) {
    const OpenedFile opened = store.OpenRead(rel);
    EXPECT_EQ(opened.Why.ok(), opened.Result == OpenResult::Opened) << opened.Why.Message();
    if (opened.Result == OpenResult::Opened && data) {
      // Sized from the opened file, and a single ReadAt from offset 0 must return every byte.
      data->assign(opened.File.Size(), '\0');
      const Expected<std::uint64_t> n = opened.File.ReadAt(0, data->data(), data->size());
      EXPECT_TRUE(n) << n.error().Message();
      EXPECT_EQ(n.value_or(0), data->size());
    }
    return opened.Result;
  }

  TempDir outer;
  std::string root;
  FileStore store;
};

TEST_F(StoreTest, OpensFilesAndLinksThatStayInside) {
  std::string data;
  ASSERT_EQ(Open("a.txt", &data), OpenResult::Opened);
  EXPECT_EQ(data, "alpha");
  ASSERT_EQ(Open("inside-link", &data), OpenResult::Opened);
  EXPECT_EQ(data, "alpha");
  ASSERT_EQ(Open("dir/up-inside", &data), OpenResult::Opened);
  EXPECT_EQ(data, "alpha");
  ASSERT_EQ(Open("dir/sub/c.txt", &data), OpenResult::Opened);
  EXPECT_EQ(data, "c");
}

TEST_F(StoreTest, NoLinkLeadsOutOfTheRoot) {
  // Mixes links that lead out with plain ".." steps that climb above root; Open and Describe must
  // both refuse each one.
  for (const std::string rel : {"abs-link", "rel-out", "dir/deep-out", "dir-out/secret.txt", "dir/sub/parent/../../secret.txt",
                                "../secret.txt", "dir/../../secret.txt"}) {
    SCOPED_TRACE(rel);
    std::string data;
    const OpenResult r = Open(rel, &data);
    EXPECT_NE(r, OpenResult::Opened);
    // data starts empty and is filled only when a file opens, so this catches leaked bytes even if
    // the result code were wrong.
    EXPECT_NE(data, "outside the root");
    const Expected<TQXPathInfo> info = store.Describe(rel);
    EXPECT_FALSE(info) << "described " << info.value_or({}).Join();
  }
}

TEST_F(StoreTest, FoldersFifosAndMissingFilesAreNotServed) {
  EXPECT_EQ(Open("dir"), OpenResult::Inexistent);
  // The empty path names root itself, which is a folder.
  EXPECT_EQ(Open(""), OpenResult::Inexistent);
  EXPECT_EQ(Open("fifo"), OpenResult::Inexistent);  // and it did not hang
  EXPECT_EQ(Open("missing.txt"), OpenResult::Inexistent);
  // A file used as if it were a folder.
  EXPECT_EQ(Open("a.txt/x"), OpenResult::Inexistent);
}

TEST_F(StoreTest, ListingShowsWhatIsInsideOnly) {
  Expected<std::vector<TQXPathInfo>> listed = store.List("", "*");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<TQXPathInfo> entries = *listed;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Path);
  // The links that lead out and the FIFO are left out while inside-link stays, and the names come
  // back in this order, so a.txt is entries[0] ("alpha", 5 bytes) and dir is entries[1].
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir", "inside-link"}));
  EXPECT_EQ(entries[0].Size, 5u);
  EXPECT_EQ(entries[1].Attr, faDirectory);

  // dir also holds sub, deep-out and up-inside; the pattern must leave only b.bin.
  listed = store.List("dir", "*.bin");
  ASSERT_TRUE(listed);
  entries = *listed;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Path, "b.bin");
  EXPECT_EQ(entries[0].Size, 1000u);

  EXPECT_FALSE(store.List("missing", "*"));
  EXPECT_FALSE(store.List("dir-out", "*"));
  EXPECT_FALSE(store.List("a.txt", "*"));
}

TEST_F(StoreTest, KeptAgeAndAttributesComeBackUntilTheFileChanges) {
  // The last argument comes back as Subs.
  const Error set = store.SetInfo("dir/b.bin", kAge2019, faArchive | faHidden | faSysFile | faReadOnly, 2);
  ASSERT_TRUE(set.ok()) << set.Message();
  Expected<TQXPathInfo> described = store.Describe("dir/b.bin");
  ASSERT_TRUE(described);
  TQXPathInfo info = *described;
  EXPECT_EQ(info.Age, kAge2019);
  EXPECT_EQ(info.Subs, 2u);
  EXPECT_EQ(info.Attr, faArchive | faHidden | faSysFile | faReadOnly);
  EXPECT_EQ(info.Size, 1000u);
  // The file's own write time is set as well as the kept value.
  EXPECT_EQ(GetPathAge(root + "/dir/b.bin"), kAge2019) << "the file's own time follows";

  // The metadata folder is neither listed nor reachable by name.
  const Expected<std::vector<TQXPathInfo>> entries = store.List("", "*");
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_NE(e.Path, ".vexl-meta");
  // A remote path that goes into the metadata folder is refused before it reaches the store.
  EXPECT_FALSE(NormalizeRemotePath(".vexl-meta\\x"));

  // Changed by other means: the file system's values count again.
  WriteFile(root + "/dir/b.bin", "new content");
  described = store.Describe("dir/b.bin");
  ASSERT_TRUE(described);
  info = *described;
  EXPECT_EQ(info.Attr, faArchive);
  EXPECT_EQ(info.Subs, 0u);
  EXPECT_NE(info.Age, kAge2019);
  EXPECT_EQ(info.Size, 11u);

  EXPECT_FALSE(store.SetInfo("missing", kAge2019, faArchive).ok());
  EXPECT_FALSE(store.SetInfo("dir", kAge2019, faArchive).ok());
  EXPECT_FALSE(store.SetInfo("abs-link", kAge2019, faArchive).ok());
  // kDosAgeMin is refused as an age.
  EXPECT_FALSE(store.SetInfo("a.txt", kDosAgeMin, faArchive).ok()) << "no date";
}

TEST_F(StoreTest, StoredValuesOfOneFileNeverDescribeAnother) {
  const Error set = store.SetInfo("a.txt", kAge2019, faArchive | faHidden);
  ASSERT_TRUE(set.ok()) << set.Message();
  // Same size and time, other name: not the stored values.
  WriteFile(root + "/b.txt", "alpha");
  ASSERT_TRUE(SetPathAge(root + "/b.txt", kAge2019));
  const Expected<TQXPathInfo> info = store.Describe("b.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Attr, faArchive);
}

TEST_F(StoreTest, ExclusivelyLockedFileIsLocked) {
  // flock locks belong to the open file description, so this lock conflicts with the store's own
  // open even within this one process.
  const int fd = open((root + "/a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(Open("a.txt"), OpenResult::Locked);
  flock(fd, LOCK_UN);
  close(fd);
  EXPECT_EQ(Open("a.txt"), OpenResult::Opened);
}

TEST_F(StoreTest, IdentityTellsTheSameFolderThroughALink) {
  const Expected<FileIdentity> direct = store.Identity("dir");
  // The parent link resolves to dir, so the device and inode pairs must be equal; the link that
  // leads outside must give no identity at all.
  const Expected<FileIdentity> throughLink = store.Identity("dir/sub/parent");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(std::make_pair(direct->Device, direct->Inode), std::make_pair(throughLink->Device, throughLink->Inode));
  EXPECT_FALSE(store.Identity("dir-out"));
}

TEST(FileDigestTest, WholeFileMd5) {
  TempDir dir;
  WriteFile(dir.Path("abc"), "abc");
  FileStore store;
  ASSERT_TRUE(store.Open(dir.Path()).ok());
  const OpenedFile opened = store.OpenRead("abc");
  ASSERT_EQ(opened.Result, OpenResult::Opened);
  // The expected value is the MD5 digest of "abc", in lowercase hex.
  EXPECT_EQ(FileDigest(opened.File).value_or(""), "900150983cd24fb0d6963f7d28e17f72");
}

// The whole file's BLAKE3 digest that downloads announce: right for the file as
// it is, also after its bytes change in place with size and last-write
// time kept (a kept digest never outlives the content it was taken of).
TEST(FileDigestTest, WholeFileDigestFollowsTheContent) {
  TempDir dir;
  FileStore store;
  ASSERT_TRUE(store.Open(dir.Path()).ok());
  // "first" and "other" have the same size, and the empty file comes last.
  for (const std::string& content : {std::string("first"), std::string("other"), std::string("")}) {
    SCOPED_TRACE(content);
    const std::string path = dir.Path("f.bin");
    // When the file already exists, its earlier access and write times are put back after the
    // rewrite, so size and time match the earlier content while the bytes differ.
    struct stat before {};
    const bool existed = stat(path.c_str(), &before) == 0;
    WriteFile(path, content);
    if (existed) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // A second read may be answered from a kept digest; it must still match the current content.
    for (int again = 0; again < 2; ++again) {
      const OpenedFile opened = store.OpenRead("f.bin");
      ASSERT_EQ(opened.Result, OpenResult::Opened);
      const Expected<std::string> digest = store.WholeDigest(opened.File);
      ASSERT_TRUE(digest) << digest.error().Message();
      EXPECT_EQ(*digest, Blake3::Hex(content));
    }
  }
}

TEST(FileStoreOpen, RootMustBeAFolder) {
  TempDir dir;
  WriteFile(dir.Path("f"), "x");
  FileStore store;
  const Error why = store.Open(dir.Path("f"));
  EXPECT_FALSE(why.ok());
  // The error message must name the path that was refused.
  EXPECT_NE(why.Message().find(dir.Path("f")), std::string::npos) << why.Message();
  EXPECT_FALSE(store.Open(dir.Path("missing")).ok());
}

}  // namespace
}  // namespace vexl
