// The system's steps on Wine's real parts: processes of the sample window
// program that hold files, the sample service under the service manager,
// registry values in both views, shell links read back through IShellLinkW,
// the run-as-administrator flag, and the undo of each registration step.
#include <gtest/gtest.h>

#include <windows.h>
#include <exdisp.h>
#include <restartmanager.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktopshell.h"
#include "desktopuser.h"
#include "journal.h"
#include "plan.h"
#include "processes.h"
#include "registration.h"
#include "services.h"
#include "shortcuts.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/handle.h"
#include "win/registry.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::RightsOf;
using vexl::test::ShellProcess;
using vexl::test::TempDir;
using vexl::test::TRights;

namespace {

std::string WinePath(const std::string& posix) {
  std::string p = "Z:" + posix;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Polls a condition until it holds or 30 s have passed.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Copy(const std::string& from, const std::string& to) {
  ASSERT_TRUE(CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE)) << "cannot copy " << from << " to " << to;
}

// A running copy of the sample window program.
class SampleApp {
 public:
  SampleApp(const std::string& exe, const std::string& args, const std::string& title) : FTitle(title) {
    std::wstring line = L"\"" + Wide(exe) + L"\" /title:\"" + Wide(title) + L"\" " + Wide(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    FProcess.reset(pi.hProcess);
    CloseHandle(pi.hThread);
    FId = pi.dwProcessId;
    FReady = WaitFor([&] { return FindWindowW(L"VexlSampleApp", Wide(title).c_str()) != nullptr || Ended(); }) &&
             !Ended();
  }
  ~SampleApp() {
    if (FProcess && !Ended()) {
      TerminateProcess(FProcess.get(), 99);
      WaitForSingleObject(FProcess.get(), 10000);
    }
  }
  bool Ready() const { return FReady; }
  DWORD Id() const { return FId; }
  bool Ended() const { return FProcess && WaitForSingleObject(FProcess.get(), 0) == WAIT_OBJECT_0; }
  DWORD ExitCode() const {
    DWORD code = 12345;
    GetExitCodeProcess(FProcess.get(), &code);
    return code;
  }

 private:
  std::string FTitle;
  win::Handle FProcess;
  DWORD FId = 0;
  bool FReady = false;
};

std::string IncludeTrailing(const std::string& path) {
  return !path.empty() && path.back() == '\\' ? path : path + "\\";
}

BOOL CALLBACK EnumClose(HWND h, LPARAM r) { return CloseWindowProc(reinterpret_cast<std::uintptr_t>(h), r); }

bool CanRename(const std::string& path) {
  const std::string aside = path + ".aside";
  if (!MoveFileW(Wide(path).c_str(), Wide(aside).c_str())) return false;
  return MoveFileW(Wide(aside).c_str(), Wide(path).c_str());
}

// A folder of the test below Wine's C: drive (the temporary folder).
struct Folder {
  TempDir Tmp;
  std::string Path(const std::string& name = {}) const { return Tmp.Path() + "\\" + name; }
};

}  // namespace

// ---- processes ----

namespace {

// The sample window program as a 32-bit product ships it and as a 64-bit
// one does: a 32-bit installer lists the modules of the first only.
struct Program {
  const char* name;
  const char* built;  // the file the build made (a host path)
  const char* file;   // the name of the copy that runs
};
const Program kPrograms[] = {
    {"32-bit", VEXL_SAMPLE_APP, "SampleApp.exe"},
    {"64-bit", VEXL_SAMPLE_APP64, "SampleApp64.exe"},
};

// Copies a sample program into f under its name; the copy's path.
std::string PlaceProgram(const Folder& f, const Program& p) {
  const std::string exe = f.Path(p.file);
  EXPECT_TRUE(FileExists(WinePath(p.built))) << p.built << " was not built";
  Copy(WinePath(p.built), exe);
  return exe;
}

bool Contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether this system's Restart Manager lists the users of a file: asked
// about this test's own executable, which the system has loaded. Wine's
// lists no one; then only loaded files (modules and images) find holders.
bool RestartManagerListsUsers() {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return false;
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  LPCWSTR files[] = {self};
  UINT needed = 0, count = 0;
  DWORD reasons = 0;
  const DWORD registered = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
  const DWORD listed = registered == ERROR_SUCCESS ? RmGetList(session, &needed, &count, nullptr, &reasons) : registered;
  RmEndSession(session);
  return (listed == ERROR_SUCCESS || listed == ERROR_MORE_DATA) && needed > 0;
}

}  // namespace

TEST(Processes, FindTheHolderAndItsPathAndTheParent) {
  const bool rmLists = RestartManagerListsUsers();
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Folder f;
    const std::string exe = PlaceProgram(f, p), data = f.Path("data.bin");
    test::WriteFile(data, "held");
    SampleApp app(exe, "\"/hold:" + data + "\"", std::string("Vexl find ") + p.name + " " +
                                                       std::to_string(GetCurrentProcessId()));
    ASSERT_TRUE(app.Ready());
    const std::vector<std::uint32_t> holders = FindHolders(exe);
    EXPECT_TRUE(Contains(holders, app.Id())) << "its own executable";
    EXPECT_FALSE(Contains(holders, GetCurrentProcessId()));
    EXPECT_EQ(FindProcessByModule(exe, 0), app.Id());
    EXPECT_EQ(FindProcessByModule(UpperAscii(exe), 0), app.Id()) << "letter case is ignored";
    EXPECT_EQ(FindProcessByModule(exe, app.Id()), 0u) << "the process given is skipped";
    EXPECT_EQ(FindProcessByModule(f.Path("other.exe"), 0), 0u);
    EXPECT_TRUE(FindHolders(f.Path("other.exe")).empty());
    EXPECT_TRUE(SameText(ProcessExePath(app.Id()), exe)) << ProcessExePath(app.Id());
    // A file held open but not loaded: only the Restart Manager sees its
    // holder (on Windows; Wine's lists no one, and the program's own file
    // is what the engine closes it by).
    if (rmLists) {
      EXPECT_TRUE(Contains(FindHolders(data), app.Id())) << "its data file";
    }
    // With an empty path: the parent. We started the program.
    EXPECT_EQ(FindProcessByModule({}, app.Id()), GetCurrentProcessId());
  }
  if (!rmLists) std::printf("note: this system's Restart Manager lists no users of a file\n");
  // The process given is skipped: a second copy of a program is found, never
  // the caller itself.
  const std::string self = ProcessExePath(GetCurrentProcessId());
  EXPECT_TRUE(Contains(FindHolders(self), GetCurrentProcessId()));
  EXPECT_EQ(FindProcessByModule(self, 0), GetCurrentProcessId());
  EXPECT_EQ(FindProcessByModule(self, GetCurrentProcessId()), 0u);
  EXPECT_EQ(ProcessExePath(0x7FFFFFF0u), "");
}

