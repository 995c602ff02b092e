// The folder that the browse dialog opens on, on Wine's file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "mainsetups.h"
#include "testutil.h"

using vexl::setup::BrowseStartFolder;

namespace {

TEST(BrowseStartFolder, ProgramPathDriveAndParentRules) {
  vexl::test::TempDir dir;
  const std::string base = dir.Path("Programs") + "\\";
  std::filesystem::create_directories(vexl::test::FsPath(base + "Maker\\Tool"));
  struct Case {
    const char* text;
    bool installPath;
    std::string start;
  } cases[] = {
      // "%ProgramPath%" and Maker: the subfolder when it exists...
      {"%ProgramPath%Maker", true, base + "Maker"},
      {"%programpath%\\Maker\\Tool", true, base + "Maker\\Tool"},  // "\\" collapsed
      // ...else its parent part.
      {"%ProgramPath%Missing", true, base},
      {"Maker\\Missing\\Deeper", true, base + "Maker\\Missing\\"},
      {"Maker", true, base + "Maker"},
      {"", true, base},
      // A path with a drive stands on its own.
      {"Q:\\Nowhere", true, "Q:\\"},
      {"Q:", true, "Q:"},
      // The shortcut folder is always below its base; no %ProgramPath% there.
      {"Maker", false, base + "Maker"},
      {"%ProgramPath%Maker", false, base},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowseStartFolder(c.text, base, c.installPath), c.start) << c.text;
}

}  // namespace
