// The installer's one window, MainSetup: its layout, start-up sequence,
// catalogue, stages and the user's work in the choosing stage.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "startup.h"
#include "ui/controls.h"
#include "win/folders.h"
#include "win/registry.h"
#include "vexl/client.h"
#include "vexl/core.h"
#include "vexl/speedometer.h"
#include "vexl/stream.h"

namespace vexl::setup {

// The folder that the browse dialog opens on: for the install path the
// edit's text with "%ProgramPath%" replaced and, when it names no drive,
// below the program-files folder; for the shortcut folder the edit's text
// below the Start-menu Programs folder. Doubled backslashes become one; a
// folder that does not exist gives way to its parent part.
std::string BrowseStartFolder(const std::string& editText, const std::string& baseDir, bool installPath);

class TMainSetup : public ui::TForm {
 public:
  TMainSetup();
  ~TMainSetup() override;

  // Start-up sequence: launch mode, address, catalogue, captions, product
  // list. The command-line tail comes from the application's Hint.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  // True when the message loop is to run; selects the first product in the
  // interactive modes.
  bool PrepareLaunch();

  // 0 choosing, 1 busy, 2 finished; button is the Install or Uninstall
  // button whose operation the stage belongs to, or null.
  void ShowStage(int stage, ui::TSpeedButton* button);

  // Lookups in the UI language of the system.
  std::string GetNodeValue(pugi::xml_node node, std::string_view path, bool language) const {
    return FLookup.GetNodeValue(node, path, language);
  }
  pugi::xml_node FindLanguageNode(pugi::xml_node node, bool fallback) const {
    return FLookup.FindLanguageNode(node, fallback);
  }
  std::string GetCaption(pugi::xml_node block, std::string_view key, const std::string& def) const {
    return FLookup.GetCaption(block, key, def);
  }
  bool IsWin64Target(std::string_view architecture) const { return FLookup.IsWin64Target(architecture); }
  std::string GetSpecialFolder(int csidl) const { return win::GetSpecialFolder(Handle(), csidl); }

  TSetupMode SetupMode() const { return FSetupMode; }
  const std::string& WordSpace() const { return FWordSpace; }
  const TCaptionTable& CaptionTable() const { return FCaptionTable; }
  bool DocumentActive() const { return FDocumentActive; }
  pugi::xml_node SelectedProduct() const;
  const std::string& ProgramDir() const { return FProgramDir; }
  const std::string& ProgramsDir() const { return FProgramsDir; }
  win::TRegistry& Registry() { return *FRegistry; }

  // Form event handlers.
  void ProductChange(ui::TControl& sender);
  void EditChange(ui::TControl& sender);
  void EditExit(ui::TControl& sender);
  void BtnFindPathClick(ui::TControl& sender);
  void BtnMouseEnter(ui::TControl& sender);
  void BtnMouseLeave(ui::TControl& sender);
  void BtnCancelClick(ui::TControl& sender);
  void InstallMsgEnter(ui::TControl& sender);

  // Controls, in the order of the layout.
  ui::TImage& LogoImage;
  ui::TLabel& LabelProduct;
  ui::TLabel& LabelStep;
  ui::TLabel& Status;
  ui::TLabel& LabelSpeed;
  ui::TLabel& LabelOverall;
  ui::TLabeledEdit& InstallPath;
  ui::TLabeledEdit& StartFolder;
  ui::TProgressBar& ProgressNow;
  ui::TMemo& InstallMsg;
  ui::TProgressBar& ProgressBar;
  ui::TPanel& PanelProduct;
  ui::TComboBoxEx& Product;
  ui::TBevel& BevelFindPath;
  ui::TBevel& BevelFindShort;
  ui::TBevel& BevelUninstall;
  ui::TBevel& BevelInstall;
  ui::TBevel& BevelCancel;
  ui::TSpeedButton& BtnFindPath;
  ui::TSpeedButton& BtnFindShort;
  ui::TSpeedButton& BtnUninstall;
  ui::TSpeedButton& BtnInstall;
  ui::TSpeedButton& BtnCancel;

  // Components.
  pugi::xml_document XMLDocument;
  TVEXLCore VEXLCore;
  TVEXLClient VEXLClient;

 private:
  void ResolveAddressAndFetch();
  void SetModeControls();
  void ReadCatalogue();
  void StoreEdit(ui::TLabeledEdit& edit);

  TSetupMode FSetupMode = smNormal;
  std::uint16_t FUILanguage = 0;
  TCatalogueLookup FLookup{0, false};
  std::string FProgramDir, FProgramsDir, FDesktopDir, FExeDir, FExePath;
  std::unique_ptr<MemoryStream> FBuffer;
  std::unique_ptr<win::TRegistry> FRegistry;
  std::unique_ptr<TQXSpeedometer> FSpeedometer;
  std::vector<std::string> FFileList, FObsoleteList, FRestartList;
  std::string FStatusText, FSpeedText;
  std::string FWordSpace;
  TCaptionTable FCaptionTable;
  std::array<std::pair<ui::TSpeedButton*, ui::TBevel*>, 5> FButtonBevels{};
  std::string FCatalogueText;
  bool FDocumentActive = false;
};

}  // namespace vexl::setup
