// Drives a running Setup.exe from outside, as a user's input would: starts
// it, finds its window and controls, reads texts and states with Win32
// messages, selects, types, hovers and clicks. Also makes stamped copies of
// this build's Setup.exe.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "peslot.h"
#include "petag.h"
#include "testutil.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::test {

using namespace vexl::setup::layout;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A POSIX path of the machine as Wine's drive Z: sees it.
inline std::string WinePath(const std::string& posix) {
  std::string p = "Z:" + posix;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The Setup.exe of this build, as a Windows path.
inline std::string SetupExe() {
  const std::string p = VEXL_SETUP_EXE;
  return p.starts_with("/") ? WinePath(p) : p;
}

// Waits for a condition that another process brings about; the bound only
// stops a hung run.
template <class F>
bool Eventually(F condition, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// A control's whole text, however long (the memo's lines included).
inline std::string Text(HWND h) {
  const int length = int(SendMessageW(h, WM_GETTEXTLENGTH, 0, 0));
  std::wstring text(std::size_t(length > 0 ? length : 0) + 1, L'\0');
  const int got = int(SendMessageW(h, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data())));
  text.resize(std::size_t(got > 0 ? got : 0));
  return Narrow(text);
}
inline bool Shows(HWND h) { return (GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE) != 0; }

// The lines of a text whose lines end with CR LF.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find("\r\n", from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  return lines;
}

// The memo's lines, read from the window.
inline std::vector<std::string> MemoLines(HWND memo) { return SplitLines(Text(memo)); }

// The lines of a run's log (Setup.log, Uninstall.log), each checked for its
// time stamp and given without it.
inline std::vector<std::string> StampedLines(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$)");
  for (const std::string& line : SplitLines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
    lines.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return lines;
}

// The lines of the install folder's Setup.log.
inline std::vector<std::string> LogLines(const std::string& folder) {
  return StampedLines(ReadFile(folder + "Setup.log"));
}

// The lines of the last run in a log: from the last line that names the
// product, followed by the install folder's line.
inline std::vector<std::string> LastRun(const std::vector<std::string>& lines, const std::string& caption) {
  for (std::size_t i = lines.size(); i > 1; --i)
    if (lines[i - 2].starts_with(caption + ": ") && lines[i - 1].starts_with("Inistall Path: "))
      return {lines.begin() + std::ptrdiff_t(i - 2), lines.end()};
  return {};
}
inline bool Enabled(HWND h) { return IsWindowEnabled(h) != FALSE; }

// A copy of this build's Setup.exe at path, with address stamped into its
// slot unless it is empty. Empty (and a test failure) when the copy or the
// stamp fails.
inline std::string CopySetupTo(const std::string& copy, const std::string& address = {}) {
  if (!CopyFileW(Wide(SetupExe()).c_str(), Wide(copy).c_str(), FALSE)) {
    ADD_FAILURE() << "cannot copy " << SetupExe() << " to " << copy << ": " << GetLastError();
    return {};
  }
  std::string error;
  if (!address.empty() && !vexl::peslot::StampFile(copy, address, error)) {
    ADD_FAILURE() << "cannot stamp " << copy << ": " << error;
    return {};
  }
  return copy;
}
// The same named name in a temporary folder.
inline std::string CopyOfSetup(const TempDir& dir, const std::string& name = "Setup.exe",
                               const std::string& address = {}) {
  return CopySetupTo(dir.Path(name), address);
}

// A whole command line, started as Windows starts an uninstall entry's
// "UninstallString": as it stands, quotes and all.
struct TCommandLine {
  std::string Text;
};

