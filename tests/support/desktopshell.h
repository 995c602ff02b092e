// What a process may do, and the desktop shell's process, for the tests of
// programs started as the desktop's user (Windows only).
#pragma once

#include <windows.h>

#include <ostream>

#include "win/handle.h"

namespace vexl::test {

// What a process may do, read from its token.
struct TRights {
  bool Read = false;      // the token could be read
  bool Elevated = false;  // an elevated token
  bool Admin = false;     // the administrators' group enabled
  DWORD Integrity = 0;    // the integrity level's RID

  friend bool operator==(const TRights&, const TRights&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TRights& r) {
  if (!r.Read) return out << "(token not read)";
  return out << (r.Elevated ? "elevated" : "not elevated") << ", " << (r.Admin ? "administrator" : "no administrator")
             << ", integrity 0x" << std::hex << r.Integrity << std::dec;
}

inline TRights RightsOf(DWORD id) {
  TRights r;
  const vexl::win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  HANDLE opened = nullptr;
  if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &opened)) return r;
  const vexl::win::Handle token(opened);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return r;
  r.Elevated = elevation.TokenIsElevated != 0;
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                        TokenImpersonation, &duplicate))
    return r;
  const vexl::win::Handle identification(duplicate);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof admins;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize) ||
      !CheckTokenMembership(identification.get(), admins, &member))
    return r;
  r.Admin = member != 0;
  BYTE label[256];
  if (GetTokenInformation(token.get(), TokenIntegrityLevel, label, sizeof label, &size)) {
    const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
    r.Integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
  }
  r.Read = true;
  return r;
}

// The process of the desktop's shell: the owner of the shell's window, or
// where no shell window is set (Wine) of the desktop's window, which Wine's
// shell (explorer.exe) makes.
inline DWORD ShellProcess() {
  DWORD id = 0;
  const HWND shell = GetShellWindow();
  GetWindowThreadProcessId(shell ? shell : GetDesktopWindow(), &id);
  return id;
}

}  // namespace vexl::test
