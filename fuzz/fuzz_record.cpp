// Uninstall records as they lie on disk (a user or a program may have
// changed them): parsed, the installed product read, its file list and the
// removal plan made. Whatever the record says, the plan never names a
// service or uninstall entry with a path in it, a Start-menu folder outside
// the Programs folder, a folder to remove outside the install folder, or a
// key walk that climbs above the key it starts from.
#include <cstdlib>
#include <string>

#include "catalogue.h"
#include "filelist.h"
#include "record.h"
#include "uninstall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vexl::Expected<vexl::engine::TUninstallRecord> record = vexl::engine::ParseUninstallRecord(bytes, "Uninstall.xml");
  if (!record) {
    if (record.error().Message().empty()) std::abort();
    return 0;
  }
  const vexl::setup::TCatalogueLookup lookup(1033, true);
  const vexl::engine::TInstalledProduct installed = vexl::engine::InstalledProductOf(lookup, *record);
  vexl::engine::TUninstallInput input;
  input.InstallDir = "/install/App/";
  input.ProgramsDir = "/menu/Programs/";
  input.DesktopDir = "/desktop/";
  input.StartFolder = lookup.GetNodeValue(record->Product, "StartFolder", false);
  input.UninstallKey = installed.UninstallKey;
  // What the record says the installation owns: its list, or for a record
  // without one the local paths of its entries.
  input.Placed = record->Placed;
  if (record->Placed.Present) {
    input.InstalledFiles = record->Placed.Files;
  } else {
    for (const std::string& entry : vexl::engine::LoadPackageFiles(lookup, record->Root, record->Product))
      input.InstalledFiles.push_back({vexl::engine::EntryLocalPath(entry), -1, {}, false});
  }
  // The same record once believed and once not (it lies where others may
  // write): the plan of an unbelieved one reaches nothing outside the folder.
  for (const bool trusted : {true, false}) {
  input.Trust = trusted ? vexl::engine::TTrust{} : vexl::engine::TTrust{false, "not protected"};
  const vexl::engine::TUninstallPlan plan = vexl::engine::PlanUninstall(lookup, record->Product, input);
  for (const vexl::engine::TRemoval& r : plan.Actions) {
    using K = vexl::engine::RemovalKind;
    if (!trusted) {
      switch (r.Kind) {
        case K::DeleteRegistryValue:
        case K::DeleteRegistryKey: std::abort();
        case K::DeleteFile:
          if (r.Base != input.InstallDir || !r.Untrusted) std::abort();
          break;
        case K::RemoveService:
        case K::DeleteUninstallEntry:
          if (r.Base != input.InstallDir || !r.Untrusted) std::abort();
          break;
        case K::RemoveRunAsAdmin:
          if (r.Subject.rfind(input.InstallDir, 0) != 0 || vexl::engine::ClimbsOut(r.Subject)) std::abort();
          break;
        default: break;
      }
    }
    const std::string text = vexl::engine::Describe(r);
    if (text.empty()) std::abort();
    switch (r.Kind) {
      case K::RemoveService:
      case K::DeleteUninstallEntry:
        if (r.Subject.find_first_of("\\/") != std::string::npos) std::abort();
        break;
      case K::RemoveStartFolder:
        if (r.Subject.rfind(input.ProgramsDir, 0) != 0 || vexl::engine::ClimbsOut(r.Subject)) std::abort();
        break;
      case K::RemoveFolder:
        if (r.Subject.rfind(input.InstallDir, 0) != 0 || vexl::engine::ClimbsOut(r.Subject)) std::abort();
        break;
      case K::DeleteFile:
        if (!r.Base.empty() && (r.Subject.rfind(r.Base, 0) != 0 || vexl::engine::ClimbsOut(r.Subject))) std::abort();
        break;
      case K::DeleteShortcut:
        if (vexl::engine::ClimbsOut(r.Subject)) std::abort();
        break;
      case K::DeleteRegistryKey:
        // The walk up never goes above the key itself's own path.
        if (!r.Detail.empty() && r.Subject.compare(0, r.Detail.size(), r.Detail) != 0) std::abort();
        break;
      default:
        break;
    }
  }
  }
  return 0;
}
