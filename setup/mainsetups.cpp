/*
 * Implements the installer window TMainSetup: the constructor creates and places the controls,
 * wires their handlers and sets the client's fixed settings, and main then calls FormCreate, which
 * must come before anything else uses FBuffer, FRegistry or the mode. FormCreate reads either the
 * uninstall record beside the executable or a catalogue fetched (and, with a maker's key,
 * verified) from the launch address into FBuffer. In both cases the text lands in FCatalogueText,
 * which ReadCatalogue parses into XMLDocument to fill the captions and the product list. Choosing
 * a product, editing the two paths and browsing for folders then read and write the selected
 * catalogue node, while ShowStage switches the layout between choosing, busy and finished.
 */
#include "mainsetups.h"

#include <shlobj.h>

#include <stdexcept>

#include "layout.h"
#include "record.h"
#include "signedform.h"
#include "ui/application.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::setup {

using namespace layout;
using ui::TApplication;
using win::IncludeTrailingBackslash;

namespace {

// String-table id read by FormCreate; a non-empty entry there replaces the socket word "WHO" set
// in the constructor.
constexpr int kUninstallStringResource = 10072;

// The shell's folder dialog opens on the folder handed in as its data.
int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM, LPARAM data) {
  // A wParam of 1 tells the dialog that data is a path string rather than an item list; data is
  // startWide from BtnFindPathClick, which lives until SHBrowseForFolderW returns.
  if (message == BFFM_INITIALIZED) SendMessageW(window, BFFM_SETSELECTIONW, 1, data);
  return 0;
}

// Finds every non-overlapping match case-insensitively by searching the upper-cased copy but
// copying from s, so text outside the matches keeps its case; an empty what returns s unchanged.
std::string ReplaceText(const std::string& s, const std::string& what, const std::string& with) {
  const std::string up = UpperAscii(s), key = UpperAscii(what);
  std::string out;
  std::size_t from = 0;
  // The search resumes past each match and never rescans the output, so replacing doubled
  // backslashes turns a run of three into two, not one.
  for (std::size_t at; !key.empty() && (at = up.find(key, from)) != std::string::npos; from = at + key.size())
    out += s.substr(from, at - from) + with;
  return out + s.substr(from);
}