// One running Setup.exe and its window.
class TSetupProcess {
 public:
  TSetupProcess(const std::string& exe, const std::string& tail)
      : TSetupProcess(TCommandLine{"\"" + exe + "\"" + (tail.empty() ? "" : " " + tail)}) {}
  explicit TSetupProcess(const TCommandLine& line) {
    std::wstring cmd = Wide(line.Text);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION info{};
    FStarted = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &info);
    if (!FStarted) return;
    FProcess.reset(info.hProcess);
    FThread.reset(info.hThread);
    FPid = info.dwProcessId;
  }
  ~TSetupProcess() {
    if (!FStarted) return;
    if (WaitForSingleObject(Process(), 0) == WAIT_TIMEOUT) {
      if (FWindow) PostMessageW(FWindow, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(Process(), 30000) != WAIT_OBJECT_0) TerminateProcess(Process(), 1);
    }
  }
  TSetupProcess(const TSetupProcess&) = delete;
  TSetupProcess& operator=(const TSetupProcess&) = delete;

  bool Started() const { return FStarted; }
  DWORD Pid() const { return FPid; }
  HANDLE Process() const { return FProcess.get(); }

  // The process's main window once it is shown.
  HWND Window() {
    if (FWindow) return FWindow;
    Eventually([&] {
      FWindow = FindOwnWindow();
      return FWindow && IsWindowVisible(FWindow);
    });
    return FWindow;
  }
  struct TSearch {
    DWORD Pid;
    const wchar_t* Class;
    HWND Found;
  };
  static BOOL CALLBACK Match(HWND h, LPARAM p) {
    auto* s = reinterpret_cast<TSearch*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(h, cls, 64);
    if (pid == s->Pid && std::wstring(cls) == s->Class) {
      s->Found = h;
      return FALSE;
    }
    return TRUE;
  }
  HWND FindOwnWindow(const wchar_t* cls = kWindowClass) const {
    TSearch s{FPid, cls, nullptr};
    EnumWindows(&TSetupProcess::Match, reinterpret_cast<LPARAM>(&s));
    return s.Found;
  }
  // A shown message box or dialog of the process, once there is one.
  HWND WaitForDialog() {
    HWND box = nullptr;
    Eventually([&] {
      box = FindOwnWindow(L"#32770");
      return box && IsWindowVisible(box);
    });
    return box && IsWindowVisible(box) ? box : nullptr;
  }

  HWND Control(int id) {
    HWND w = Window();
    if (id == idProduct) return GetDlgItem(GetDlgItem(w, idPanelProduct), idProduct);
    return GetDlgItem(w, id);
  }

  // Captions of the product list, read from the process's own memory.
  std::vector<std::string> Products() {
    std::vector<std::string> out;
    HWND combo = Control(idProduct);
    const int count = int(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    const std::size_t textBytes = 512 * sizeof(wchar_t);
    void* remote = VirtualAllocEx(Process(), nullptr, sizeof(COMBOBOXEXITEMW) + textBytes, MEM_COMMIT | MEM_RESERVE,
                                  PAGE_READWRITE);
    if (!remote) return {"<no remote memory>"};
    auto* remoteText = static_cast<char*>(remote) + sizeof(COMBOBOXEXITEMW);
    for (int i = 0; i < count; ++i) {
      COMBOBOXEXITEMW item{};
      item.mask = CBEIF_TEXT;
      item.iItem = i;
      item.pszText = reinterpret_cast<wchar_t*>(remoteText);
      item.cchTextMax = 512;
      WriteProcessMemory(Process(), remote, &item, sizeof item, nullptr);
      SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote));
      wchar_t text[512] = {};
      ReadProcessMemory(Process(), remoteText, text, textBytes, nullptr);
      text[511] = 0;
      out.push_back(Narrow(text));
    }
    VirtualFreeEx(Process(), remote, 0, MEM_RELEASE);
    return out;
  }
  int Selected() { return int(SendMessageW(Control(idProduct), CB_GETCURSEL, 0, 0)); }

  // Selects an entry as the user's choice does: the list changes, the panel
  // hears of it and hands it to the window.
  void Select(int index) {
    HWND combo = Control(idProduct);
    SendMessageW(combo, CB_SETCURSEL, index, 0);
    SendMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(idProduct, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }
  // Types a text into an edit and leaves it.
  void Type(int id, const std::string& text) {
    HWND edit = Control(id);
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
    SendMessageW(Window(), WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), reinterpret_cast<LPARAM>(edit));
  }
  // Puts the pointer over the middle of a control and hands the control the
  // move that the pointer makes there. The position is confirmed before the
  // message goes, so the control's leave tracking sees the pointer where the
  // message says it is; the message is sent, so its effect is there when
  // this returns. False when the pointer did not arrive.
  bool Hover(int id) {
    HWND control = Control(id);
    RECT rc;
    GetWindowRect(control, &rc);
    const POINT at{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    SetCursorPos(at.x, at.y);
    const bool arrived = Eventually(
        [&] {
          POINT now{};
          return GetCursorPos(&now) && now.x == at.x && now.y == at.y;
        },
        20);
    if (!arrived) return false;
    POINT client = at;
    ScreenToClient(control, &client);
    SendMessageW(control, WM_MOUSEMOVE, 0, MAKELPARAM(client.x, client.y));
    return true;
  }
  // Closes the window with its Cancel button; true when the program ended.
  bool Cancel() {
    HWND button = Control(idBtnCancel);
    PostMessageW(Window(), WM_COMMAND, MAKEWPARAM(idBtnCancel, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return WaitForSingleObject(Process(), 30000) == WAIT_OBJECT_0;
  }
  // Presses Uninstall and waits for the run's end (Cancel becomes Exit);
  // the memo's lines, empty (and a test failure) when it did not end.
  std::vector<std::string> Uninstall(int seconds = 120) {
    PostMessageW(Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Control(idBtnUninstall)));
    if (!Eventually([&] { return Text(Control(idBtnCancel)) == "Exit"; }, seconds)) {
      ADD_FAILURE() << "the uninstall did not finish";
      return {};
    }
    return MemoLines(Control(idInstallMsg));
  }
  DWORD ExitCode() const {
    DWORD code = 999;
    GetExitCodeProcess(Process(), &code);
    return code;
  }

 private:
  win::Handle FProcess, FThread;
  DWORD FPid = 0;
  bool FStarted = false;
  HWND FWindow = nullptr;
};

// A product's uninstaller run as the user runs it: its window, Uninstall
// pressed, the finished window closed. Then the run's last line is
// "Uninstall Completed!" and the install folder goes (the uninstaller's
// removal script ends after it).
inline void UninstallCompletely(const std::string& uninstaller, const std::string& folder) {
  std::vector<std::string> memo;
  {
    TSetupProcess uninstall(uninstaller, "");
    ASSERT_TRUE(uninstall.Window()) << "the uninstaller showed no window";
    memo = uninstall.Uninstall();
    EXPECT_TRUE(uninstall.Cancel());
  }
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Uninstall Completed!") << ::testing::PrintToString(memo);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(FsPath(folder)); }, 90))
      << ::testing::PrintToString(FolderSnapshot(folder));
}

// An unattended update of the product installed in folder (its Setup.log
// there) by the installer copy given, run SILENT to its end: the lines the
// run added to the log. An update that ran (accepted) removes its copy;
// one that found no catalogue it takes leaves it, and the copy goes here.
inline std::string SilentUpdateBy(const std::string& copy, const std::string& folder, bool accepted) {
  namespace fs = std::filesystem;
  const std::string log = folder + "Setup.log";
  const std::size_t before = fs::exists(FsPath(log)) ? ReadFile(log).size() : 0;
  EXPECT_FALSE(copy.empty());
  {
    TSetupProcess setup(copy, "SILENT");
    EXPECT_TRUE(setup.Started());
    EXPECT_TRUE(Eventually([&] { return WaitForSingleObject(setup.Process(), 0) == WAIT_OBJECT_0; }, 240))
        << "SILENT did not end";
  }
  if (accepted) {
    EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(copy)); })) << "the copy did not remove itself";
  } else {
    EXPECT_TRUE(fs::exists(FsPath(copy)));
    fs::remove(FsPath(copy));
  }
  const std::string text = fs::exists(FsPath(log)) ? ReadFile(log) : std::string();
  return text.substr(std::min(before, text.size()));
}