TEST(Processes, CloseProgramOfClosesPolitelyOrTerminates) {
  struct Case {
    const char* name;
    const char* args;
    DWORD exitCode;  // 7: closed through its window; 0: terminated
  } cases[] = {
      {"answers WM_CLOSE", "/exitcode:7", 7},
      {"ignores WM_CLOSE", "/ignoreclose /exitcode:7", 0},
      {"hangs on WM_CLOSE", "/hangonclose /exitcode:7", 0},  // the send gives up; no hang here
  };
  for (const Program& p : kPrograms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      Folder f;
      const std::string exe = PlaceProgram(f, p), data = f.Path("data.bin");
      test::WriteFile(data, "held");
      SampleApp app(exe, std::string(c.args) + " \"/hold:" + data + "\"",
                    std::string("Vexl close ") + p.name + " " + c.name);
      ASSERT_TRUE(app.Ready());
      ASSERT_FALSE(CanRename(data)) << "the program holds its data file";
      // The holder of the data file is found by its program, which the engine
      // closes before it replaces the program's files.
      EXPECT_EQ(CloseProgramOf(exe), "") << "not the installer's parent";
      ASSERT_TRUE(WaitFor([&] { return app.Ended(); })) << "the program still runs";
      EXPECT_EQ(app.ExitCode(), c.exitCode);
      EXPECT_TRUE(CanRename(data));
      EXPECT_TRUE(CanRename(exe));
      EXPECT_EQ(FindProcessByModule(exe, 0), 0u);
    }
  }
  // Nobody holds it: nothing to do.
  EXPECT_EQ(CloseProgramOf("C:\\no\\such\\program.exe"), "");
}

// The installer started by the program whose file it replaces: closing that
// program names it, so that it can be started again after the run. This
// test runs twice: as the test, and as the child that the program starts.
TEST(Processes, CloseProgramOfNamesTheParentProgram) {
  if (const char* target = std::getenv("VEXL_CLOSE_TARGET")) {
    const std::string result = CloseProgramOf(target);
    test::WriteFile(std::getenv("VEXL_CLOSE_RESULT"), "[" + result + "]");
    return;
  }
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Folder f;
    const std::string exe = PlaceProgram(f, p), result = f.Path("result.txt");
    SetEnvironmentVariableW(L"VEXL_CLOSE_TARGET", Wide(exe).c_str());
    SetEnvironmentVariableW(L"VEXL_CLOSE_RESULT", Wide(result).c_str());
    const std::string child = "\"" + ProcessExePath(GetCurrentProcessId()) +
                              "\" --gtest_filter=Processes.CloseProgramOfNamesTheParentProgram";
    SampleApp app(exe, "\"/run:" + child + "\" /exitcode:7",
                  std::string("Vexl parent ") + p.name + " " + std::to_string(GetCurrentProcessId()));
    SetEnvironmentVariableW(L"VEXL_CLOSE_TARGET", nullptr);
    SetEnvironmentVariableW(L"VEXL_CLOSE_RESULT", nullptr);
    ASSERT_TRUE(app.Ready());
    ASSERT_TRUE(WaitFor([&] { return FileExists(result) && !test::ReadFile(result).empty(); }))
        << "the child that the program started wrote no result";
    const std::string named = test::ReadFile(result);
    EXPECT_TRUE(SameText(named, "[" + exe + "]")) << named;
    ASSERT_TRUE(WaitFor([&] { return app.Ended(); })) << "the program still runs";
    EXPECT_EQ(app.ExitCode(), 7u);
  }
}

