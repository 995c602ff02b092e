// Control identifiers of the installer window. A program that drives the
// window from outside (the tests) finds each control by its identifier.
#pragma once

namespace vexl::setup::layout {

inline constexpr wchar_t kWindowClass[] = L"TMainSetup";

enum TControlId : int {
  idLogoImage = 101,
  idLabelProduct,
  idPanelProduct,
  idProduct,
  idLabelStep,
  idInstallMsg,
  idStatus,
  idLabelSpeed,
  idInstallPath,
  idInstallPathLabel,
  idProgressNow,
  idBtnFindPath,
  idBevelFindPath,
  idLabelOverall,
  idStartFolder,
  idStartFolderLabel,
  idProgressBar,
  idBtnFindShort,
  idBevelFindShort,
  idBtnUninstall,
  idBevelUninstall,
  idBtnInstall,
  idBevelInstall,
  idBtnCancel,
  idBevelCancel,
};

}  // namespace vexl::setup::layout
