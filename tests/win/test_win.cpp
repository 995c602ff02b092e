// Our Win32 layer on Wine's real system: the handle owners, the registry
// accessor on Wine's real registry, special folders and paths.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

#include "testutil.h"
#include "vexl/error.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/folders.h"
#include "win/handle.h"
#include "win/registry.h"

using namespace vexl::win;

namespace {

// A kernel handle is open while GetHandleInformation answers for it.
bool IsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != FALSE;
}

TEST(Owners, CloseWhatTheyHoldOnceAndMoveOwnership) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(raw);
  {
    Handle a(raw);
    EXPECT_TRUE(a);
    Handle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  // release() hands the handle back unclosed; reset() closes the old one.
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Handle h(first);
  h.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  HANDLE back = h.release();
  EXPECT_FALSE(h);
  EXPECT_TRUE(IsOpen(back));
  CloseHandle(back);

  // Both empty values of the system count as empty.
  EXPECT_FALSE(Handle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(Handle());

  // A key opened through put() is closed with its owner.
  HKEY key = nullptr;
  {
    RegKey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, k.put()), ERROR_SUCCESS);
    key = k.get();
    DWORD n = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
  }
  DWORD n = 0;
  EXPECT_NE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
}

TEST(Owners, ServiceManagerAndLibrary) {
  {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(manager) << vexl::SystemErrorText(vexl::LastSystemError());
  }
  ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr) << "the test needs a library it has not loaded yet";
  {
    Module library(LoadLibraryW(L"msimg32.dll"));
    ASSERT_TRUE(library);
    EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), library.get());
  }
  EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
}

TEST(Owners, ComPointerHoldsOneReferencePerOwner) {
  const ComApartment com;
  ASSERT_TRUE(com.ok());
  ComPtr<IUnknown> a;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(a.put())),
            S_OK);
  // AddRef answers the new count: the owners' references plus this one.
  auto count = [&] {
    const ULONG n = a->AddRef();
    a->Release();
    return n - 1;
  };
  EXPECT_EQ(count(), 1u);
  {
    ComPtr<IUnknown> b = a;
    EXPECT_EQ(count(), 2u);
    ComPtr<IShellLinkW> link = a.As<IShellLinkW>();
    EXPECT_TRUE(link);
    EXPECT_EQ(count(), 3u);
    ComPtr<IUnknown> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(count(), 3u);
  }
  EXPECT_EQ(count(), 1u);
}

// Keys below a test root in HKEY_LOCAL_MACHINE, in both registry views.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { FKey = "Software\\VexlWinTest" + std::to_string(GetCurrentProcessId()); }
  void TearDown() override {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) TRegistry(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | view).DeleteKey(FKey);
  }
  std::string FKey;
};

TEST_F(Registry, ValuesKeysAndViews) {
  TRegistry reg(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  EXPECT_FALSE(reg.OpenKey(FKey, false));
  EXPECT_NE(reg.LastError().find(FKey), std::string::npos) << reg.LastError();
  // The failure keeps the system's code and its text.
  EXPECT_EQ(reg.LastFailure().OSCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(reg.LastError().find(vexl::SystemErrorText(ERROR_FILE_NOT_FOUND)), std::string::npos) << reg.LastError();
  ASSERT_TRUE(reg.OpenKey(FKey, true)) << reg.LastError();
  EXPECT_TRUE(reg.WriteString("InstallPath", "C:\\Program Files\\Maker\\Caf\xC3\xA9\\"));
  EXPECT_TRUE(reg.WriteInteger("Count", 42));
  EXPECT_EQ(reg.ReadString("InstallPath"), "C:\\Program Files\\Maker\\Caf\xC3\xA9\\");
  std::uint32_t n = 0;
  EXPECT_TRUE(reg.ReadInteger("Count", n));
  EXPECT_EQ(n, 42u);
  std::string s;
  EXPECT_FALSE(reg.ReadString("Count", s));  // a number is no string
  EXPECT_NE(reg.LastError().find("Count"), std::string::npos) << reg.LastError();
  EXPECT_FALSE(reg.ReadString("Missing", s));
  EXPECT_EQ(reg.LastFailure().OSCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(reg.LastError().find("Missing"), std::string::npos) << reg.LastError();
  EXPECT_TRUE(reg.ValueExists("Count"));
  EXPECT_TRUE(reg.DeleteValue("Count"));
  EXPECT_FALSE(reg.ValueExists("Count"));
  EXPECT_FALSE(reg.HasSubKeys());
  reg.CloseKey();

  // The other view does not see the key.
  TRegistry other(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  EXPECT_FALSE(other.KeyExists(FKey));
  EXPECT_TRUE(reg.KeyExists(FKey));

  // A key with sub-keys goes as a whole.
  ASSERT_TRUE(reg.OpenKey(FKey + "\\Sub\\Deeper", true));
  ASSERT_TRUE(reg.WriteString("x", "y"));
  ASSERT_TRUE(reg.OpenKey(FKey, false));
  EXPECT_TRUE(reg.HasSubKeys());
  reg.CloseKey();
  EXPECT_TRUE(reg.DeleteKey(FKey));
  EXPECT_FALSE(reg.KeyExists(FKey));
  EXPECT_FALSE(reg.DeleteKey(FKey));
  EXPECT_EQ(reg.LastFailure().OSCode(), ERROR_FILE_NOT_FOUND);
  // Without an open key every value call fails and says so.
  EXPECT_FALSE(reg.WriteString("x", "y"));
  EXPECT_NE(reg.LastError().find("no registry key is open"), std::string::npos) << reg.LastError();
}


TEST(SpecialFolders, ComeFromTheShellWithoutTrailingBackslash) {
  const std::string programs = GetSpecialFolder(nullptr, 38);
  EXPECT_TRUE(vexl::DirectoryExists(programs)) << programs;
  EXPECT_NE(programs.back(), '\\');
  // A 32-bit process on 64-bit Windows sees the (x86) folder.
  EXPECT_TRUE(vexl::EndsWithText(programs, "(x86)")) << programs;
  EXPECT_FALSE(GetSpecialFolder(nullptr, 23).empty());
  EXPECT_EQ(GetSpecialFolder(nullptr, 0x7777), "");
}

TEST(Paths, ExecutableTempFolderAndShortNames) {
  EXPECT_TRUE(vexl::EndsWithText(ExecutablePath(), "\\vexl_win_tests.exe")) << ExecutablePath();
  EXPECT_TRUE(vexl::FileExists(ExecutablePath()));
  const vexl::Expected<std::string> temp = TempFolder();
  ASSERT_TRUE(temp) << temp.error().Message();
  EXPECT_EQ(temp->back(), '\\');
  EXPECT_TRUE(vexl::DirectoryExists(*temp));

  vexl::test::TempDir dir;
  const std::string file = dir.Path("A long file name with spaces.txt");
  vexl::test::WriteFile(file, "x");
  const vexl::Expected<std::string> shortName = ShortPathName(file);
  ASSERT_TRUE(shortName) << shortName.error().Message();
  EXPECT_EQ(shortName->find(' '), std::string::npos) << *shortName;
  EXPECT_EQ(vexl::test::ReadFile(*shortName), "x");

  const vexl::Expected<std::string> missing = ShortPathName(dir.Path("missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OSCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing.error().Message().find("missing.txt"), std::string::npos) << missing.error().Message();

  EXPECT_EQ(IncludeTrailingBackslash("C:\\a"), "C:\\a\\");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\a\\"), "C:\\a\\");
}

}  // namespace