// Makes this process see other processes' windows in the screen's pixels,
// whatever DPI they are laid out for. False where the system cannot.
inline bool SeeScreenPixels() {
  using ContextFn = BOOL(WINAPI*)(HANDLE);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (auto set = reinterpret_cast<ContextFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"))))
    if (set(reinterpret_cast<HANDLE>(-4) /* per monitor, version 2 */) || GetLastError() == ERROR_ACCESS_DENIED)
      return true;
  return SetProcessDPIAware() != FALSE;
}

// The system's DPI as a DPI-aware process sees it.
inline int SystemDpi() {
  const win::WindowDC screen(nullptr);
  return GetDeviceCaps(screen.get(), LOGPIXELSX);
}

// A control's bounds in its parent's client coordinates.
inline RECT ClientBounds(HWND control) {
  RECT rc;
  GetWindowRect(control, &rc);
  MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

inline std::string Describe(const RECT& rc) {
  return "(" + std::to_string(rc.left) + "," + std::to_string(rc.top) + ")-(" + std::to_string(rc.right) + "," +
         std::to_string(rc.bottom) + ")";
}

// The pairs of shown controls of the installer window that overlap, as
// "id a id b" texts. A bevel lies behind its own button by design.
inline std::vector<std::string> Overlaps(HWND window) {
  const std::pair<int, int> pairs[] = {{idBtnFindPath, idBevelFindPath},
                                       {idBtnFindShort, idBevelFindShort},
                                       {idBtnUninstall, idBevelUninstall},
                                       {idBtnInstall, idBevelInstall},
                                       {idBtnCancel, idBevelCancel}};
  std::vector<HWND> shown;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (IsWindowVisible(c)) shown.push_back(c);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < shown.size(); ++i)
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const int a = GetDlgCtrlID(shown[i]), b = GetDlgCtrlID(shown[j]);
      bool paired = false;
      for (const auto& [button, bevel] : pairs)
        paired = paired || (a == button && b == bevel) || (a == bevel && b == button);
      RECT ra, rb, both;
      GetWindowRect(shown[i], &ra);
      GetWindowRect(shown[j], &rb);
      if (!paired && IntersectRect(&both, &ra, &rb))
        out.push_back(std::to_string(a) + " " + Describe(ra) + " and " + std::to_string(b) + " " + Describe(rb));
    }
  return out;
}

