// Shell links: written through the shell's link object (IShellLinkW saved
// through IPersistFile) and read back the same way. Windows only
// (shortcuts_win.cpp). COM is initialised for the calling thread while a
// link is written or read, unless it already is.
#pragma once

#include <string>

#include "vexl/error.h"

namespace vexl::engine {

// A link as the shell reads it back.
struct TShortcutLink {
  std::string Target;
  std::string WorkDir;
  int ShowCommand = 0;
  bool RunAsAdmin = false;  // the link's own "run as administrator" flag
};

// Writes linkFile: target, its working folder, shown normally; with
// runAsAdmin the link asks to run its target as administrator.
Error CreateShortcut(const std::string& target, const std::string& workDir, const std::string& linkFile,
                     bool runAsAdmin);

Expected<TShortcutLink> ReadShortcut(const std::string& linkFile);

}  // namespace vexl::engine
