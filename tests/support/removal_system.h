// The system's part of an uninstall where the test needs none of it: no
// services, no registry, no shortcuts.
#pragma once

#include <string>

#include "uninstall.h"

namespace vexl::test {

class TNoRemovalSystem final : public engine::TRemovalSystem {
 public:
  void RemoveService(const engine::TRemoval&) override {}
  void CloseProgramOf(const std::string&) override {}
  void DeleteRegistryValue(const engine::TRemoval&) override {}
  void DeleteRegistryKey(const engine::TRemoval&) override {}
  void DeleteUninstallEntry(const engine::TRemoval&) override {}
  Expected<std::string> ShortcutTarget(const std::string& link) override {
    return Error::Fail("no shortcut expected here: " + link);
  }
  void RemoveRunAsAdmin(const std::string&) override {}
};

}  // namespace vexl::test