namespace {

// The processes that run exe, ours left out.
std::vector<std::uint32_t> OthersRunning(const std::string& exe) {
  std::vector<std::uint32_t> ids = FindHolders(exe);
  ids.erase(std::remove(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
  return ids;
}

// The lines of a text file.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : FileExists(path) ? test::ReadFile(path) : std::string()) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  return lines;
}

}  // namespace

// A program that comes back under a new process id each time it ends (two
// copies watch each other) is a new holder on every pass, so the passes in
// a row never add up: the total bound ends the loop. The program keeps the
// file, and the caller finds it held.
TEST(Processes, CloseProgramOfGivesUpOnAProgramThatKeepsComingBack) {
  Folder f;
  const std::string exe = PlaceProgram(f, kPrograms[0]), flag = f.Path("respawn.flag"), log = f.Path("started.log");
  test::WriteFile(flag, "on");
  struct StopRespawning {
    std::string Flag, Exe;
    ~StopRespawning() {
      DeleteFileW(Wide(Flag).c_str());
      // Once the flag is gone no copy starts another: end those left.
      WaitFor([&] {
        for (const std::uint32_t id : OthersRunning(Exe)) {
          const win::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
          if (p && TerminateProcess(p.get(), 0)) WaitForSingleObject(p.get(), 10000);
        }
        return OthersRunning(Exe).empty();
      });
    }
  } stop{flag, exe};
  std::wstring line = L"\"" + Wide(exe) + L"\" \"/title:Vexl respawn " + std::to_wstring(GetCurrentProcessId()) +
                      L"\" \"/respawn:" + Wide(flag) + L"\" \"/startlog:" + Wide(log) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "cannot start " << exe << ": error " << GetLastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Both shown: a copy closed before its window is up is terminated, and
  // with both young the pair could end together before either starts a new
  // partner.
  const std::wstring title = L"Vexl respawn " + std::to_wstring(GetCurrentProcessId());
  const auto windows = [&] {
    int n = 0;
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"VexlSampleApp", title.c_str())) != nullptr;) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return OthersRunning(exe).size() == 2 && windows() == 2; }))
      << "the program and its partner are not both shown: " << OthersRunning(exe).size() << " copies, "
      << windows() << " windows";

  // Each pass closes one copy and its partner starts the next: some 2 s
  // a pass here. A loop without a total bound would never return while
  // the flag is there, so the wait has a bound of its own; past it the
  // flag goes, the copies stop coming back and the loop can end.
  std::promise<std::string> promise;
  std::future<std::string> result = promise.get_future();
  std::thread closer([&] { promise.set_value(CloseProgramOf(exe)); });
  const bool returned = result.wait_for(std::chrono::seconds(180)) == std::future_status::ready;
  const std::size_t startedBeforeReturn = Lines(log).size();
  if (!returned) DeleteFileW(Wide(flag).c_str());
  closer.join();
  ASSERT_TRUE(returned) << "CloseProgramOf did not return within 180 s; the program had started "
                        << startedBeforeReturn << " times";
  EXPECT_EQ(result.get(), "") << "not the installer's parent";
  // Two copies at first, then one more for each copy closed: one pass each.
  const std::size_t started = Lines(log).size();
  EXPECT_GE(started, std::size_t(kCloseTotalPasses)) << "it gave up before the total bound";
  EXPECT_LE(started, std::size_t(kCloseTotalPasses) + 2) << "more passes than the total bound";
  EXPECT_FALSE(OthersRunning(exe).empty()) << "the program came back: the file is still held";
}

namespace {

// What the child of the test below saw: the WM_CLOSE messages its window got.
int gSelfCloseMessages = 0;

LRESULT CALLBACK SelfWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    ++gSelfCloseMessages;
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

// The installer asked to free its own file (a package's wildcard matched
// Setup.exe): it neither closes nor ends itself, and the file stays held.
// The test runs a copy of this program as the installer, which has a window
// and holds its own file, so that only it holds the copy; the copy writes
// what it saw once CloseProgramOf has returned.
TEST(Processes, CloseProgramOfNeverEndsItsOwnProcess) {
  if (const char* out = std::getenv("VEXL_SELF_CLOSE_RESULT")) {
    const std::string self = ProcessExePath(GetCurrentProcessId());
    const win::Handle held(CreateFileW(Wide(self).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    WNDCLASSW wc{};
    wc.lpfnWndProc = SelfWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VexlSelfCloseTest";
    RegisterClassW(&wc);
    const HWND window = CreateWindowExW(0, wc.lpszClassName, L"Vexl self close", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                        100, nullptr, nullptr, wc.hInstance, nullptr);
    const std::string result = CloseProgramOf(self);
    test::WriteFile(out, std::string(held ? "holding" : "not holding") + (window ? ", window" : ", no window") +
                             ", returned [" + result + "], WM_CLOSE " + std::to_string(gSelfCloseMessages) +
                             (CanRename(self) ? ", free" : ", held"));
    return;
  }
  Folder f;
  const std::string copy = f.Path("Installer.exe"), out = f.Path("result.txt");
  Copy(ProcessExePath(GetCurrentProcessId()), copy);
  std::wstring line = L"\"" + Wide(copy) + L"\" --gtest_filter=Processes.CloseProgramOfNeverEndsItsOwnProcess";
  SetEnvironmentVariableW(L"VEXL_SELF_CLOSE_RESULT", Wide(out).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"VEXL_SELF_CLOSE_RESULT", nullptr);
  ASSERT_TRUE(started) << "cannot start " << copy << ": error " << GetLastError();
  const win::Handle process(pi.hProcess), thread(pi.hThread);
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }))
      << "the copy still runs";
  ASSERT_TRUE(FileExists(out)) << "the copy ended inside CloseProgramOf of its own file";
  EXPECT_EQ(test::ReadFile(out), "holding, window, returned [], WM_CLOSE 0, held");
}

TEST(Processes, CloseWindowProcSendsToTheFirstWindowOfTheProcessOnly) {
  Folder f;
  const std::string exe = f.Path("SampleApp.exe");
  Copy(WinePath(VEXL_SAMPLE_APP), exe);
  SampleApp app(exe, "/ignoreclose", "Vexl enum " + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(app.Ready());
  // A process without windows: the enumeration runs to its end.
  TCloseWindowRequest none;
  none.ProcessId = 0x7FFFFFF0u;
  EnumWindows(EnumClose, reinterpret_cast<LPARAM>(&none));
  EXPECT_FALSE(none.Sent);
  TCloseWindowRequest request;
  request.ProcessId = app.Id();
  EnumWindows(EnumClose, reinterpret_cast<LPARAM>(&request));
  EXPECT_TRUE(request.Sent);
  EXPECT_TRUE(request.Answered);
  EXPECT_FALSE(app.Ended()) << "it ignores WM_CLOSE";
}

// ---- programs started again as the desktop's user ----

namespace {

// Whether the desktop's shell has put up its list of windows, which it
// does a moment after its desktop shows (Wine starts its shell with the
// first window of a session).
bool ShellListsItsWindows() {
  win::ComApartment com;
  win::ComPtr<IShellWindows> windows;
  return SUCCEEDED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                    reinterpret_cast<void**>(windows.put())));
}

