// Processes on Windows: the Restart Manager's list of a file's holders,
// snapshots of processes and their modules, image paths, closing a window
// with a time-limited send, terminating.
#include <windows.h>
#include <restartmanager.h>
#include <tlhelp32.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "processes.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::engine {
namespace {

using win::Handle;

// Calls visit for each module of a process until it answers true; false
// when the modules cannot be listed (from a 32-bit process, those of a
// 64-bit one never can).
template <class Visit>
bool ForEachModule(std::uint32_t id, Visit visit) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, id));
  if (!snap) return false;
  MODULEENTRY32W m{};
  m.dwSize = sizeof m;
  for (BOOL ok = Module32FirstW(snap.get(), &m); ok; ok = Module32NextW(snap.get(), &m))
    if (visit(m)) break;
  return true;
}

template <class Visit>
void ForEachProcess(Visit visit) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return;
  PROCESSENTRY32W p{};
  p.dwSize = sizeof p;
  for (BOOL ok = Process32FirstW(snap.get(), &p); ok; ok = Process32NextW(snap.get(), &p))
    if (visit(p)) break;
}

// The full path of a process's image, which a 32-bit process can read of a
// 64-bit one; empty when the process cannot be opened or queried.
std::string ImagePath(std::uint32_t id) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process) return {};
  std::vector<wchar_t> buf(32768);
  DWORD size = DWORD(buf.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return {};
  return Narrow(std::wstring_view(buf.data(), size));
}

// The Restart Manager, loaded from the system folder only: the installer
// runs elevated from wherever it was downloaded, and a library of that name
// beside it must never be the one loaded (which a link-time import of this
// library, not one of the system's known libraries, would allow).
struct RestartManager {
  decltype(&RmStartSession) Start = nullptr;
  decltype(&RmEndSession) End = nullptr;
  decltype(&RmRegisterResources) Register = nullptr;
  decltype(&RmGetList) List = nullptr;

  static const RestartManager& Get() {
    static const RestartManager manager = [] {
      RestartManager m;
      const HMODULE library = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!library) return m;
      const auto find = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
      };
      find(m.Start, "RmStartSession");
      find(m.End, "RmEndSession");
      find(m.Register, "RmRegisterResources");
      find(m.List, "RmGetList");
      return m;
    }();
    return manager;
  }
  bool Present() const { return Start && End && Register && List; }
};

// The processes that the Restart Manager lists as users of path; empty when
// it lists none or cannot be asked.
std::vector<std::uint32_t> RestartManagerHolders(const std::string& path) {
  const RestartManager& rm = RestartManager::Get();
  if (!rm.Present()) return {};
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.Start(&session, 0, key) != ERROR_SUCCESS) return {};
  struct EndSession {
    const RestartManager& Rm;
    DWORD Session;
    ~EndSession() { Rm.End(Session); }
  } end{rm, session};
  const std::wstring file = Wide(path);
  LPCWSTR files[] = {file.c_str()};
  if (rm.Register(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return {};
  std::vector<RM_PROCESS_INFO> info;
  // The list may grow between the two calls: ask again with the new size.
  for (int tries = 0; tries < 4; ++tries) {
    UINT needed = 0, count = UINT(info.size());
    DWORD reasons = 0;
    const DWORD r = rm.List(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
    if (r == ERROR_SUCCESS) {
      std::vector<std::uint32_t> ids;
      for (UINT i = 0; i < count && i < info.size(); ++i) ids.push_back(info[i].Process.dwProcessId);
      return ids;
    }
    if (r != ERROR_MORE_DATA) return {};
    info.resize(needed);
  }
  return {};
}

BOOL CALLBACK EnumProc(HWND window, LPARAM request) {
  return CloseWindowProc(reinterpret_cast<std::uintptr_t>(window), request) ? TRUE : FALSE;
}

std::string WindowsFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::string() : Narrow(std::wstring_view(buf, n));
}

bool Holds(std::uint32_t id, const std::string& path) {
  const std::vector<std::uint32_t> holders = FindHolders(path);
  return std::find(holders.begin(), holders.end(), id) != holders.end();
}

// Waits until the process has ended or no longer holds path, up to ms.
void WaitForRelease(std::uint32_t id, const std::string& path, unsigned ms) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    if (process && WaitForSingleObject(process.get(), 64) == WAIT_OBJECT_0) return;
    if (!process) Sleep(64);
    if (!Holds(id, path)) return;
    if (GetTickCount64() >= deadline) return;
  }
}

}  // namespace

