// A small window program of the sample product. While it runs it holds
// its own executable and the files named with /hold: open without sharing
// deletion or writing, so that an installer cannot rename or replace them
// until the program has ended.
//
//   SampleApp.exe [/title:TEXT] [/hold:PATH]... [/ignoreclose] [/exitcode:N]
//
//   /title:TEXT   the window's title (default "Sample Product")
//   /hold:PATH    a further file to hold open
//   /ignoreclose  WM_CLOSE is ignored: only termination ends the program
//   /hangonclose  WM_CLOSE hangs the window for good (a hung program)
//   /exitcode:N   the exit code when the window is closed (default 0)
//   /run:LINE     starts the command line LINE once the window is shown (as
//                 a product starts its own updater)
//   /respawn:FLAG while the file FLAG exists the program comes back under a
//                 new process id whenever it ends, as a program kept alive
//                 by a watchdog: two copies run, each watching the other
//                 (/partner:ID), and the one left starts a new partner
//   /startlog:PATH appends the process id to PATH when the program starts
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

bool gIgnoreClose = false;
bool gHangOnClose = false;
int gExitCode = 0;

bool Option(const wchar_t* arg, const wchar_t* name, std::wstring* value) {
  const std::size_t n = std::wcslen(name);
  if (_wcsnicmp(arg, name, n) != 0) return false;
  if (value) *value = arg + n;
  return value ? true : arg[n] == 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      if (gIgnoreClose) return 0;
      if (gHangOnClose) Sleep(INFINITE);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(gExitCode);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      RECT r;
      GetClientRect(window, &r);
      DrawTextW(dc, L"The sample product is running.", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(window, &ps);
      return 0;
    }
  }
  return DefWindowProcW(window, message, w, l);
}

HANDLE Hold(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

void AppendLine(const std::wstring& path, const std::string& line) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(file);
}

// Starts a copy of this program with the same options that watches us; its
// process, or null.
HANDLE StartPartner(const wchar_t* self, const std::vector<std::wstring>& options) {
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  for (const std::wstring& option : options) line += L" \"" + option + L"\"";
  line += L" /partner:" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Held while a partner that has ended is being replaced, so that the
// program does not end in between and leave none.
CRITICAL_SECTION gRespawning;

struct Respawn {
  std::wstring Flag;
  const wchar_t* Self = nullptr;
  std::vector<std::wstring> Options;
  HANDLE Partner = nullptr;
};

// Watches the partner and, while the flag exists, starts a new one each
// time the one watched has ended.
DWORD WINAPI KeepPartner(void* param) {
  Respawn& r = *static_cast<Respawn*>(param);
  for (;;) {
    if (r.Partner) {
      WaitForSingleObject(r.Partner, INFINITE);
      CloseHandle(r.Partner);
    }
    EnterCriticalSection(&gRespawning);
    r.Partner = GetFileAttributesW(r.Flag.c_str()) == INVALID_FILE_ATTRIBUTES ? nullptr : StartPartner(r.Self, r.Options);
    LeaveCriticalSection(&gRespawning);
    if (!r.Partner) return 0;
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::wstring title = L"Sample Product";
  std::wstring run;
  std::vector<std::wstring> held;
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  held.push_back(self);
  std::wstring respawnFlag;
  std::vector<std::wstring> options;  // all but /partner:, for a partner
  HANDLE partner = nullptr;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring value;
    if (Option(argv[i], L"/partner:", &value)) {
      partner = OpenProcess(SYNCHRONIZE, FALSE, DWORD(_wtoi(value.c_str())));
      continue;
    }
    options.push_back(argv[i]);
    if (Option(argv[i], L"/respawn:", &value)) respawnFlag = value;
    else if (Option(argv[i], L"/startlog:", &value))
      AppendLine(value, std::to_string(GetCurrentProcessId()) + "\r\n");
    else if (Option(argv[i], L"/title:", &value)) title = value;
    else if (Option(argv[i], L"/hold:", &value)) held.push_back(value);
    else if (Option(argv[i], L"/exitcode:", &value)) gExitCode = _wtoi(value.c_str());
    else if (Option(argv[i], L"/ignoreclose", nullptr)) gIgnoreClose = true;
    else if (Option(argv[i], L"/hangonclose", nullptr)) gHangOnClose = true;
    else if (Option(argv[i], L"/run:", &value)) run = value;
  }
  if (argv) LocalFree(argv);
  InitializeCriticalSection(&gRespawning);
  Respawn respawn{respawnFlag, self, options, partner};
  if (!respawnFlag.empty() && GetFileAttributesW(respawnFlag.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A partner that had already ended when we opened it is started anew.
    if (!respawn.Partner) respawn.Partner = StartPartner(self, options);
    if (HANDLE watcher = CreateThread(nullptr, 0, KeepPartner, &respawn, 0, nullptr)) CloseHandle(watcher);
  }

  std::vector<HANDLE> handles;
  for (const std::wstring& path : held)
    if (HANDLE h = Hold(path); h != INVALID_HANDLE_VALUE) handles.push_back(h);

  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"VexlSampleApp";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 360, 160, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  ShowWindow(window, show);
  UpdateWindow(window);
  if (!run.empty()) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, run.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  MSG msg;
  int code = gExitCode;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (msg.message == WM_QUIT) code = int(msg.wParam);
  EnterCriticalSection(&gRespawning);  // not while a partner is being replaced
  for (HANDLE h : handles) CloseHandle(h);
  return code;
}
