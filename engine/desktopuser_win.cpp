// Starting a program as the desktop's ordinary user: through the desktop's
// shell, else with a token without the administrators' rights.
#include <windows.h>
#include <exdisp.h>
#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winsafer.h>

#include <memory>

#include "desktopuser.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::engine {
namespace {

using win::ComPtr;
using win::Handle;

// Keeps the HRESULT's bits as the system error code beside the message.
Error Failed(const std::string& what, HRESULT hr) { return Error::System(what, std::int32_t(hr)); }

// A VARIANT that clears itself.
struct Variant {
  // VariantInit makes it VT_EMPTY, so the destructor's VariantClear is harmless on a default
  // Variant. For a text Variant, VariantClear frees the BSTR.
  VARIANT V;
  Variant() { VariantInit(&V); }
  explicit Variant(const std::string& text) : Variant() {
    V.vt = VT_BSTR;
    V.bstrVal = SysAllocString(Wide(text).c_str());
  }
  explicit Variant(int number) : Variant() {
    V.vt = VT_I4;
    V.lVal = number;
  }
  ~Variant() { VariantClear(&V); }
  // Copying is deleted because two copies would clear the same BSTR twice.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

struct BstrFree {
  void operator()(BSTR b) const { SysFreeString(b); }
};

// SIDs as ConvertStringSidToSidW makes them, freed with LocalFree.
struct LocalFreeSid {
  void operator()(void* p) const { LocalFree(p); }
};
using Sid = std::unique_ptr<void, LocalFreeSid>;

// Gives null when the conversion fails, so each caller tests the result before use.
Sid SidOf(const wchar_t* text) {
  PSID sid = nullptr;
  return Sid(ConvertStringSidToSidW(text, &sid) ? sid : nullptr);
}

// Whether a primary token is one that lets no administrator in: it can be
// asked at all (Wine's Safer hands out a made-up handle), and the
// administrators' group is not enabled in it.
Error CheckNoAdministrators(HANDLE token) {
  HANDLE duplicate = nullptr;
  // CheckTokenMembership needs an impersonation token, so the primary token is duplicated at
  // identification level. A made-up handle fails at this step.
  if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                        TokenImpersonation, &duplicate))
    return Error::System("the token the system computed cannot be read");
  const Handle identification(duplicate);
  // "BA" is the SDDL alias of the built-in administrators group. CheckTokenMembership counts only
  // enabled groups, not deny-only ones.
  const Sid admins = SidOf(L"BA");
  BOOL member = TRUE;
  if (!admins || !CheckTokenMembership(identification.get(), admins.get(), &member))
    return Error::System("cannot tell whether the computed token holds the administrators' rights");
  if (member) return Error::Fail("the computed token still holds the administrators' rights");
  return Error::Ok();
}

}  // namespace