// Writes what the screen shows of a window's client area as a 24-bit BMP
// file; false when it cannot.
inline bool SaveScreenshot(HWND window, const std::string& path) {
  RECT rc;
  GetClientRect(window, &rc);
  MapWindowPoints(window, HWND_DESKTOP, reinterpret_cast<POINT*>(&rc), 2);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  const win::WindowDC screen(nullptr);
  const win::MemoryDC mem(CreateCompatibleDC(screen.get()));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  const win::GdiObject<HBITMAP> bitmap(CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || !bits) return false;
  bool copied;
  {
    const win::SelectedObject selected(mem.get(), bitmap.get());
    copied = BitBlt(mem.get(), 0, 0, w, h, screen.get(), rc.left, rc.top, SRCCOPY) != FALSE;
    GdiFlush();
  }
  const std::size_t stride = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
  std::string file;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = DWORD(fh.bfOffBits + stride * h);
  file.append(reinterpret_cast<const char*>(&fh), sizeof fh);
  file.append(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  file.append(static_cast<const char*>(bits), stride * h);
  if (!copied) return false;
  WriteFile(path, file);
  return true;
}

// The texts of a dialog's child windows, joined with "|".
inline std::string DialogTexts(HWND box) {
  std::string shown;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) shown += Text(c) + "|";
  return shown;
}

}  // namespace vexl::test
