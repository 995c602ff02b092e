// Starting a program as the desktop's ordinary user. The installer runs
// with administrator rights, and a program it started itself would run
// with them too: the programs an install had to close are started again
// this way instead.
//
//   1. the desktop's shell, asked to start it in its own process, with its
//      own rights:
//        IShellWindows (the shell's, out of process)
//          FindWindowSW(SWC_DESKTOP)                 the desktop's IDispatch
//          IServiceProvider::QueryService(SID_STopLevelBrowser)
//                                                    IShellBrowser
//          QueryActiveShellView                      IShellView
//          GetItemObject(SVGIO_BACKGROUND)           IShellFolderViewDual
//          Application                               IShellDispatch2
//          ShellExecute(program, "", folder, "open", SW_SHOWNORMAL)
//   2. where no desktop shell answers: a token without the administrators'
//      rights (SaferComputeTokenFromLevel with SAFER_LEVELID_NORMALUSER, at
//      medium integrity), checked, and CreateProcessAsUserW;
//   3. neither: not started, and the error says why for each way.
//
// Wine's desktop (explorer.exe) answers the first way: the program's parent
// is the shell's process. Wine's SaferComputeTokenFromLevel hands out no
// real token, which the check of the second way refuses. Windows only
// (desktopuser_win.cpp). COM is initialised for the calling thread while
// the shell is asked, unless it already is.
#pragma once

#include <string>

#include "vexl/error.h"

namespace vexl::engine {

enum class StartedAs { DesktopShell, NormalUserToken };

// Starts program, an existing file, in folder, shown normally, the first
// way that works; which one, or why none did.
Expected<StartedAs> StartAsDesktopUser(const std::string& program, const std::string& folder);

// Each way on its own.
Error StartThroughDesktopShell(const std::string& program, const std::string& folder);
Error StartWithNormalUserToken(const std::string& program, const std::string& folder);

}  // namespace vexl::engine
