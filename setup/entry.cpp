#include "entry.h"

namespace vexl::setup {

void RunMainWindow(ui::TApplication& app, const TMainWindowSteps& steps) {
  // The window outlives the display of an exception: the message box may be
  // owned by it, so it is destroyed only after the box has closed.
  std::unique_ptr<ui::TForm> form;
  try {
    form = steps.Make();
    app.SetMainForm(form.get());
    if (steps.Start(*form)) {
      form->Show();
      app.Run();
    }
  } catch (...) {
    app.ShowException(std::current_exception());
  }
  app.SetMainForm(nullptr);
  form.reset();
}

}  // namespace vexl::setup
