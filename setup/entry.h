// The installer's entry sequence around its main window: build the window,
// ask the launch decision, run the message loop, destroy the window, and
// show an exception that escapes any of these with the application's
// standard display.
#pragma once

#include <functional>
#include <memory>

#include "ui/application.h"
#include "ui/controls.h"

namespace vexl::setup {

struct TMainWindowSteps {
  // Builds the window (its constructor).
  std::function<std::unique_ptr<ui::TForm>()> Make;
  // Its creation handler and the launch decision: true when the message
  // loop is to run.
  std::function<bool(ui::TForm&)> Start;
};

void RunMainWindow(ui::TApplication& app, const TMainWindowSteps& steps);

}  // namespace vexl::setup
