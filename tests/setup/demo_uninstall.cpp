// The demo's hands for the uninstall: starts an installed Uninstall.exe as
// the uninstall entry's "UninstallString" starts it, presses Uninstall,
// prints the window's lines when it has finished and closes it with Exit.
//
//   demo_uninstall UNINSTALL.EXE
#include <cstdio>

#include "setup_driver.h"

using namespace vexl::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_uninstall UNINSTALL.EXE\n");
    return 2;
  }
  // The entry's command line as it stands (quoted), or a bare path.
  const std::string command = argv[1];
  TSetupProcess setup(command.starts_with("\"") ? TCommandLine{command} : TCommandLine{"\"" + command + "\""});
  if (!setup.Window()) {
    std::fprintf(stderr, "demo_uninstall: %s showed no window\n", argv[1]);
    return 1;
  }
  if (!Enabled(setup.Control(idBtnUninstall))) {
    std::fprintf(stderr, "demo_uninstall: the Uninstall button is disabled (no uninstall entry?)\n");
    return 1;
  }
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
  if (!Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit" || Text(setup.Control(idBtnCancel)) == "Beenden"; }, 300)) {
    std::fprintf(stderr, "demo_uninstall: the uninstall did not finish\n");
    return 1;
  }
  std::printf("demo_uninstall: the window's lines:\n%s\n", Text(setup.Control(idInstallMsg)).c_str());
  std::fflush(stdout);
  return setup.Cancel() ? 0 : 1;
}