// The one process that runs exe, once it runs; 0 when none does in time.
DWORD WaitForProcessOf(const std::string& exe) {
  std::vector<std::uint32_t> ids;
  if (!WaitFor([&] { return !(ids = OthersRunning(exe)).empty(); })) return 0;
  return ids.size() == 1 ? ids[0] : 0;
}

void EndProcess(DWORD id) {
  const win::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (p && TerminateProcess(p.get(), 0)) WaitForSingleObject(p.get(), 10000);
}

}  // namespace

// The installer runs with administrator rights; a program it starts again
// runs in the desktop's shell, with the shell's rights. Under Wine every
// process is elevated, the shell's too, so only the parent tells who
// started it there; where the shell runs unelevated (Windows with UAC),
// the program is not elevated either.
TEST(DesktopUser, TheDesktopsShellStartsTheProgramWithItsOwnRights) {
  Folder f;
  const std::string exe = PlaceProgram(f, kPrograms[0]);
  const DWORD shell = ShellProcess();
  ASSERT_NE(shell, 0u) << "no desktop shell runs here";
  ASSERT_TRUE(WaitFor(ShellListsItsWindows)) << "the desktop's shell keeps no list of its windows";
  const Expected<StartedAs> how = StartAsDesktopUser(exe, f.Path());
  ASSERT_TRUE(how.ok()) << how.error().Message();
  EXPECT_EQ(*how, StartedAs::DesktopShell);
  const DWORD id = WaitForProcessOf(exe);
  ASSERT_NE(id, 0u) << exe << " was not started once";
  EXPECT_EQ(FindProcessByModule({}, id), shell) << "not started by the desktop's shell";
  const TRights program = RightsOf(id), desktop = RightsOf(shell), ours = RightsOf(GetCurrentProcessId());
  ASSERT_TRUE(program.Read && desktop.Read && ours.Read) << program << "; " << desktop << "; " << ours;
  EXPECT_EQ(program, desktop) << "the program's rights are not the shell's";
  if (!desktop.Elevated) {
    EXPECT_FALSE(program.Elevated);
    EXPECT_FALSE(program.Admin);
  } else {
    std::printf("note: the desktop's shell runs elevated here (%s): so does the program\n",
                ::testing::PrintToString(desktop).c_str());
  }
  EndProcess(id);
}

// Where no desktop shell answers: a token that lets no administrator in,
// at medium integrity. Wine's SaferComputeTokenFromLevel hands out no real
// token: the way is refused with that reason, and nothing starts.
TEST(DesktopUser, ANormalUsersTokenLetsNoAdministratorIn) {
  Folder f;
  const std::string exe = PlaceProgram(f, kPrograms[0]);
  const Error started = StartWithNormalUserToken(exe, f.Path());
  if (!started.ok()) {
    EXPECT_EQ(started.Message().rfind("cannot start " + exe + " with a normal user's token: ", 0), 0u)
        << started.Message();
    EXPECT_NE(started.Message().find("the token the system computed cannot be read"), std::string::npos)
        << started.Message();
    EXPECT_TRUE(OthersRunning(exe).empty()) << "refused, yet started";
    std::printf("note: %s\n", started.Message().c_str());
    return;
  }
  const DWORD id = WaitForProcessOf(exe);
  ASSERT_NE(id, 0u) << exe << " was not started once";
  const TRights program = RightsOf(id);
  ASSERT_TRUE(program.Read) << program;
  EXPECT_FALSE(program.Admin) << program;
  EXPECT_FALSE(program.Elevated) << program;
  EXPECT_EQ(program.Integrity, DWORD(SECURITY_MANDATORY_MEDIUM_RID)) << program;
  EndProcess(id);
}

TEST(DesktopUser, AProgramThatIsNotThereIsNotStarted) {
  Folder f;
  const Expected<StartedAs> how = StartAsDesktopUser(f.Path("missing.exe"), f.Path());
  ASSERT_FALSE(how.ok());
  EXPECT_EQ(how.error().Message(), "cannot start " + f.Path("missing.exe") + ": it is not there");
}

// ---- services ----

namespace {

// A copy of the sample service under a name of this test run; removed at
// the end whatever happened.
class SampleService {
 public:
  explicit SampleService(const std::string& tag) {
    Name = "VexlSvc" + tag + std::to_string(GetCurrentProcessId());
    Exe = F.Path(Name + ".exe");
    Copy(WinePath(VEXL_SAMPLE_SERVICE), Exe);
  }
  ~SampleService() {
    DeleteFileW(Wide(Exe + ".refuse").c_str());
    if (ServiceRegistered(Name)) (void)LaunchAndWait(Exe, "/UNINSTALL /SILENT", nullptr, 20000);
    WaitFor([&] { return ServiceControl(Name, kServiceActionQuery) == 0; });
  }
  bool ReachesState(std::uint32_t state) const {
    return WaitFor([&] { return ServiceControl(Name, kServiceActionQuery) == state; });
  }
  Folder F;
  std::string Name, Exe;
};

bool AcceptsStop(const std::string& name) {
  win::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  win::ServiceHandle service(manager ? OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS) : nullptr);
  SERVICE_STATUS status{};
  return service && QueryServiceStatus(service.get(), &status) && (status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
}

struct Memo {
  std::vector<std::string> Lines;
  TSystemLines Make() {
    TSystemLines l;
    l.Line = [this](const std::string& s) { Lines.push_back(s); };
    return l;
  }
  bool Has(const std::string& line) const { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }
};

}  // namespace

