// A small service of the sample product. Its service name is its own file
// name without ".exe", so that a copy under another name is another service.
//
//   SampleService.exe /INSTALL [/SILENT]     registers itself (automatic start)
//   SampleService.exe /UNINSTALL [/SILENT]   stops and removes itself
//   (started by the service manager)         runs until it is asked to stop
//
// Without /SILENT the result is shown in a message box. While a file named
// like the program plus ".refuse" exists beside it, the running service
// does not accept the stop control (for tests of a service that does not
// stop); it looks for that file ten times a second.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring gName;
std::wstring gPath;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStop = nullptr;

std::wstring SelfPath() {
  wchar_t buf[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return buf;
}

std::wstring NameOf(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (const std::size_t dot = name.find_last_of(L'.'); dot != std::wstring::npos) name.resize(dot);
  return name;
}

bool Refusing() { return GetFileAttributesW((gPath + L".refuse").c_str()) != INVALID_FILE_ATTRIBUTES; }

void Report(DWORD state, bool refusing = false, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING && !refusing ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exitCode;
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(gStatusHandle, &s);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      SetEvent(gStop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(gName.c_str(), Control, nullptr);
  if (!gStatusHandle) return;
  gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool refusing = Refusing();
  Report(SERVICE_RUNNING, refusing);
  while (WaitForSingleObject(gStop, 100) == WAIT_TIMEOUT) {
    if (Refusing() == refusing) continue;
    refusing = !refusing;
    Report(SERVICE_RUNNING, refusing);
  }
  Report(SERVICE_STOPPED);
}

int Install(bool silent) {
  const std::wstring image = L"\"" + gPath + L"\"";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  DWORD error = NO_ERROR;
  if (!manager) {
    error = GetLastError();
  } else {
    SC_HANDLE service = CreateServiceW(manager, gName.c_str(), gName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) error = GetLastError();
    else CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  if (!silent)
    MessageBoxW(nullptr, error == NO_ERROR ? L"The service is registered." : L"The service cannot be registered.",
                gName.c_str(), MB_OK);
  return error == NO_ERROR ? 0 : int(error);
}

int Uninstall(bool silent) {
  DWORD error = NO_ERROR;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, gName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)
                              : nullptr;
  if (!service) {
    error = GetLastError();
  } else {
    SERVICE_STATUS s{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &s)) {
      for (int i = 0; i < 100 && QueryServiceStatus(service, &s) && s.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(50);
    }
    if (!DeleteService(service)) error = GetLastError();
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  if (!silent)
    MessageBoxW(nullptr, error == NO_ERROR ? L"The service is removed." : L"The service cannot be removed.",
                gName.c_str(), MB_OK);
  return error == NO_ERROR ? 0 : int(error);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  gPath = SelfPath();
  gName = NameOf(gPath);
  bool install = false, uninstall = false, silent = false;
  for (int i = 1; i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/INSTALL") == 0) install = true;
    else if (_wcsicmp(argv[i], L"/UNINSTALL") == 0) uninstall = true;
    else if (_wcsicmp(argv[i], L"/SILENT") == 0) silent = true;
  }
  if (install) return Install(silent);
  if (uninstall) return Uninstall(silent);
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : int(GetLastError());
}
