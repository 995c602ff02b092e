// Entry of the installer: single-instance guard, the main window, the
// launch decision, the message loop and the self-removal script.
#include <windows.h>
#include <objbase.h>

#include <memory>

#include "entry.h"
#include "mainsetups.h"
#include "startup.h"
#include "ui/application.h"
#include "vexl/text.h"
#include "win/folders.h"
#include "win/handle.h"

using vexl::setup::TMainSetup;
using vexl::ui::TApplication;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandTail, int) {
  const std::string exe = vexl::win::ExecutablePath();
  if (vexl::setup::OtherInstanceRunning(exe)) return 0;

  TApplication& app = TApplication::Get();
  const vexl::win::ComApartment com;
  app.Title = "Online install";
  app.Initialize(instance);
  app.Hint = vexl::Narrow(commandTail ? commandTail : L"");
  app.MainFormOnTaskBar = false;
  // The visual style travels as a resource; without it the window keeps the
  // system's look, silently.
  (void)FindResourceW(instance, L"COBALTXEMEDIA", L"VCLSTYLE");
  vexl::setup::RunMainWindow(
      app, {[] { return std::make_unique<TMainSetup>(); },
            [](vexl::ui::TForm& form) {
              auto& setup = static_cast<TMainSetup&>(form);
              setup.FormCreate();
              return setup.PrepareLaunch();
            }});
  if (app.Tag != 0) vexl::setup::StartRemovalScript(exe, app.Tag);
  return app.ExitCode;
}
