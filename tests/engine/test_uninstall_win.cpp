// The uninstaller never deletes through a junction: a folder of the
// install folder that is a junction to another folder (made as Windows
// makes one, a mount-point reparse point) leaves that folder's files alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <vector>

#include "links.h"
#include "localpath.h"
#include "removal_system.h"
#include "testutil.h"
#include "uninstall.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

TEST(UninstallJunction, AFileReachedThroughAJunctionStays) {
  TempDir t;
  // The trailing backslash is part of each folder name, so file paths below are built by plain
  // concatenation.
  const std::string install = t.Path("App") + "\\", outside = t.Path("Outside") + "\\";
  std::filesystem::create_directories(vexl::test::FsPath(install));
  std::filesystem::create_directories(vexl::test::FsPath(outside));
  vexl::test::WriteFile(outside + "victim.dll", "keep me");
  vexl::test::WriteFile(install + "own.dll", "own");
  // A nonzero result is the Windows error code from making the junction; without a junction there
  // is nothing to test, so the test is skipped rather than failed.
  if (const DWORD e = vexl::test::MakeJunction(install + "plugins", t.Path("Outside")); e != 0)
    GTEST_SKIP() << "this system makes no junction (error " << e << ")";
  // If the junction does not lead to Outside, the uninstaller has nothing to refuse, so the test
  // could pass without testing anything; it is skipped instead.
  const DWORD attr = GetFileAttributesW(Wide(install + "plugins").c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !FileExists(install + "plugins\\victim.dll"))
    GTEST_SKIP() << "the junction was accepted but does not lead to its target here";

  // The path check alone must already reject a file whose path passes through the junction.
  EXPECT_FALSE(CheckPlainFile(install, install + "plugins\\victim.dll").ok());
  pugi::xml_document doc;
  doc.load_string("<A/>");
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = t.Path("P") + "\\";
  // Both entries are relative to InstallDir; the second is reachable only through the junction.
  in.InstalledFiles = {{"own.dll", -1, {}, false}, {"plugins\\victim.dll", -1, {}, false}};
  vexl::test::TNoRemovalSystem system;
  std::vector<std::string> lines;
  const TUninstallResult result = RunUninstall(PlanUninstall(setup::TCatalogueLookup(1033, false), doc.document_element(), in),
                                               system, "Uninstall", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(result.Removed, std::vector<std::string>{"own.dll"});
  EXPECT_EQ(vexl::test::ReadFile(outside + "victim.dll"), "keep me");
  // The second reported line must name the skipped file, followed by a reason after the colon.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("plugins\\victim.dll left alone: "), std::string::npos) << lines[1];
}
