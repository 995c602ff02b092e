// Which files a publish sends: those whose remote copy is missing or
// differs by size or MD5 in the server's summed listing (a copy kept
// compressed or enciphered counts by its name).
#include <gtest/gtest.h>

#include "changes.h"

using namespace vexl;
using namespace vexl::publish;

TEST(Changes, OnlyMissingOrDifferentFilesTravel) {
  const std::string md5a = "0cc175b9c0f1b6a831c399e269772661", md5b = "92eb5ffee6ae2fec3ad71c777531578f";
  Expected<std::map<std::string, RemoteCopy>> top =
      ParseSummed({md5a + " a.dat|1,1234,32", "92EB5FFEE6AE2FEC3AD71C777531578F b.dat|1,1234,32",
                   // kept compressed (4096) and enciphered (8192): size and MD5 of the payload
                   md5b + " z.dat|70,1234,4128", md5b + " e.dat|70,1234,8224"});
  ASSERT_TRUE(top) << top.error().Message();
  Expected<std::map<std::string, RemoteCopy>> bin = ParseSummed({md5a + " app.exe|1,99,32"});
  ASSERT_TRUE(bin);
  const std::map<std::string, std::map<std::string, RemoteCopy>> listings = {{"P\\", *top}, {"P\\bin\\", *bin}};

  struct Row {
    const char* Name;
    LocalFile File;
    bool Travels;
  };
  const Row rows[] = {
      {"same", {"P\\a.dat", 1, md5a}, false},
      {"same, other letter case", {"p\\A.DAT", 1, md5a}, false},
      {"upper-case digest from the server", {"P\\b.dat", 1, md5b}, false},
      {"other bytes", {"P\\a.dat", 1, md5b}, true},
      {"other size", {"P\\a.dat", 2, md5a}, true},
      {"new file", {"P\\c.dat", 1, md5a}, true},
      {"in a folder the server lacks", {"P\\lib\\x.dll", 1, md5a}, true},
      {"below, same", {"P\\bin\\app.exe", 1, md5a}, false},
      {"kept compressed: the name tells", {"P\\z.dat", 1, md5a}, false},
      {"kept enciphered: the name tells", {"P\\e.dat", 1, md5a}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(ChangedFiles({row.File}, listings).size(), row.Travels ? 1u : 0u);
  }
}

TEST(Changes, MalformedSummedLinesAreQuoted) {
  for (const char* line : {"", "a.dat|1,1,32", "0cc175b9c0f1b6a831c399e26977266 a.dat|1,1,32",
                           "0cc175b9c0f1b6a831c399e269772661 "}) {
    SCOPED_TRACE(line);
    const auto parsed = ParseSummed({line});
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Message().find("summed line"), std::string::npos);
  }
}
