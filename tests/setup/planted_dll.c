/* A DLL that someone planted beside a program: copied under the name of a
   system DLL into the program's folder. Once loaded, its DllMain writes a
   marker file beside itself (its own path with ".loaded" added) holding the
   path of the program that loaded it. It exports nothing: a program that
   binds to it cannot work, so a load shows however the program ends.

   Built without the C runtime (its only import is kernel32, a known system
   DLL), so nothing of it runs before DllMain and nothing else is loaded for
   it. */
#include <windows.h>

static void WriteMarker(HINSTANCE self) {
  wchar_t marker[MAX_PATH + 16];
  const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  lstrcpyW(marker + length, L".loaded");

  wchar_t program[MAX_PATH];
  const DWORD programLength = GetModuleFileNameW(NULL, program, MAX_PATH);
  char text[3 * MAX_PATH];
  const int bytes = programLength == 0 ? 0
      : WideCharToMultiByte(CP_UTF8, 0, program, (int)programLength, text, (int)sizeof text, NULL, NULL);

  const HANDLE file = CreateFileW(marker, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (bytes > 0) WriteFile(file, text, (DWORD)bytes, &written, NULL);
  CloseHandle(file);
}

BOOL WINAPI PlantedDllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) WriteMarker(self);
  return TRUE;
}