Error StartThroughDesktopShell(const std::string& program, const std::string& folder) {
  const std::string what = "the desktop's shell cannot start " + program;
  // Declared first, so it is destroyed last, after every COM pointer below has been released.
  win::ComApartment com;
  ComPtr<IShellWindows> windows;
  // CLSCTX_LOCAL_SERVER asks the shell's own process. That is why the later ShellExecute runs
  // there, with the shell's rights and not this process's.
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(windows.put()));
  if (FAILED(hr)) return Failed(what + ": no shell keeps a list of its windows", hr);
  // Both stay VT_EMPTY, because SWC_DESKTOP needs no location.
  Variant location, root;
  LONG window = 0;
  ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&location.V, &root.V, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, desktop.put());
  // FindWindowSW returns S_FALSE when it finds no window. S_FALSE does not count as FAILED, so it
  // is tested on its own.
  if (FAILED(hr) || hr == S_FALSE || !desktop) return Failed(what + ": the shell shows no desktop", hr);
  ComPtr<IServiceProvider> provider = desktop.As<IServiceProvider>();
  if (!provider) return Error::Fail(what + ": the desktop offers no services");
  ComPtr<IShellBrowser> browser;
  hr = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put()));
  if (FAILED(hr) || !browser) return Failed(what + ": the desktop has no shell browser", hr);
  ComPtr<IShellView> view;
  hr = browser->QueryActiveShellView(view.put());
  if (FAILED(hr) || !view) return Failed(what + ": the desktop shows no view", hr);
  ComPtr<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put()));
  if (FAILED(hr) || !background) return Failed(what + ": the desktop's view has no automation object", hr);
  ComPtr<IShellFolderViewDual> folderView = background.As<IShellFolderViewDual>();
  if (!folderView) return Error::Fail(what + ": the desktop's view is no folder view");
  ComPtr<IDispatch> application;
  hr = folderView->get_Application(application.put());
  if (FAILED(hr) || !application) return Failed(what + ": the desktop's view has no shell application", hr);
  ComPtr<IShellDispatch2> shell = application.As<IShellDispatch2>();
  if (!shell) return Error::Fail(what + ": the shell application cannot start programs");
  const std::unique_ptr<OLECHAR, BstrFree> file(SysAllocString(Wide(program).c_str()));
  // The arguments are an empty BSTR, and the show mode is passed as a VT_I4.
  Variant arguments{std::string()}, directory{folder}, operation{std::string("open")}, show{SW_SHOWNORMAL};
  hr = shell->ShellExecute(file.get(), arguments.V, directory.V, operation.V, show.V);
  // Success means only that the shell accepted the request. No process handle comes back, so there
  // is nothing to close.
  if (FAILED(hr)) return Failed(what, hr);
  return Error::Ok();
}

Error StartWithNormalUserToken(const std::string& program, const std::string& folder) {
  const std::string what = "cannot start " + program + " with a normal user's token";
  SAFER_LEVEL_HANDLE level = nullptr;
  if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &level, nullptr))
    return Error::System(what + ": the normal user's level cannot be opened");
  HANDLE computed = nullptr;
  const BOOL ok = SaferComputeTokenFromLevel(level, nullptr, &computed, 0, nullptr);
  // The level is closed whether or not a token was computed, before the result is tested.
  SaferCloseLevel(level);
  if (!ok || !computed) return Error::System(what + ": the system computes no token for it");
  const Handle token(computed);
  if (Error e = CheckNoAdministrators(token.get()); !e.ok()) return e.Context(what);
  // Medium integrity, as the desktop's own programs run.
  const Sid medium = SidOf(L"S-1-16-8192");
  // The size counts the structure plus the SID it points to. !medium is tested first, so
  // GetLengthSid never receives null.
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = medium.get();
  if (!medium || !SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                                      DWORD(sizeof label + GetLengthSid(medium.get()))))
    return Error::System(what + ": its integrity cannot be lowered to medium");
  // Quoted so that a path with blanks stays one argument. The buffer is non-const because
  // CreateProcessAsUserW may write into the command line.
  std::wstring line = L"\"" + Wide(program) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // An empty folder passes null, and the child then starts in this process's current directory.
  if (!CreateProcessAsUserW(token.get(), Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            folder.empty() ? nullptr : Wide(folder).c_str(), &si, &pi))
    return Error::System(what);
  // The program is not waited for, so both handles are closed at once and the process keeps
  // running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error::Ok();
}

Expected<StartedAs> StartAsDesktopUser(const std::string& program, const std::string& folder) {
  // Tested first, so a missing file gives one clear message instead of two failures.
  if (!FileExists(program)) return Error::Fail("cannot start " + program + ": it is not there");
  const Error shell = StartThroughDesktopShell(program, folder);
  if (shell.ok()) return StartedAs::DesktopShell;
  const Error token = StartWithNormalUserToken(program, folder);
  if (token.ok()) return StartedAs::NormalUserToken;
  // Gives each way's reason, the shell's first, joined by "; ".
  return Error::Fail(shell.Message() + "; " + token.Message());
}

}  // namespace vexl::engine
