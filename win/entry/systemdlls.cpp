// The first code of our Windows programs (the linker's entry point, set by
// vexl_load_system_dlls_only in cmake/VexlSystemDlls.cmake): restricts
// where DLLs are loaded from to the system folder, loads from there the DLLs
// the program delay-loads, then goes on into the C runtime's own entry.
//
// The programs run elevated, often from a Downloads folder that any user can
// write, and the loader looks for a DLL that is not a known system DLL in
// the program's own folder first. So every such DLL is delay-loaded (its
// import library made by dlltool --output-delaylib): the loader leaves it
// alone, and this entry loads it by its full path in the system folder once
// the search is restricted. Being loaded, it is what any later load by name
// finds, whoever asks: a system DLL that loads crypt32 during a TLS
// handshake searches nowhere. What Windows loads by name besides comes from
// the system folder too, through the default DLL directories set here; the
// delay-load hook below loads by full path from the system folder whatever
// the entry did not.
//
// Nothing here may rely on the C runtime: it runs before the runtime's
// start-up, and the hook runs inside the delay-load helper.
#include <windows.h>
#include <delayimp.h>

extern "C" {
// The runtime's entries (mingw-w64's crt2.o and crt2u.o): the console one
// calls main or wmain, the GUI one WinMain or wWinMain.
int mainCRTStartup();
int WinMainCRTStartup();

extern IMAGE_DOS_HEADER __ImageBase;

// The delay-load descriptor of each DLL of VEXL_DELAY_LOADED_DLLS, as
// cmake/VexlDelayImportLibrary.cmake names it (after its library,
// libNAME.a). Weak: a DLL the program never calls has none, and its
// address is null.
#define VEXL_DELAY_LOADED(name) \
  extern const ImgDelayDescr name##Descriptor __asm__("__DELAY_IMPORT_DESCRIPTOR_lib" #name "_a") __attribute__((weak));
#include "delayloaded.h"
#undef VEXL_DELAY_LOADED
}

namespace {

// Set once at the entry, before any other thread exists.
bool systemSearchOnly = false;

// Only the system folder from here on: SetDefaultDllDirectories, which an
// unpatched Windows 7 lacks (update KB2533623 brings it), so it is looked up
// in kernel32 rather than imported. Without it, SetDllDirectoryW("") takes
// the current folder out of the search, and each delay-loaded DLL is still
// loaded by its full path, with LOAD_WITH_ALTERED_SEARCH_PATH so that the
// DLLs it imports come from the system folder as well; but what system DLLs
// load by name later, beyond those, is looked for in the program's folder
// first on such a system: only the update closes that.
void SearchSystemFolderOnly() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<SetDirectories>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  systemSearchOnly = setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!systemSearchOnly) SetDllDirectoryW(L"");
}

// A DLL of the system folder, by its full path; null when it cannot be
// loaded from there (GetLastError says why).
HMODULE LoadSystemDll(const char* name) {
  wchar_t path[MAX_PATH];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 1) return nullptr;
  path[length++] = L'\\';
  // The name comes from our own import table: plain ASCII, no folder.
  while (*name && length < MAX_PATH - 1) path[length++] = static_cast<unsigned char>(*name++);
  if (*name) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  path[length] = L'\0';
  return LoadLibraryExW(path, nullptr,
                        systemSearchOnly ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Every DLL the program delay-loads, from the system folder, its handle
// where the delay-load helper looks for it first. One that cannot be loaded
// is left to the helper: its first call fails then, as a missing DLL's do.
void LoadDelayLoadedDlls() {
  const ImgDelayDescr* const descriptors[] = {
#define VEXL_DELAY_LOADED(name) &name##Descriptor,
#include "delayloaded.h"
#undef VEXL_DELAY_LOADED
  };
  char* const image = reinterpret_cast<char*>(&__ImageBase);
  for (const ImgDelayDescr* descriptor : descriptors) {
    if (!descriptor || !(descriptor->grAttrs & dlattrRva)) continue;
    auto* handle = reinterpret_cast<HMODULE*>(image + descriptor->rvaHmod);
    if (!*handle) *handle = LoadSystemDll(image + descriptor->rvaDLLName);
  }
}

// The delay-load helper's hook: a delay-loaded DLL that the entry did not
// load, from the system folder by its full path, never from anywhere else.
// When it cannot be loaded from there, the helper is not left to search for
// it by name: the call fails as a missing DLL's does (the helper's own
// exception).
FARPROC WINAPI LoadFromSystemFolder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  const HMODULE module = LoadSystemDll(info->szDll);
  if (!module) {
    info->dwLastError = GetLastError();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

extern "C" {

// Read by mingw-w64's __delayLoadHelper2 (libmingwex) before it loads a DLL.
PfnDliHook __pfnDliNotifyHook2 = LoadFromSystemFolder;

// The entries the linker is given (-e): one for console programs, one for
// GUI programs.
int SystemDllsConsoleEntry() {
  SearchSystemFolderOnly();
  LoadDelayLoadedDlls();
  return mainCRTStartup();
}

int SystemDllsWindowsEntry() {
  SearchSystemFolderOnly();
  LoadDelayLoadedDlls();
  return WinMainCRTStartup();
}

}  // extern "C"
