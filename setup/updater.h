// The product's updater: Update.exe, which the install leaves in the
// product's folder beside the uninstaller. It is the installer itself with
// the address the product was installed from. A product updates itself by
// starting it:
//
//   "<install folder>\Update.exe" AUTO      the update window, closing itself
//   "<install folder>\Update.exe" SILENT    no window at all
//   "<install folder>\Update.exe" UPDATE    the window, the user presses Update
//   "<install folder>\Update.exe"           the same as UPDATE
//
// Update.exe never updates as itself: it copies itself beside the
// uninstall record under a name of its own for this run, starts the copy
// with the keyword, waits for it and ends with its exit code. The copy is
// the installer copy of an unattended update: it finds the installed
// product through the record beside it, updates it, and deletes itself
// after an accepted update; a copy that found nothing to update is deleted
// by Update.exe. So the updater is never the running installer, never
// replaced while it runs, and is there for the next update.
#pragma once

#include <string>
#include <string_view>

namespace vexl::setup {

// True when the file name of the path is "Update.exe", ignoring case.
bool IsUpdaterName(std::string_view exePath);

// Runs the updater's part: the copy made, started with tail (a keyword;
// empty is "UPDATE") and waited for. The copy's exit code, or 1603 when no
// copy could be made or started (and why goes to the product's Setup.log).
int RunUpdater(const std::string& exePath, const std::string& tail);

}  // namespace vexl::setup
