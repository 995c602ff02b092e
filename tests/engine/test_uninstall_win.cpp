// The uninstaller never deletes through a junction: a folder of the
// install folder that is a junction to another folder (made as Windows
// makes one, a mount-point reparse point) leaves that folder's files alone.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <vector>

#include "localpath.h"
#include "testutil.h"
#include "uninstall.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

// Makes link a junction to target; the system's error code, 0 when made.
DWORD MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return GetLastError();
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  const USHORT subBytes = USHORT(substitute.size() * sizeof(wchar_t));
  const USHORT printBytes = USHORT(print.size() * sizeof(wchar_t));
  // Tag, data length, reserved; then offsets and lengths of the two names;
  // then the names, each ended by a NUL.
  std::vector<BYTE> buffer(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](std::size_t at, USHORT v) { memcpy(&buffer[at], &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(&buffer[0], &tag, 4);
  put16(4, USHORT(buffer.size() - 8));
  put16(8, 0);
  put16(10, subBytes);
  put16(12, USHORT(subBytes + 2));
  put16(14, printBytes);
  memcpy(&buffer[16], substitute.data(), subBytes);
  memcpy(&buffer[16 + subBytes + 2], print.data(), printBytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                  &returned, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

class NoSystem final : public TRemovalSystem {
 public:
  void RemoveService(const TRemoval&) override {}
  void CloseProgramOf(const std::string&) override {}
  void DeleteRegistryValue(const TRemoval&) override {}
  void DeleteRegistryKey(const TRemoval&) override {}
  void DeleteUninstallEntry(const TRemoval&) override {}
  Expected<std::string> ShortcutTarget(const std::string& link) override {
    return Error::Fail("no shortcut expected here: " + link);
  }
  void RemoveRunAsAdmin(const std::string&) override {}
};

}  // namespace

TEST(UninstallJunction, AFileReachedThroughAJunctionStays) {
  TempDir t;
  const std::string install = t.Path("App") + "\\", outside = t.Path("Outside") + "\\";
  std::filesystem::create_directories(vexl::test::FsPath(install));
  std::filesystem::create_directories(vexl::test::FsPath(outside));
  vexl::test::WriteFile(outside + "victim.dll", "keep me");
  vexl::test::WriteFile(install + "own.dll", "own");
  if (const DWORD e = MakeJunction(install + "plugins", t.Path("Outside")); e != 0)
    GTEST_SKIP() << "this system makes no junction (error " << e << ")";
  const DWORD attr = GetFileAttributesW(Wide(install + "plugins").c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !FileExists(install + "plugins\\victim.dll"))
    GTEST_SKIP() << "the junction was accepted but does not lead to its target here";

  EXPECT_FALSE(CheckPlainFile(install, install + "plugins\\victim.dll").ok());
  pugi::xml_document doc;
  doc.load_string("<A/>");
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = t.Path("P") + "\\";
  in.InstalledFiles = {{"own.dll", -1, {}, false}, {"plugins\\victim.dll", -1, {}, false}};
  NoSystem system;
  std::vector<std::string> lines;
  const TUninstallResult result = RunUninstall(PlanUninstall(setup::TCatalogueLookup(1033, false), doc.document_element(), in),
                                               system, "Uninstall", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(result.Removed, std::vector<std::string>{"own.dll"});
  EXPECT_EQ(vexl::test::ReadFile(outside + "victim.dll"), "keep me");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("plugins\\victim.dll left alone: "), std::string::npos) << lines[1];
}
