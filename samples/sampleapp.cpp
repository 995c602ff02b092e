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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::wstring title = L"Sample Product";
  std::wstring run;
  std::vector<std::wstring> held;
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  held.push_back(self);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring value;
    if (Option(argv[i], L"/title:", &value)) title = value;
    else if (Option(argv[i], L"/hold:", &value)) held.push_back(value);
    else if (Option(argv[i], L"/exitcode:", &value)) gExitCode = _wtoi(value.c_str());
    else if (Option(argv[i], L"/ignoreclose", nullptr)) gIgnoreClose = true;
    else if (Option(argv[i], L"/hangonclose", nullptr)) gHangOnClose = true;
    else if (Option(argv[i], L"/run:", &value)) run = value;
  }
  if (argv) LocalFree(argv);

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
  for (HANDLE h : handles) CloseHandle(h);
  return code;
}
