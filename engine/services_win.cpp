// Services on Windows: the service manager's states and controls, and the
// service programs that register and remove themselves.
#include <windows.h>
#include <shellapi.h>

#include "processes.h"
#include "services.h"
#include "vexl/text.h"
#include "win/handle.h"
#include "win/registry.h"

namespace vexl::engine {
namespace {

using win::ServiceHandle;

// The line is verb, word space, the caption for "Service", a colon and the name. With a blank as
// the word space and the caption "Service", the verb "Stop" and the name X give "Stop Service: X".
std::string ServiceLine(const TSystemLines& lines, const std::string& verb, const std::string& name) {
  return verb + lines.Captions.WordSpace + lines.Captions["Service"] + ": " + name;
}

// Without a Line callback the messages are dropped, but the action itself still runs.
void Say(const TSystemLines& lines, const std::string& text) {
  if (lines.Line) lines.Line(text);
}

}  // namespace

// The service is opened with query and change-config access plus the rights the action needs. The
// result is 0 when the manager or the service cannot be opened. After a start or stop, the result
// is the pending state that was asked for, not a state queried again, so callers poll for the end
// state.
std::uint32_t ServiceControl(const std::string& name, std::uint32_t action) {
  DWORD access = SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG;
  if (action == kServiceActionStart) access |= SERVICE_START | SERVICE_PAUSE_CONTINUE;
  if (action == kServiceActionStop) access |= SERVICE_STOP;
  ServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS));
  if (!manager) return 0;
  ServiceHandle service(OpenServiceW(manager.get(), Wide(name).c_str(), access));
  if (!service) return 0;
  SERVICE_STATUS status{};
  // A failed status query leaves 0, which matches no branch below, so nothing is started or
  // stopped.
  std::uint32_t state = QueryServiceStatus(service.get(), &status) ? status.dwCurrentState : 0;
  if (action == kServiceActionStart) {
    if (state == SERVICE_STOPPED) {
      StartServiceW(service.get(), 0, nullptr);
      state = SERVICE_START_PENDING;
    } else if (state == SERVICE_PAUSED) {
      ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status);
      state = SERVICE_CONTINUE_PENDING;
    }
  } else if (action == kServiceActionStop) {
    // Only a running or paused service is sent the stop control; a service already pending keeps
    // its state.
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
      ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
      state = SERVICE_STOP_PENDING;
    }
  }
  return state;
}

bool ServiceRegistered(const std::string& name) {
  win::TRegistry registry(HKEY_LOCAL_MACHINE, KEY_READ);
  // An empty name is false without a registry lookup.
  return !name.empty() && registry.KeyExists(std::string(kServicesKey) + "\\" + name);
}

Error LaunchAndWait(const std::string& program, const std::string& parameters, void* owner, unsigned ms,
                    bool* ended) {
  // Cleared first, so every early return leaves ended false.
  if (ended) *ended = false;
  const std::wstring file = Wide(program), params = Wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS makes the shell hand back the process handle that is waited on, and NO_UI keeps
  // its error dialogs away.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = static_cast<HWND>(owner);
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return Error::System("cannot start " + program + " " + parameters);
  win::Handle process(info.hProcess);
  // ShellExecuteExW can succeed without giving a process handle, and then there is nothing to wait
  // for.
  if (!process) return Error::Fail("cannot start " + program + " " + parameters + ": the shell gave no process");
  // A timeout or a failed wait both count as not ended; the program is left running and the call
  // still succeeds.
  const bool done = WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0;
  if (ended) *ended = done;
  return Error::Ok();
}

// The state returned is the one found before acting. A stop polls up to 100 times at 31 ms, about
// 3.1 s, and then goes on even if the service has not stopped.
std::uint32_t ServiceNodeAction(const std::string& name, ServiceNodeStep action, const TSystemLines& lines) {
  if (name.empty()) return 0;
  const std::uint32_t state = ServiceControl(name, kServiceActionQuery);
  if (state != 0) {
    if (action == ServiceNodeStep::Stop || action == ServiceNodeStep::Remove) {
      if (state != kServiceStopped) {
        Say(lines, ServiceLine(lines, lines.Captions["Stop"], name));
        ServiceControl(name, kServiceActionStop);
        for (int i = 0; i < kServiceStopPolls; ++i) {
          Sleep(kServiceStopPollMs);
          if (ServiceControl(name, kServiceActionQuery) == kServiceStopped) break;
        }
      }
    } else if (state != kServiceRunning) {
      Say(lines, ServiceLine(lines, lines.Captions["Start"], name));
      ServiceControl(name, kServiceActionStart);
    }
  }
  // Removal goes on to the registry even when the query gave 0, so a service that could not be
  // opened still has its program run when its key has an ImagePath.
  if (action == ServiceNodeStep::Remove) {
    win::TRegistry registry(HKEY_LOCAL_MACHINE, KEY_READ);
    if (registry.OpenKeyReadOnly(std::string(kServicesKey) + "\\" + name) && registry.ValueExists("ImagePath")) {
      Say(lines, ServiceLine(lines, lines.UninstallCaption, name));
      const std::string program = ServiceProgramOf(registry.ReadString("ImagePath"));
      // The key is closed before the program runs, so no handle to it is held during the
      // uninstall.
      registry.CloseKey();
      // A program missing from disk is skipped. The launch's error and its timeout are ignored, so
      // removal never fails here.
      if (GetFileAttributesW(Wide(program).c_str()) != INVALID_FILE_ATTRIBUTES)
        (void)LaunchAndWait(program, "/UNINSTALL /SILENT", lines.OwnerWindow, kServiceProgramWaitMs);
    }
  }
  return state;
}

}  // namespace vexl::engine