TEST(Services, RegisteredByItsProgramStartedStoppedAndRemoved) {
  SampleService svc("Reg");
  EXPECT_EQ(ServiceControl(svc.Name, kServiceActionQuery), 0u) << "missing";
  TRegistration reg;
  reg.Services = {{svc.Name, svc.Exe}, {"VexlNoSuchProgram", svc.F.Path("missing.exe")}};
  Memo memo;
  auto steps = MakeWindowsSystemSteps(reg, memo.Make());
  ASSERT_TRUE(steps->RegisterServices().ok());
  EXPECT_TRUE(memo.Has("Install Service: " + svc.Name));
  EXPECT_TRUE(memo.Has("Start Service: " + svc.Name));
  EXPECT_FALSE(memo.Has("Install Service: VexlNoSuchProgram")) << "a missing program is not launched";
  ASSERT_TRUE(ServiceRegistered(svc.Name));
  ASSERT_TRUE(svc.ReachesState(kServiceRunning));
  {
    win::TRegistry r(HKEY_LOCAL_MACHINE, KEY_READ);
    ASSERT_TRUE(r.OpenKeyReadOnly(std::string(kServicesKey) + "\\" + svc.Name));
    EXPECT_TRUE(SameText(ServiceProgramOf(r.ReadString("ImagePath")), svc.Exe)) << r.ReadString("ImagePath");
  }
  EXPECT_EQ(ServiceControl(svc.Name, kServiceActionStart), kServiceRunning) << "running: nothing to start";

  memo.Lines.clear();
  ASSERT_TRUE(steps->StopService(svc.Name).ok());
  EXPECT_EQ(memo.Lines, std::vector<std::string>{"Stop Service: " + svc.Name});
  ASSERT_TRUE(svc.ReachesState(kServiceStopped));
  EXPECT_EQ(ServiceControl(svc.Name, kServiceActionStop), kServiceStopped) << "stopped: nothing to stop";
  memo.Lines.clear();
  ASSERT_TRUE(steps->StopService(svc.Name).ok());
  EXPECT_TRUE(memo.Lines.empty()) << "a stopped service gets no line";
  ASSERT_TRUE(steps->StartService(svc.Name).ok());
  EXPECT_EQ(memo.Lines, std::vector<std::string>{"Start Service: " + svc.Name});
  ASSERT_TRUE(svc.ReachesState(kServiceRunning));

  // Registered already: not launched again.
  memo.Lines.clear();
  auto again = MakeWindowsSystemSteps(reg, memo.Make());
  ASSERT_TRUE(again->RegisterServices().ok());
  EXPECT_FALSE(memo.Has("Install Service: " + svc.Name));
  EXPECT_TRUE(ServiceRegistered(svc.Name));

  // Removed as the uninstaller removes it: stopped, then its program runs
  // with "/UNINSTALL /SILENT".
  memo.Lines.clear();
  ServiceNodeAction(svc.Name, ServiceNodeStep::Remove, memo.Make());
  EXPECT_TRUE(memo.Has("Stop Service: " + svc.Name));
  EXPECT_TRUE(memo.Has("Uninstall Service: " + svc.Name));
  EXPECT_TRUE(WaitFor([&] { return !ServiceRegistered(svc.Name); }));
  EXPECT_EQ(ServiceControl(svc.Name, kServiceActionQuery), 0u);
}

TEST(Services, AProgramThatDoesNotRegisterItsServiceFailsTheStep) {
  // The program registers a service under its own name, not the one the
  // catalogue gives: the step says so instead of reporting success.
  SampleService svc("Mismatch");
  const std::string wanted = "VexlNoSuchService" + std::to_string(GetCurrentProcessId());
  TRegistration reg;
  reg.Services = {{wanted, svc.Exe}};
  Memo memo;
  auto steps = MakeWindowsSystemSteps(reg, memo.Make());
  const Error e = steps->RegisterServices();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Message().find("cannot register the service " + wanted), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("ended without registering it"), std::string::npos) << e.Message();
  EXPECT_TRUE(memo.Has("Install Service: " + wanted));
  EXPECT_FALSE(ServiceRegistered(wanted));

  // Removing a service that does not exist does nothing and says nothing.
  memo.Lines.clear();
  EXPECT_EQ(ServiceNodeAction(wanted, ServiceNodeStep::Remove, memo.Make()), 0u);
  EXPECT_EQ(ServiceNodeAction("", ServiceNodeStep::Start, memo.Make()), 0u);
  EXPECT_TRUE(memo.Lines.empty());
}

TEST(Services, AServiceThatRefusesToStopIsLeftRunningAfterTheBoundedWait) {
  SampleService svc("Refuse");
  ASSERT_TRUE(LaunchAndWait(svc.Exe, "/INSTALL /SILENT", nullptr, 20000).ok());
  ASSERT_TRUE(ServiceRegistered(svc.Name));
  ASSERT_NE(ServiceControl(svc.Name, kServiceActionStart), 0u);
  ASSERT_TRUE(svc.ReachesState(kServiceRunning));
  test::WriteFile(svc.Exe + ".refuse", "");
  // The service looks for the file ten times a second; it says so by no
  // longer accepting the stop control.
  ASSERT_TRUE(WaitFor([&] { return !AcceptsStop(svc.Name); }));
  Memo memo;
  EXPECT_EQ(ServiceNodeAction(svc.Name, ServiceNodeStep::Stop, memo.Make()), kServiceRunning);
  EXPECT_TRUE(memo.Has("Stop Service: " + svc.Name));
  EXPECT_EQ(ServiceControl(svc.Name, kServiceActionQuery), kServiceRunning);
  DeleteFileW(Wide(svc.Exe + ".refuse").c_str());
  ASSERT_TRUE(WaitFor([&] { return AcceptsStop(svc.Name); }));
  ServiceNodeAction(svc.Name, ServiceNodeStep::Stop, memo.Make());
  EXPECT_TRUE(svc.ReachesState(kServiceStopped));
}

// ---- registry ----

namespace {

const std::string kTestKey = "Software\\VexlSystemTest" + std::to_string(GetCurrentProcessId());

struct RegistryCleanup {
  ~RegistryCleanup() {
    for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
      (void)win::DeleteKeyTree(HKEY_LOCAL_MACHINE, kTestKey, view);
      (void)win::DeleteKeyTree(HKEY_CURRENT_USER, kTestKey, view);
    }
  }
};

