// The demo's hands: installs a product through Setup.exe's window as a user
// would (the first product of the catalogue, its folders as offered,
// Install pressed), prints the window's lines when it has finished, leaves
// the finished window up until the demo has taken its picture, then closes
// it with Exit.
//
//   demo_driver SETUP.EXE ADDRESS READY-FILE DONE-FILE
//
// READY-FILE is written once the window shows its finished stage; the
// window is closed once DONE-FILE exists.
#include <cstdio>
#include <filesystem>

#include "setup_driver.h"

using namespace vexl::test;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: demo_driver SETUP.EXE ADDRESS READY-FILE DONE-FILE\n");
    return 2;
  }
  const std::string exe = argv[1], address = argv[2], ready = argv[3], done = argv[4];
  TSetupProcess setup(exe, address);
  if (!setup.Window()) {
    std::fprintf(stderr, "demo_driver: Setup.exe showed no window\n");
    return 1;
  }
  std::printf("demo_driver: the window offers \"%s\" in %s\n", setup.Products().empty() ? "" : setup.Products()[0].c_str(),
              Text(setup.Control(idInstallPath)).c_str());
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
  if (!Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit" || Text(setup.Control(idBtnCancel)) == "Beenden"; }, 600)) {
    std::fprintf(stderr, "demo_driver: the install did not finish\n");
    return 1;
  }
  std::printf("demo_driver: the window's lines:\n%s\n", Text(setup.Control(idInstallMsg)).c_str());
  std::fflush(stdout);
  vexl::test::WriteFile(ready, "");
  Eventually([&] { return std::filesystem::exists(vexl::test::FsPath(done)); }, 120);
  return setup.Cancel() ? 0 : 1;
}