std::vector<std::uint32_t> FindHolders(const std::string& path) {
  std::vector<std::uint32_t> found = RestartManagerHolders(path);
  if (found.empty()) {
    ForEachProcess([&](const PROCESSENTRY32W& p) {
      if (p.th32ProcessID == 0) return false;
      bool holds = false;
      const bool listed = ForEachModule(p.th32ProcessID, [&](const MODULEENTRY32W& m) {
        holds = SameText(Narrow(m.szExePath), path);
        return holds;
      });
      if (!listed) holds = SameText(ImagePath(p.th32ProcessID), path);
      if (holds) found.push_back(p.th32ProcessID);
      return false;
    });
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::uint32_t FindProcessByModule(const std::string& path, std::uint32_t id) {
  if (!path.empty()) {
    for (const std::uint32_t holder : FindHolders(path))
      if (holder != id && holder != 0) return holder;
    return 0;
  }
  std::uint32_t found = 0;
  ForEachProcess([&](const PROCESSENTRY32W& p) {
    if (p.th32ProcessID != id) return false;
    found = p.th32ParentProcessID;
    return true;
  });
  return found;
}

std::string ProcessExePath(std::uint32_t id) {
  std::string name;
  bool running = false;
  ForEachProcess([&](const PROCESSENTRY32W& p) {
    if (p.th32ProcessID != id) return false;
    running = true;
    name = Narrow(p.szExeFile);
    return true;
  });
  if (!running) return {};
  // The snapshot's name may carry a folder on some systems: keep its last part.
  if (const std::size_t slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string full;
  ForEachModule(id, [&](const MODULEENTRY32W& m) {
    if (!SameText(Narrow(m.szModule), name)) {
      const std::string p = Narrow(m.szExePath);
      const std::size_t slash = p.find_last_of('\\');
      if (!SameText(slash == std::string::npos ? p : p.substr(slash + 1), name)) return false;
    }
    full = Narrow(m.szExePath);
    return true;
  });
  if (full.empty()) full = ImagePath(id);
  return full.empty() ? name : full;
}

bool CloseWindowProc(std::uintptr_t window, std::intptr_t request) {
  auto* r = reinterpret_cast<TCloseWindowRequest*>(request);
  const HWND h = reinterpret_cast<HWND>(window);
  DWORD owner = 0;
  if (GetWindowThreadProcessId(h, &owner) == 0 || owner != r->ProcessId) return true;
  DWORD_PTR answer = 0;
  r->Sent = true;
  // A hung window must not hang the installer: the send gives up after the
  // time limit, and the caller goes on to terminate the process.
  r->Answered = SendMessageTimeoutW(h, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, r->TimeoutMs, &answer) != 0;
  return false;
}

std::string CloseProgramOf(const std::string& file) {
  const std::string path = HolderProgramOf(file, WindowsFolder());
  // Our own process is skipped in every search below: the installer never
  // closes or ends itself, even when the file is its own executable.
  const std::uint32_t self = GetCurrentProcessId();
  const std::uint32_t parent = FindProcessByModule({}, self);
  std::uint32_t current = FindProcessByModule(path, self);
  int attempts = 0;
  std::string result;
  // A holder that comes back under a new process id each time is a new
  // holder on every pass: only the total bound ends that loop.
  for (int passes = 0; current != 0 && attempts < kClosePassesInARow && passes < kCloseTotalPasses; ++passes) {
    if (current == parent) result = ProcessExePath(current);
    TCloseWindowRequest request;
    request.ProcessId = current;
    EnumWindows(EnumProc, reinterpret_cast<LPARAM>(&request));
    // A program that got WM_CLOSE is given time to save and end.
    if (request.Sent) WaitForRelease(current, path, request.Answered ? kCloseGraceMs : 0);
    std::uint32_t next = FindProcessByModule(path, self);
    if (next == current) {
      ++attempts;
      Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, current));
      if (process && TerminateProcess(process.get(), 0))
        WaitForSingleObject(process.get(), kCloseGraceMs);  // its modules are gone once it has ended
      next = FindProcessByModule(path, self);
    } else {
      attempts = 0;
    }
    current = next;
  }
  return result;
}

}  // namespace vexl::engine