std::optional<std::string> ReadText(HKEY root, REGSAM view, const std::string& key, const std::string& name) {
  win::TRegistry r(root, KEY_READ | view);
  std::string v;
  if (!r.OpenKeyReadOnly(key) || !r.ReadString(name, v)) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> ReadNumber(HKEY root, REGSAM view, const std::string& key, const std::string& name) {
  win::TRegistry r(root, KEY_READ | view);
  std::uint32_t v = 0;
  if (!r.OpenKeyReadOnly(key) || !r.ReadInteger(name, v)) return std::nullopt;
  return v;
}

bool KeyThere(HKEY root, REGSAM view, const std::string& key) {
  win::TRegistry r(root, KEY_READ | view);
  return r.KeyExists(key);
}

void Put(HKEY root, REGSAM view, const std::string& key, const std::string& name, const std::string& text) {
  win::TRegistry r(root, KEY_ALL_ACCESS | view);
  ASSERT_TRUE(r.OpenKey(key, true)) << r.LastError();
  ASSERT_TRUE(r.WriteString(name, text)) << r.LastError();
}

}  // namespace

TEST(Registry, ValuesInTheProductsView) {
  RegistryCleanup cleanup;
  for (const bool win64 : {true, false}) {
    SCOPED_TRACE(win64 ? "64-bit product" : "32-bit product");
    const REGSAM view = win64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const REGSAM other = win64 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    const std::string key = kTestKey + (win64 ? "\\P64" : "\\P32");
    // What was there: a value the product changes and one it leaves.
    Put(HKEY_LOCAL_MACHINE, view, key, "Home", "old home");
    Put(HKEY_LOCAL_MACHINE, view, key, "Keep", "kept");
    TRegistration reg;
    reg.Win64 = win64;
    reg.Values = {
        {RegistryRoot::LocalMachine, key, "Home", RegistryType::String, "C:\\App\\bin", 0},
        {RegistryRoot::LocalMachine, key + "\\Deep\\Er", "Number", RegistryType::Number, {}, 42},
        {RegistryRoot::CurrentUser, key, "User", RegistryType::String, "for the user", 0},
        {RegistryRoot::CurrentUser, key, "Count", RegistryType::Number, {}, 0xFFFFFFFFu},
    };
    Memo memo;
    auto steps = MakeWindowsSystemSteps(reg, memo.Make());
    ASSERT_TRUE(steps->WriteRegistryValues().ok());
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, view, key, "Home"), "C:\\App\\bin");
    EXPECT_EQ(ReadNumber(HKEY_LOCAL_MACHINE, view, key + "\\Deep\\Er", "Number"), 42u);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, view, key, "User"), "for the user");
    EXPECT_EQ(ReadNumber(HKEY_CURRENT_USER, view, key, "Count"), 0xFFFFFFFFu);
    // The machine's keys of the other view are untouched.
    EXPECT_FALSE(KeyThere(HKEY_LOCAL_MACHINE, other, key + "\\Deep"));
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, other, key, "Home"), std::nullopt);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, view, key, "Keep"), "kept");
    EXPECT_TRUE(memo.Lines.empty());
  }
}

TEST(Registry, UninstallEntryWritten) {
  RegistryCleanup cleanup;
  const std::string name = "VexlSystemTest" + std::to_string(GetCurrentProcessId());
  const std::string key = std::string(setup::kUninstallKeyBase) + name;
  struct Case {
    const char* name;
    bool existed;
  } cases[] = {{"first install", false}, {"update over an entry", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existed) {
      Put(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, key, "DisplayVersion", "1.0");
      Put(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, key, "Comments", "the maker's own");
    }
    TRegistration reg;
    reg.Win64 = true;
    reg.Entry = {name, "Sample Product", "2.0", "C:\\App\\app.exe", "Sample Maker", "C:\\App\\", "C:\\App\\Uninstall.exe",
                 std::string("Sample")};
    Memo memo;
    auto steps = MakeWindowsSystemSteps(reg, memo.Make());
    ASSERT_TRUE(steps->WriteUninstallEntry(10000).ok());
    const REGSAM v = KEY_WOW64_64KEY;
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "DisplayName"), "Sample Product");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "DisplayVersion"), "2.0");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "DisplayIcon"), "C:\\App\\app.exe");
    EXPECT_EQ(ReadNumber(HKEY_LOCAL_MACHINE, v, key, "EstimatedSize"), 9u);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "Publisher"), "Sample Maker");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "InstallPath"), "C:\\App\\");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "StartFolder"), "Sample");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "UninstallString"), "C:\\App\\Uninstall.exe");
    EXPECT_FALSE(KeyThere(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, key)) << "a 64-bit product's entry is in the 64-bit view";
    // An update writes over the entry and keeps what else it holds.
    if (c.existed) {
      EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, key, "Comments"), "the maker's own");
    }
    (void)win::DeleteKeyTree(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY);
  }
  // A size beyond the registry number's range is clamped, not wrapped.
  TRegistration big;
  big.Win64 = true;
  big.Entry.Key = name;
  auto steps = MakeWindowsSystemSteps(big, {});
  ASSERT_TRUE(steps->WriteUninstallEntry(std::int64_t(1) << 45).ok());
  EXPECT_EQ(ReadNumber(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, key, "EstimatedSize"), 0xFFFFFFFFu);
  (void)win::DeleteKeyTree(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY);
}

