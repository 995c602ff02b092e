// The built Setup.exe: address slot, resources, manifest, version and no
// DLL of its own.
#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "peslot.h"
#include "testutil.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace {

// Rewrites a path that starts with "/" into a drive path: "Z:" goes in front and every "/" becomes
// "\", so "/out/Setup.exe" turns into "Z:\out\Setup.exe". Any other path is returned unchanged.
std::string ExePath() {
  std::string p = VEXL_SETUP_EXE;
  if (p.starts_with("/")) {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  return p;
}

class SetupExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading as a data file and image resource maps the executable only for resource lookup, so
    // none of its code runs. FLibrary owns the handle; FModule copies it for the plain Win32
    // calls.
    FLibrary.reset(LoadLibraryExW(vexl::Wide(ExePath()).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    FModule = FLibrary.get();
    ASSERT_TRUE(FModule) << "cannot load " << ExePath() << ": " << GetLastError();
  }
  // Returns the raw bytes of a resource, or an empty string when the name or type is not found. A
  // resource of zero size also comes back empty.
  std::string Resource(const wchar_t* name, const wchar_t* type) {
    HRSRC r = FindResourceW(FModule, name, type);
    if (!r) return {};
    HGLOBAL g = LoadResource(FModule, r);
    return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(FModule, r));
  }
  vexl::win::Module FLibrary;
  HMODULE FModule = nullptr;
};

TEST_F(SetupExecutable, SlotHoldsTheBuildsDefaultAddress) {
  std::string address, error;
  ASSERT_TRUE(vexl::peslot::ReadFileSlot(ExePath(), address, error)) << error;
  EXPECT_EQ(address, VEXL_SETUP_ADDRESS);
}

TEST_F(SetupExecutable, LogoIs111By63With24Bits) {
  const std::string bmp = Resource(L"LOGO", MAKEINTRESOURCEW(2) /* RT_BITMAP */);
  ASSERT_GE(bmp.size(), sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER h;
  std::memcpy(&h, bmp.data(), sizeof h);
  EXPECT_EQ(h.biWidth, 111);
  EXPECT_EQ(h.biHeight, 63);
  EXPECT_EQ(h.biBitCount, 24);
  // A row of 111 pixels at 3 bytes is 333 bytes, which is padded to 336 (112 * 3). With 63 rows
  // that makes 21168 bytes, plus the 40-byte header, 21208 in all, because a 24-bit bitmap carries
  // no colour table.
  EXPECT_EQ(bmp.size(), sizeof h + std::size_t(112 * 3) * 63);  // rows padded to 4 bytes
}

TEST_F(SetupExecutable, ManifestAsksForWhatTheInstallerNeeds) {
  // Each fragment is matched as a plain substring, so attribute order and spacing in the manifest
  // must stay exactly as written.
  const std::string m = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_FALSE(m.empty());
  for (const char* part :
       {"level=\"requireAdministrator\" uiAccess=\"false\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        ">PerMonitorV2<", ">true/pm<", "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(m.find(part), std::string::npos) << part;
  // UI access would need a signed executable started from a protected folder:
  // an unsigned one from the Downloads folder would not start at all.
  EXPECT_EQ(m.find("uiAccess=\"true\""), std::string::npos);
}

TEST_F(SetupExecutable, VersionResourceButNoStyleAndNoSocketWord) {
  const std::wstring path = vexl::Wide(ExePath());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  wchar_t* text = nullptr;
  UINT len = 0;
  // 040904b0 selects the US English string table in the Unicode code page; a version resource
  // without that table fails this assertion.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\FileDescription",
                             reinterpret_cast<void**>(&text), &len));
  EXPECT_EQ(vexl::Narrow(text), "Online install");
  EXPECT_TRUE(Resource(L"COBALTXEMEDIA", L"VCLSTYLE").empty());
  wchar_t word[16];
  // LoadStringW returns the number of characters copied, so 0 means the module has no string
  // 10072.
  EXPECT_EQ(LoadStringW(FModule, 10072, word, 16), 0);
}

TEST_F(SetupExecutable, NeedsNoDllBeyondWindowsOwn) {
  // The import table names Windows' own libraries only.
  std::string path = ExePath();
  LOADED_IMAGE image{};
  // MapAndLoad maps the file read-only, not as a loaded image. ImageDirectoryEntryToData is
  // therefore told FALSE, and every name RVA must go through ImageRvaToVa.
  ASSERT_TRUE(MapAndLoad(path.data(), nullptr, &image, FALSE, TRUE)) << GetLastError();
  ULONG size = 0;
  auto* desc = static_cast<IMAGE_IMPORT_DESCRIPTOR*>(
      ImageDirectoryEntryToData(image.MappedAddress, FALSE, IMAGE_DIRECTORY_ENTRY_IMPORT, &size));
  ASSERT_TRUE(desc);
  std::vector<std::string> dlls;
  // The descriptor array ends with an entry whose Name is 0. Names are upper-cased so the
  // comparison below does not depend on how the linker spelled them.
  for (; desc->Name; ++desc)
    dlls.push_back(vexl::UpperAscii(static_cast<const char*>(ImageRvaToVa(image.FileHeader, image.MappedAddress, desc->Name, nullptr))));
  // Unmapping is safe only now, because the names were copied into strings and no pointer into the
  // mapping is still held.
  UnMapAndLoad(&image);
  const std::vector<std::string> windows = {"ADVAPI32.DLL", "BCRYPT.DLL",   "COMCTL32.DLL", "GDI32.DLL",
                                            "KERNEL32.DLL", "MSIMG32.DLL",  "MSVCRT.DLL",   "MSWSOCK.DLL",  "WINHTTP.DLL",
                                            "OLE32.DLL",    "OLEAUT32.DLL", "SHELL32.DLL",  "USER32.DLL",   "WS2_32.DLL",
                                            "VERSION.DLL",  "SHLWAPI.DLL",  "CRYPT32.DLL",  "SECUR32.DLL", "NTDLL.DLL"};
  EXPECT_FALSE(dlls.empty());
  for (const auto& dll : dlls) EXPECT_NE(std::find(windows.begin(), windows.end(), dll), windows.end()) << dll;
  // The installer is downloaded before anything else: it stays under 2 MiB.
  EXPECT_LT(vexl::test::ReadFile(path).size(), 2048u * 1024) << "Setup.exe has grown past 2 MiB";
}

TEST_F(SetupExecutable, IsA32BitProgramThatMayUseFourGiB) {
  const std::string bytes = vexl::test::ReadFile(ExePath());
  ASSERT_GT(bytes.size(), 0x400u);
  std::uint32_t lfanew = 0;
  // Offset 60 holds e_lfanew. After the 4-byte "PE" signature, Machine sits at +4, and
  // Characteristics sits at +22 (4 + 2 + 2 + 4 + 4 + 4 + 2).
  std::memcpy(&lfanew, bytes.data() + 60, 4);
  // Characteristics ends at lfanew + 24, so this check keeps both reads inside the file.
  ASSERT_LT(lfanew + 24u, bytes.size());
  std::uint16_t machine = 0, characteristics = 0;
  std::memcpy(&machine, bytes.data() + lfanew + 4, 2);
  std::memcpy(&characteristics, bytes.data() + lfanew + 22, 2);
  EXPECT_EQ(machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_TRUE(characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) << std::hex << characteristics;
}

}  // namespace