// The file's bytes; none when it cannot be read.
std::string ReadWholeFile(const std::string& path) {
  // A read failure and an empty file both give an empty string here.
  Expected<std::string> bytes = ReadFileBytes(path);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::string BrowseStartFolder(const std::string& editText, const std::string& baseDir, bool installPath) {
  std::string start;
  if (installPath) {
    start = ReplaceText(editText, "%ProgramPath%", baseDir);
    // For example "App" with base "C:\Program Files\" has no ':' and becomes "C:\Program
    // Files\App", while "D:\App" is kept as it is.
    if (start.find(':') == std::string::npos) start = baseDir + start;
  } else {
    start = baseDir + editText;
  }
  start = ReplaceText(start, "\\\\", "\\");
  // "C:\Program Files\App" that does not exist becomes "C:\Program Files\"; with no backslash or
  // colon, find_last_of gives npos, npos + 1 wraps to 0 and the result is empty.
  if (!DirectoryExists(start)) start = start.substr(0, start.find_last_of("\\:") + 1);
  return start;
}

// Members are initialized in the header's declaration order, so PanelProduct must stay declared
// before Product, whose parent is PanelProduct's window. Each bevel shares its rectangle with the
// button of the same name, which is what the hover handlers rely on.
TMainSetup::TMainSetup()
    : TForm(kWindowClass, "Online install", 484, 322, true),
      LogoImage(Add<ui::TImage>("LogoImage", idLogoImage, Handle(), 318, 31, 128, 64)),
      LabelProduct(Add<ui::TLabel>("LabelProduct", idLabelProduct, Handle(), 40, 38)),
      LabelStep(Add<ui::TLabel>("LabelStep", idLabelStep, Handle(), 40, 104)),
      Status(Add<ui::TLabel>("Status", idStatus, Handle(), 56, 138)),
      LabelSpeed(Add<ui::TLabel>("LabelSpeed", idLabelSpeed, Handle(), 352, 138, 69, 13, true)),
      LabelOverall(Add<ui::TLabel>("LabelOverall", idLabelOverall, Handle(), 56, 189)),
      InstallPath(Add<ui::TLabeledEdit>("InstallPath", idInstallPath, idInstallPathLabel, Handle(), 56, 154, 354, 21,
                                        "Inistall Path:")),
      StartFolder(Add<ui::TLabeledEdit>("StartFolder", idStartFolder, idStartFolderLabel, Handle(), 56, 205, 354, 21,
                                        "Shortcut folder:")),
      ProgressNow(Add<ui::TProgressBar>("ProgressNow", idProgressNow, Handle(), 56, 153, 372, 22)),
      InstallMsg(Add<ui::TMemo>("InstallMsg", idInstallMsg, Handle(), 40, 123, 406, 124)),
      ProgressBar(Add<ui::TProgressBar>("ProgressBar", idProgressBar, Handle(), 56, 204, 372, 22)),
      PanelProduct(Add<ui::TPanel>("PanelProduct", idPanelProduct, Handle(), 40, 57, 225, 22)),
      Product(Add<ui::TComboBoxEx>("Product", idProduct, PanelProduct.Handle(), 0, 0, 225, 22)),
      BevelFindPath(Add<ui::TBevel>("BevelFindPath", idBevelFindPath, Handle(), 416, 153, 22, 22)),
      BevelFindShort(Add<ui::TBevel>("BevelFindShort", idBevelFindShort, Handle(), 416, 204, 22, 22)),
      BevelUninstall(Add<ui::TBevel>("BevelUninstall", idBevelUninstall, Handle(), 40, 271, 72, 25)),
      BevelInstall(Add<ui::TBevel>("BevelInstall", idBevelInstall, Handle(), 243, 271, 72, 25)),
      BevelCancel(Add<ui::TBevel>("BevelCancel", idBevelCancel, Handle(), 374, 271, 72, 25)),
      BtnFindPath(Add<ui::TSpeedButton>("BtnFindPath", idBtnFindPath, Handle(), 416, 153, 22, 22, "...")),
      BtnFindShort(Add<ui::TSpeedButton>("BtnFindShort", idBtnFindShort, Handle(), 416, 204, 22, 22, "...")),
      BtnUninstall(Add<ui::TSpeedButton>("BtnUninstall", idBtnUninstall, Handle(), 40, 271, 72, 25, "Uninstall")),
      BtnInstall(Add<ui::TSpeedButton>("BtnInstall", idBtnInstall, Handle(), 243, 271, 72, 25, "Install")),
      BtnCancel(Add<ui::TSpeedButton>("BtnCancel", idBtnCancel, Handle(), 374, 271, 72, 25, "Cencel")) {
  LabelProduct.SetText("Select product and Version:");
  // The busy and finished controls stay hidden until ShowStage or a refused catalogue shows them.
  for (ui::TControl* c : {static_cast<ui::TControl*>(&InstallMsg), static_cast<ui::TControl*>(&Status),
                          static_cast<ui::TControl*>(&LabelSpeed), static_cast<ui::TControl*>(&ProgressNow),
                          static_cast<ui::TControl*>(&LabelOverall), static_cast<ui::TControl*>(&ProgressBar)})
    c->SetVisible(false);
  LabelOverall.SetText("Overall progress:");
  // Both operations wait for ProductChange, which enables them for a chosen product.
  BtnUninstall.SetEnabled(false);
  BtnInstall.SetEnabled(false);

  Product.OnChange = [this](ui::TControl& s) { ProductChange(s); };
  // Both edits share one handler each: EditChange counts changes in Tag, and EditExit writes back
  // only when that count is non-zero.
  InstallPath.OnChange = StartFolder.OnChange = [this](ui::TControl& s) { EditChange(s); };
  InstallPath.OnExit = StartFolder.OnExit = [this](ui::TControl& s) { EditExit(s); };
  InstallMsg.OnEnter = [this](ui::TControl& s) { InstallMsgEnter(s); };
  // One handler serves both browse buttons; BtnFindPathClick tells them apart by the sender's
  // address.
  BtnFindPath.OnClick = BtnFindShort.OnClick = [this](ui::TControl& s) { BtnFindPathClick(s); };
  BtnCancel.OnClick = [this](ui::TControl& s) { BtnCancelClick(s); };
  // A click arrives through the window's procedure, which an exception must
  // not cross: what the request throws is shown here.
  BtnInstall.OnClick = [this](ui::TControl& s) {
    try {
      BtnInstallClick(s);
    } catch (...) {
      TApplication::Get().ShowException(std::current_exception());
    }
  };
  BtnUninstall.OnClick = [this](ui::TControl& s) {
    try {
      BtnUninstallClick(s);
    } catch (...) {
      TApplication::Get().ShowException(std::current_exception());
    }
  };
  // These are wired before FormCreate, so the catalogue download there already reports through the
  // work handlers.
  VEXLClient.Work().OnWorkBegin = [this](WorkMode m, std::int64_t max) { IdTCPWorkBegin(m, max); };
  VEXLClient.Work().OnWork = [this](WorkMode m, std::int64_t count) { IdTCPWork(m, count); };
  VEXLClient.Work().OnWorkEnd = [this](WorkMode m) { IdTCPWorkEnd(m); };
  // The hover handlers find their bevel in FButtonBevels, which FormCreate fills; before that,
  // hovering changes nothing.
  for (ui::TSpeedButton* b : {&BtnUninstall, &BtnInstall, &BtnCancel, &BtnFindPath, &BtnFindShort}) {
    b->OnMouseEnter = [this](ui::TControl& s) { BtnMouseEnter(s); };
    b->OnMouseLeave = [this](ui::TControl& s) { BtnMouseLeave(s); };
  }
  OnShow = [this] { FormShow(); };

  // The client as the window's settings make it.
  VEXLClient.SetVEXLCore(&VEXLCore);
  // Default socket word; FormCreate replaces it when the string resource holds text.
  VEXLClient.SetSocketWord("WHO");
  VEXLClient.SetUsername("<INSTALL>");
  VEXLClient.SetPassword("");
  VEXLClient.SetTextEncoding("Unicode");
  VEXLClient.SetConnectTimeout(3000);
  VEXLClient.SetReadTimeout(3000);

  // No task-bar button: the application's window is a tool window.
  SetWindowLongW(TApplication::Get().Handle(), GWL_EXSTYLE, WS_EX_TOOLWINDOW);
}

// The destructor runs the same cleanup as FormDestroy, so the worker is stopped before the members
// below go away.
TMainSetup::~TMainSetup() { FormDestroy(); }

void TMainSetup::FormShow() { ShowWindow(TApplication::Get().Handle(), SW_HIDE); }

void TMainSetup::FormDestroy() {
  // Stopping the worker comes first, before FBuffer, FSpeedometer, FRequest and FRegistry are
  // released.
  StopWorker();
  if (TApplication::Get().OnIdle) TApplication::Get().OnIdle = nullptr;
  FBuffer.reset();
  FSpeedometer.reset();
  FRequest = {};
  FRestartList.clear();
  FRegistry.reset();
}

void TMainSetup::FormCreate() {
  FSetupMode = smNormal;

  wchar_t word[260] = {};
  // A return of zero (no such string) or an empty first character keeps the current socket word.
  if (LoadStringW(TApplication::Get().Instance(), kUninstallStringResource, word, 260) > 0 && word[0])
    VEXLClient.SetSocketWord(Narrow(word));

  // The trailing backslash lets later code append relative paths directly, as BrowseStartFolder
  // does with baseDir + editText.
  FProgramDir = IncludeTrailingBackslash(GetSpecialFolder(CSIDL_PROGRAM_FILES));
  FProgramsDir = IncludeTrailingBackslash(GetSpecialFolder(CSIDL_COMMON_PROGRAMS));
  FDesktopDir = IncludeTrailingBackslash(GetSpecialFolder(CSIDL_COMMON_DESKTOPDIRECTORY));

  FExePath = win::ExecutablePath();
  // std::max keeps any higher Tag already set; main starts the removal script for any non-zero
  // Tag.
  if (RunsFromInternetCache(FExePath, GetSpecialFolder(CSIDL_INTERNET_CACHE)))
    TApplication::Get().Tag = std::max(TApplication::Get().Tag, 1);

  // The access mask is set per product in ProductChange, where 64-bit products add
  // KEY_WOW64_64KEY.
  FRegistry = std::make_unique<win::TRegistry>(HKEY_LOCAL_MACHINE);
  FRequest = {};
  FRestartList.clear();
  FSpeedometer = std::make_unique<TQXSpeedometer>();
  // FBuffer must exist before ResolveAddressAndFetch and CatalogueFailed, which clear and fill it.
  FBuffer = std::make_unique<MemoryStream>();

  FUILanguage = GetSystemDefaultUILanguage();
  FLookup = TCatalogueLookup(FUILanguage);
  FExeDir = ExtractFilePath(FExePath);

  FCaptionTable = TCaptionTable();
  FWordSpace = " ";
  FButtonBevels = {{{&BtnUninstall, &BevelUninstall},
                    {&BtnInstall, &BevelInstall},
                    {&BtnCancel, &BevelCancel},
                    {&BtnFindPath, &BevelFindPath},
                    {&BtnFindShort, &BevelFindShort}}};
  for (auto& [button, bevel] : FButtonBevels) button->SetBevel(bevel);

  LogoImage.LoadBitmapResource(L"LOGO");

  FTrustStore = engine::MachineTrustStore();
  // An executable with the uninstaller's name works from the record in its own folder; any other
  // name fetches the catalogue from its launch address.
  if (IsUninstallerName(FExePath)) {
    FSetupMode = smUninstall;
    SetCaption(BtnUninstall.Text());
    PanelProduct.SetEnabled(false);
    // Nothing in the folder is read while another run works there.
    if (TakeFolderLock(FExeDir)) {
      RecoverFolder(FExeDir);
      const std::string recordPath = FExeDir + engine::kUninstallRecordName;
      if (FileExists(recordPath)) {
        const std::string bytes = ReadWholeFile(recordPath);
        FRecordTrust = engine::RecordTrust(FTrustStore.get(), FExeDir, recordPath, bytes);
        FCatalogueText = DecodeCatalogueText(bytes);
      }
    }
  } else {
    // The maker's key is read before the fetch, because ResolveAddressAndFetch verifies the
    // catalogue with it.
    FMakerKey = ReadMakerKey(FExePath);
    ResolveAddressAndFetch();
  }

  // Comes after the mode is final, since both branches above may change FSetupMode.
  SetModeControls();
  ShowStage(0, nullptr);
  if (FCatalogueRefused) InstallMsg.SetVisible(true);  // the reason shows in the empty window

  // Without catalogue text the product list stays empty, and Install and Uninstall stay disabled.
  if (!FCatalogueText.empty()) ReadCatalogue();
}

void TMainSetup::ResolveAddressAndFetch() {
  // The slot reader is passed as a callback, so the executable's bytes are read only if
  // ResolveLaunchAddress calls it.
  const TLaunchAddress launch = ResolveLaunchAddress(TApplication::Get().Hint, [this] {
    // The file's own bytes hold the slot; the buffer is emptied afterwards.
    std::string slot = ReadAddressSlot(FExePath);
    FBuffer->Clear();
    return slot;
  });
  FSetupMode = launch.Mode;
  if (launch.ProductPanelDisabled) PanelProduct.SetEnabled(false);
  // The mode is already stored, so a launch without server or path still gets its mode's controls.
  if (launch.Server.empty() && launch.CataloguePath.empty()) return;
  // The TLS port is applied only when there is a server to apply it to.
  VEXLClient.SetServer(launch.Secure && !launch.Server.empty() ? WithTlsPort(launch.Server) : launch.Server);
  if (launch.Secure) {
    // Every session inside TLS, the server checked by the system's
    // authorities and the host as the address names it.
    TlsClientSettings tls;
    tls.Enabled = true;
    VEXLClient.SetTls(tls);
  }
  // A server without a catalogue path stays set on the client, so ProductChange can still enable
  // Install.
  if (VEXLClient.Server().empty() || launch.CataloguePath.empty()) return;
  UseWindowsProxy();
  FBuffer->Clear();
  if (VEXLClient.Download(launch.CataloguePath, FBuffer.get(), 0) != tsSuccessed) {
    // The window stays empty, as for a server that cannot be reached; the
    // line says why (a certificate that failed its check names the check).
    const std::string why = VEXLClient.LastError();
    CatalogueFailed("Cannot fetch the catalogue " + launch.CataloguePath + " from " + VEXLClient.Server() +
                    (why.empty() ? std::string() : ": " + why));
    return;
  }
  // A key slot that failed to read refuses the catalogue with its own error instead of verifying;
  // without a key slot the catalogue is used unverified.
  if (FMakerKey.Present) {
    const Error e = FMakerKey.Error.empty() ? publish::VerifyCatalogue(FBuffer->Data(), FMakerKey.Key)
                                            : Error::Fail(FMakerKey.Error);
    if (!e.ok()) {
      RefuseCatalogue(launch.CataloguePath, e.Message());
      return;
    }
  }
  // FCatalogueText is set only on success, so every return above leaves it empty and FormCreate
  // skips ReadCatalogue.
  FCatalogueText = DecodeCatalogueText(FBuffer->Data());
}

void TMainSetup::RefuseCatalogue(const std::string& path, const std::string& why) {
  CatalogueFailed("Catalogue " + path + " refused: " + why);
}

void TMainSetup::CatalogueFailed(const std::string& line) {
  FBuffer->Clear();
  AddMessage(line);
  // An update leaves the line in the installed product's log.
  if (FSetupMode != smNormal && FileExists(FExeDir + engine::kUninstallRecordName)) {
    FLog.SetFolder(FExeDir);
    FLog.SetFolder({});
  }
  // FormCreate reads this flag to show the memo holding the reason.
  FCatalogueRefused = true;
}

// Uninstall mode shows only the Uninstall button; every mode other than smNormal also locks both
// paths and their browse buttons and renames Install to "Update".
void TMainSetup::SetModeControls() {
  const bool uninstall = FSetupMode == smUninstall;
  BtnUninstall.SetVisible(uninstall);
  BevelUninstall.SetVisible(uninstall);
  BtnInstall.SetVisible(!uninstall);
  BevelInstall.SetVisible(!uninstall);
  if (FSetupMode != smNormal) {
    BtnInstall.SetText("Update");
    for (ui::TLabeledEdit* e : {&InstallPath, &StartFolder}) e->SetReadOnly(true);
    BtnFindPath.SetEnabled(false);
    BtnFindShort.SetEnabled(false);
  }
}

void TMainSetup::ReadCatalogue() {
  // load_buffer copies the text, so FCatalogueText may change later without affecting the parsed
  // document.
  const pugi::xml_parse_result parsed = XMLDocument.load_buffer(
      FCatalogueText.data(), FCatalogueText.size(), pugi::parse_default | pugi::parse_comments, pugi::encoding_utf8);
  if (!parsed) {
    // FDocumentActive stays false, so SelectedProduct and EditExit do nothing on a failed parse.
    XMLDocument.reset();
    TApplication::Get().ShowException(std::runtime_error(
        "The setup catalogue is not well-formed XML: " + std::string(parsed.description()) + " at character " +
        std::to_string(parsed.offset)));
    return;
  }
  FDocumentActive = true;
  const pugi::xml_node root = XMLDocument.document_element();
  const pugi::xml_node captions = root.child("Captions");
  // The true argument passes fallback to FindLanguageNode, so a block can be found even without a
  // match for the system language.
  const pugi::xml_node block = captions ? FindLanguageNode(captions, true) : pugi::xml_node();
  if (block) {
    FWordSpace = WordSpaceOf(FLookup, block);
    SetCaption(GetCaption(block, "Title", Caption()));
    // Each key's current text is the default, so a key missing from the catalogue keeps its
    // built-in caption.
    for (const char* key : kCaptionKeys) FCaptionTable.Captions[key] = GetCaption(block, key, FCaptionTable[key]);
    LabelProduct.SetText(GetCaption(block, "Select", LabelProduct.Text()));
    InstallPath.EditLabel().SetText(GetCaption(block, "InstallPath", InstallPath.EditLabel().Text()));
    StartFolder.EditLabel().SetText(GetCaption(block, "StartFolder", StartFolder.EditLabel().Text()));
    LabelOverall.SetText(GetCaption(block, "Progress", LabelOverall.Text()));
    BtnUninstall.SetText(GetCaption(block, "Uninstall", BtnUninstall.Text()));
    BtnInstall.SetText(GetCaption(block, FSetupMode == smNormal ? "Install" : "Update", BtnInstall.Text()));
    BtnCancel.SetText(GetCaption(block, "Cancel", BtnCancel.Text()));
  }
  // Each item keeps the raw node pointer; SelectedProduct rebuilds the node from it, which holds
  // only while XMLDocument is neither reset nor reloaded.
  for (const TProductEntry& entry : ReadProductList(FLookup, root, *FRegistry, FProgramDir, FProgramsDir))
    Product.AddItem(entry.Caption, entry.Node.internal_object());
}

// Nothing in the window changes in smSilent.
void TMainSetup::ShowStage(int stage, ui::TSpeedButton* button) {
  if (FSetupMode == smSilent) return;
  const bool choosing = stage == 0, busy = stage == 1, finished = stage == 2;
  const std::string buttonCaption = button ? button->Text() : std::string();

  InstallPath.SetVisible(choosing);
  BtnFindPath.SetVisible(choosing && !InstallPath.ReadOnly());
  if (choosing) {
    // From ProductChange (button is BtnInstall), StartFolder keeps the visibility it set from the
    // Shortcuts node; otherwise it is shown. Its browse button appears only when the edit is
    // visible and editable.
    if (button != &BtnInstall) StartFolder.SetVisible(true);
    BtnFindShort.SetVisible(button == &BtnInstall ? StartFolder.Visible() && !StartFolder.ReadOnly()
                                                  : !StartFolder.ReadOnly());
  } else {
    StartFolder.SetVisible(false);
    BtnFindShort.SetVisible(false);
  }
  // Each bevel follows its browse button, so a hidden button leaves no frame behind.
  BevelFindPath.SetVisible(BtnFindPath.Visible());
  BevelFindShort.SetVisible(BtnFindShort.Visible());
  for (ui::TControl* c : {static_cast<ui::TControl*>(&Status), static_cast<ui::TControl*>(&LabelSpeed),
                          static_cast<ui::TControl*>(&ProgressNow), static_cast<ui::TControl*>(&LabelOverall),
                          static_cast<ui::TControl*>(&ProgressBar)})
    c->SetVisible(busy);
  if (finished) InstallMsg.SetVisible(true);

  if (choosing) LabelStep.SetText(FCaptionTable["Setup"] + ":");
  if (busy) LabelStep.SetText(FCaptionTable["ProcessOf"] + FWordSpace + buttonCaption + ":");
  if (finished) {
    LabelStep.SetText(buttonCaption + FWordSpace + FCaptionTable["Detail"] + ":");
    BtnCancel.SetText(FCaptionTable["Exit"]);
    BtnCancel.Invalidate();
    // After an install only Uninstall is enabled and after an uninstall only Install; a null
    // button disables both.
    BtnInstall.SetEnabled(button == &BtnUninstall);
    BtnUninstall.SetEnabled(button == &BtnInstall);
  }
}

pugi::xml_node TMainSetup::SelectedProduct() const {
  if (!FDocumentActive) return {};
  const int index = Product.ItemIndex();
  if (index < 0) return {};
  // The item data is the pointer stored by ReadCatalogue.
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(Product.ItemData(index)));
}