TEST(Registry, RunAsAdminFlag) {
  Folder f;
  const std::string fresh = f.Path("fresh.exe"), other = f.Path("other.exe"), marked = f.Path("marked.exe");
  const REGSAM v = KEY_WOW64_64KEY;
  Put(HKEY_LOCAL_MACHINE, v, kLayersKey, other, "~ HIGHDPIAWARE");
  Put(HKEY_LOCAL_MACHINE, v, kLayersKey, marked, "~ RunAsAdmin");
  auto steps = MakeWindowsSystemSteps({}, {});
  for (const auto& p : {fresh, other, marked, f.Path("library.dll")}) ASSERT_TRUE(steps->MarkRunAsAdmin(p).ok()) << p;
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, fresh), "~ RUNASADMIN");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, other), "~ HIGHDPIAWARE RUNASADMIN");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, marked), "~ RunAsAdmin") << "already marked: unchanged";
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, f.Path("library.dll")), std::nullopt);
  ASSERT_TRUE(steps->MarkRunAsAdmin(fresh).ok());  // twice: one flag
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, fresh), "~ RUNASADMIN");

  win::TRegistry r(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | v);
  if (r.OpenKey(kLayersKey, false)) {
    for (const auto& p : {fresh, other, marked}) (void)r.DeleteValue(p);
  }
}

// ---- shortcuts ----

TEST(Shortcuts, LinksReadBackThroughTheShell) {
  Folder f;
  const std::string install = f.Path("App") + "\\", programs = f.Path("Programs"), desktop = f.Path("Desktop");
  std::filesystem::create_directories(test::FsPath(install));
  std::filesystem::create_directories(test::FsPath(desktop));
  std::filesystem::create_directories(test::FsPath(programs));
  // A link of an earlier version on the desktop, to a program of the
  // install folder that this version renamed.
  ASSERT_TRUE(CreateShortcut(install + "old app.exe", install, desktop + "\\Sample App.lnk", false).ok());
  TRegistration reg;
  reg.InstallDir = install;
  reg.ShortcutFolder = programs + "\\Sample\\Tools";
  reg.Shortcuts = {
      {install + "app.exe", install, {reg.ShortcutFolder + "\\Sample App.lnk", desktop + "\\Sample App.lnk"}, false},
      {install + "tool.exe", install, {reg.ShortcutFolder + "\\Sample Tool.lnk"}, true},
  };
  auto steps = MakeWindowsSystemSteps(reg, {});
  ASSERT_TRUE(steps->CreateShortcuts().ok());
  struct Want {
    std::string link, target;
    bool admin;
  } wants[] = {{reg.ShortcutFolder + "\\Sample App.lnk", install + "app.exe", false},
               {desktop + "\\Sample App.lnk", install + "app.exe", false},
               {reg.ShortcutFolder + "\\Sample Tool.lnk", install + "tool.exe", true}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.link);
    const Expected<TShortcutLink> link = ReadShortcut(w.link);
    ASSERT_TRUE(link.ok()) << link.error().Message();
    EXPECT_TRUE(SameText(link->Target, w.target)) << link->Target;
    EXPECT_TRUE(SameText(IncludeTrailing(link->WorkDir), install)) << link->WorkDir;
    // A link keeps a normal window as SW_SHOWNORMAL whatever shown state was set.
    EXPECT_EQ(link->ShowCommand, SW_SHOWNORMAL);
    EXPECT_EQ(link->RunAsAdmin, w.admin);
  }
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kLayersKey, install + "tool.exe"), "~ RUNASADMIN");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kLayersKey, install + "app.exe"), std::nullopt);

  win::TRegistry r(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  if (r.OpenKey(kLayersKey, false)) (void)r.DeleteValue(install + "tool.exe");
}