void TMainSetup::ProductChange(ui::TControl&) {
  // While a run works its product stays the chosen one.
  if (FRunning) return;
  const pugi::xml_node node = SelectedProduct();
  if (!node) return;
  FRegistry->SetAccess(KEY_ALL_ACCESS);
  FProgramDir = GetSpecialFolder(CSIDL_PROGRAM_FILES);
  const std::string arch = GetNodeValue(node, "Architecture", false);
  if (IsWin64Target(arch)) {
    FRegistry->SetAccess(KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    // Worked case: "C:\Program Files (x86)\" loses its backslash, then "(x86)" leaves "C:\Program
    // Files ", and the TrimRight below gives "C:\Program Files\".
    if (!FProgramDir.empty() && FProgramDir.back() == '\\') FProgramDir.pop_back();
    if (EndsWithText(FProgramDir, "(x86)")) FProgramDir.resize(FProgramDir.size() - 5);
  }
  FProgramDir = IncludeTrailingBackslash(std::string(TrimRight(FProgramDir)));

  InstallPath.SetText(GetNodeValue(node, "InstallPath", false));
  StartFolder.SetText(GetNodeValue(node, "StartFolder", true));
  const pugi::xml_node shortcuts = node.child("Shortcuts");
  // The shortcut folder is offered only when the product's Shortcuts node has at least one child.
  StartFolder.SetVisible(shortcuts && shortcuts.first_child());
  // The counters are zeroed after the texts are set, so text put in by the code is not written
  // back by EditExit as if typed.
  InstallPath.Tag = 0;
  StartFolder.Tag = 0;
  ShowStage(0, &BtnInstall);
  // Install needs a server to download from.
  BtnInstall.SetEnabled(!VEXLClient.Server().empty());

  BtnUninstall.SetEnabled(false);
  const std::string key = GetNodeValue(node, "Uninstall", false);
  // The key is only opened, not created, and is closed again at once; Uninstall is enabled only
  // when it exists.
  if (!key.empty() && FRegistry->OpenKey(kUninstallKeyBase + key, false)) {
    BtnUninstall.SetEnabled(true);
    FRegistry->CloseKey();
  }
}

void TMainSetup::EditChange(ui::TControl& sender) { sender.Tag += 1; }

void TMainSetup::EditExit(ui::TControl& sender) {
  if (!FDocumentActive || Product.ItemIndex() < 0 || sender.Tag == 0) return;
  sender.Tag = 0;
  const pugi::xml_node node = SelectedProduct();
  if (!node) return;
  // The control's name ("InstallPath" or "StartFolder") is also the name of the catalogue element
  // that ProductChange reads.
  pugi::xml_node child = node.child(sender.Name().c_str());
  if (!child) return;
  // The shortcut folder is stored per language, matching the language lookup ProductChange uses to
  // read it.
  if (&sender == &StartFolder)
    SetLanguageValue(FLookup, child, sender.Text());
  else
    SetNodeText(child, sender.Text());
}

void TMainSetup::BtnFindPathClick(ui::TControl& sender) {
  const bool forPath = &sender == &BtnFindPath;
  ui::TLabeledEdit& edit = forPath ? InstallPath : StartFolder;
  // The install path is browsed from the drives and the shortcut folder from the common Start-menu
  // Programs folder.
  const int rootFolder = forPath ? CSIDL_DRIVES : CSIDL_COMMON_PROGRAMS;
  const std::string start = BrowseStartFolder(edit.Text(), forPath ? FProgramDir : FProgramsDir, forPath);

  const std::wstring title = Wide(edit.EditLabel().Text());
  std::wstring startWide = Wide(start);
  wchar_t displayName[MAX_PATH] = {};
  win::CoTaskMem<ITEMIDLIST> root;
  // The result is not checked; if the call fails, root stays empty and pidlRoot is null, which the
  // shell treats as the desktop.
  SHGetSpecialFolderLocation(Handle(), rootFolder, root.put());
  BROWSEINFOW info{};
  info.hwndOwner = Handle();
  info.pidlRoot = root.get();
  info.pszDisplayName = displayName;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = &BrowseCallback;
  info.lParam = reinterpret_cast<LPARAM>(startWide.c_str());
  // CoTaskMem takes the returned item list, so it is freed on each return below.
  const win::CoTaskMem<ITEMIDLIST> chosen(SHBrowseForFolderW(&info));
  if (!chosen) return;
  wchar_t path[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(chosen.get(), path)) return;
  const std::string chosenPath = IncludeTrailingBackslash(Narrow(path));
  edit.SetText(StripFolder(chosenPath, forPath ? FProgramDir : FProgramsDir));
  // The browse ends without the edit losing focus, so the write-back is called here; it still acts
  // only when the edit's change counter is non-zero.
  EditExit(edit);
}

void TMainSetup::BtnMouseEnter(ui::TControl& sender) {
  // A disabled button keeps its bevel while hovered.
  if (!sender.Enabled()) return;
  for (auto& [button, bevel] : FButtonBevels)
    if (button == &sender) bevel->SetVisible(false);
}

void TMainSetup::BtnMouseLeave(ui::TControl& sender) {
  // The bevel returns only if its button is still visible, so a button hidden meanwhile leaves no
  // frame.
  for (auto& [button, bevel] : FButtonBevels)
    if (button == &sender) bevel->SetVisible(button->Visible());
}

void TMainSetup::BtnCancelClick(ui::TControl&) { Close(); }

void TMainSetup::InstallMsgEnter(ui::TControl&) {
  // The scroll bar appears only once the memo holds more than seven lines.
  if (InstallMsg.LineCount() > 7) InstallMsg.ShowVerticalScrollBar();
}

}  // namespace vexl::setup