// A link of the same name that is not the product's (it points elsewhere,
// out of the install folder through "..", or it is no shell link) stays as
// it is, with a memo line that says why; one that points into the install
// folder is the product's and is written anew.
TEST(Shortcuts, AForeignLinkOfTheSameNameIsLeftAlone) {
  Folder f;
  const std::string install = f.Path("App") + "\\", programs = f.Path("Programs");
  std::filesystem::create_directories(test::FsPath(install));
  char windows[MAX_PATH + 1] = {};
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH + 1), 0u);
  const std::string notepad = std::string(windows) + "\\notepad.exe";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the link's target before the run; none: no link there
    bool readable;                       // false: a file that is no shell link
    bool replaced;
  } cases[] = {
      {"none yet", std::nullopt, true, true},
      {"the product's earlier link", install + "old\\app.exe", true, true},
      {"the product's, with \".\" and a repeated separator", install + ".\\bin\\\\app.exe", true, true},
      {"another program's", notepad, true, false},
      {"out of the install folder through \"..\"", install + "..\\Other\\x.exe", true, false},
      {"a folder beside it of a longer name", f.Path("App2") + "\\x.exe", true, false},
      {"no shell link", std::string(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(test::FsPath(programs));
    TRegistration reg;
    reg.InstallDir = install;
    reg.ShortcutFolder = programs + "\\Sample";
    const std::string link = reg.ShortcutFolder + "\\Sample App.lnk";
    reg.Shortcuts = {{install + "app.exe", install, {link}, false}};
    std::filesystem::create_directories(test::FsPath(reg.ShortcutFolder));
    if (!c.readable) {
      test::WriteFile(link, "not a link");
    } else if (c.before) {
      ASSERT_TRUE(CreateShortcut(*c.before, install, link, false).ok());
    }
    // The target as the shell keeps it, which the memo line names.
    const Expected<TShortcutLink> before = ReadShortcut(link);
    Memo memo;
    auto steps = MakeWindowsSystemSteps(reg, memo.Make());
    ASSERT_TRUE(steps->CreateShortcuts().ok()) << "leaving a link alone is no failure";
    if (!c.readable) {
      EXPECT_EQ(test::ReadFile(link), "not a link");
      ASSERT_EQ(memo.Lines.size(), 1u) << ::testing::PrintToString(memo.Lines);
      EXPECT_EQ(memo.Lines[0].rfind("Install: " + link + " left alone: cannot read the shortcut " + link, 0), 0u)
          << memo.Lines[0];
      continue;
    }
    const Expected<TShortcutLink> read = ReadShortcut(link);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    if (c.replaced) {
      EXPECT_TRUE(SameText(read->Target, install + "app.exe")) << read->Target;
      EXPECT_TRUE(memo.Lines.empty()) << ::testing::PrintToString(memo.Lines);
    } else {
      ASSERT_TRUE(before.ok()) << before.error().Message();
      EXPECT_EQ(read->Target, before->Target);
      EXPECT_EQ(memo.Lines, std::vector<std::string>{"Install: " + link + " left alone: it points to " + read->Target +
                                                     ", not into " + install});
    }
  }
}

// ---- the completion plan with the real steps ----

TEST(CompletionPlanOnWindows, AFailingRegistrationStepIsAWarningAndTheRunStands) {
  RegistryCleanup cleanup;
  SampleService svc("Plan");
  ASSERT_TRUE(LaunchAndWait(svc.Exe, "/INSTALL /SILENT", nullptr, 20000).ok());
  ASSERT_TRUE(ServiceRegistered(svc.Name));
  ServiceControl(svc.Name, kServiceActionStart);
  ASSERT_TRUE(svc.ReachesState(kServiceRunning));

  Folder f;
  const std::string install = f.Path("App") + "\\", programs = f.Path("Programs"), desktop = f.Path("Desktop");
  std::filesystem::create_directories(test::FsPath(install));
  std::filesystem::create_directories(test::FsPath(desktop));
  test::WriteFile(install + "app.dat", "old content");
  const std::string name = "VexlPlanTest" + std::to_string(GetCurrentProcessId());
  const std::string entryKey = std::string(setup::kUninstallKeyBase) + name;
  const REGSAM v = KEY_WOW64_64KEY;
  Put(HKEY_LOCAL_MACHINE, v, entryKey, "DisplayVersion", "1.0");
  Put(HKEY_LOCAL_MACHINE, v, kTestKey, "Home", "old home");

  TRegistration reg;
  reg.Win64 = true;
  reg.InstallDir = install;
  reg.Entry = {name, "Sample Product", "2.0", install, "Sample Maker", install, install + "Uninstall.exe", std::nullopt};
  reg.Values = {{RegistryRoot::LocalMachine, kTestKey, "Home", RegistryType::String, install, 0},
                {RegistryRoot::CurrentUser, kTestKey + "\\New", "Count", RegistryType::Number, {}, 3}};
  reg.ShortcutFolder = programs + "\\Sample";
  reg.Shortcuts = {{install + "app.exe", install, {reg.ShortcutFolder + "\\Sample App.lnk", desktop + "\\Sample App.lnk"},
                    true}};
  // A folder stands where the desktop link goes: the shortcut step fails
  // after it has written the first link.
  std::filesystem::create_directories(test::FsPath(desktop + "\\Sample App.lnk"));

  const auto run = [&](Memo& memo, std::uint32_t& stateAtPlacement, std::vector<std::string>& failedSteps) {
    auto steps = MakeWindowsSystemSteps(reg, memo.Make());
    TCompletionInput input;
    input.Received = 1;
    input.Replacements = {install + "app.dat"};
    input.Uninstaller = install + "Uninstall.exe";
    input.Services = {svc.Name};
    input.InstallSize = 10000;
    std::vector<std::unique_ptr<TQXSetupStruct>> records;
    auto content = std::make_unique<StagedContent>(install + "app.dat", 64);
    EXPECT_TRUE(content->Write("new content", 11));
    records.push_back(std::make_unique<TQXSetupStruct>(
        std::move(content), install + "app.dat", 0x20, 0, nullptr, [](const std::string& p) { return CloseProgramOf(p); },
        [&](PlaceStep step, const std::string&) {
          if (step == PlaceStep::SetAside) stateAtPlacement = ServiceControl(svc.Name, kServiceActionQuery);
          return Error::Ok();
        }));
    UndoJournal journal(install + kJournalName);
    return ApplyPlan(PlanCompletion(input), records, journal, *steps,
                     [&](const TPlanStep& step, const Error& e, bool) {
                       if (!e.ok()) failedSteps.push_back(Describe(step));
                     });
  };

  // The shortcut step fails after the commit: a warning; the files placed
  // and every other registration step stand.
  Memo memo;
  std::uint32_t state = 0;
  std::vector<std::string> failedSteps;
  const TApplyResult done = run(memo, state, failedSteps);
  EXPECT_TRUE(done.Completed) << done.Failure;
  EXPECT_EQ(failedSteps, std::vector<std::string>{"create shortcuts"});
  EXPECT_TRUE(done.UndoErrors.empty());
  EXPECT_EQ(state, kServiceStopped) << "the service is stopped before files are placed";
  EXPECT_TRUE(memo.Has("Stop Service: " + svc.Name));
  EXPECT_TRUE(memo.Has("Start Service: " + svc.Name));
  EXPECT_TRUE(svc.ReachesState(kServiceRunning)) << "started again after the placement";
  EXPECT_EQ(test::ReadFile(install + "app.dat"), "new content");
  EXPECT_FALSE(FileExists(install + "app.dat.undo"));
  EXPECT_FALSE(FileExists(install + kJournalName));
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, entryKey, "DisplayName"), "Sample Product");
  EXPECT_EQ(ReadNumber(HKEY_LOCAL_MACHINE, v, entryKey, "EstimatedSize"), 9u);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kTestKey, "Home"), install);
  EXPECT_EQ(ReadNumber(HKEY_CURRENT_USER, v, kTestKey + "\\New", "Count"), 3u);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, v, kLayersKey, install + "Uninstall.exe"), "~ RUNASADMIN");
  const Expected<TShortcutLink> first = ReadShortcut(reg.Shortcuts[0].LinkFiles[0]);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(SameText(first->Target, install + "app.exe"));
  EXPECT_TRUE(first->RunAsAdmin);

  (void)win::DeleteKeyTree(HKEY_LOCAL_MACHINE, entryKey, v);
  win::TRegistry r(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | v);
  if (r.OpenKey(kLayersKey, false)) {
    (void)r.DeleteValue(install + "Uninstall.exe");
    (void)r.DeleteValue(install + "app.exe");
  }
}
