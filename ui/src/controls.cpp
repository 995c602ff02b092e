/*
 * Wraps Win32 windows and common controls in small classes that keep design-unit geometry and
 * scale it by their form's DPI. Each control stores a pointer to itself as a window property, and
 * each form does the same during WM_NCCREATE; ControlOf and FormOf recover these pointers from
 * handles. Child notifications (WM_COMMAND, WM_DRAWITEM, WM_CTLCOLOR*) reach the form, or a panel
 * that forwards them. RouteMessage then hands them to the control's Command, DrawItem or CtlColor.
 * When the DPI changes, the form builds a new font and calls Rescale on each control in FControls
 * before resizing itself.
 */
#include "ui/controls.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "ui/application.h"
#include "vexl/text.h"

namespace vexl::ui {
namespace {

constexpr wchar_t kControlProp[] = L"VexlControl";
constexpr wchar_t kFormProp[] = L"VexlForm";
constexpr wchar_t kPanelClass[] = L"TPanel";
constexpr wchar_t kImageClass[] = L"TImage";
constexpr wchar_t kBevelClass[] = L"TBevel";

// Null for a window without the property, including a form after its destructor removed it.
TForm* FormOf(HWND h) { return static_cast<TForm*>(GetPropW(h, kFormProp)); }

constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED, Windows 8.1 and later

// A function of user32 that older systems lack; null there.
template <class Fn>
Fn User32Function(const char* name) {
  // A name that user32 does not export yields a null pointer, which callers test before use.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The DPI a window is shown at: the per-monitor value where the system has
// it (Windows 10), otherwise the system's.
int WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once per process and kept in a static.
  static const auto getDpi = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpi)
    if (const UINT dpi = getDpi(window)) return int(dpi);
  const win::WindowDC screen(nullptr);
  const int dpi = GetDeviceCaps(screen.get(), LOGPIXELSX);
  // Falls back to 96 when the device reports no DPI.
  return dpi > 0 ? dpi : 96;
}

// The window rectangle around a client rectangle, with the frame of a DPI.
void AdjustForDpi(RECT& rc, DWORD style, DWORD exStyle, int dpi) {
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = User32Function<AdjustFn>("AdjustWindowRectExForDpi");
  // Also falls back when the newer call fails, so the frame is then computed at the system DPI.
  if (!adjust || !adjust(&rc, style, FALSE, exStyle, UINT(dpi))) AdjustWindowRectEx(&rc, style, FALSE, exStyle);
}

// Children of a panel report to the panel; the panel hands on to the form.
LRESULT CALLBACK PanelProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN: {
      TControl* self = ControlOf(h);
      LRESULT result = 0;
      // Forwarded to the owning form's routing, so a control on a panel notifies exactly like one
      // placed on the form. Messages not routed reach DefWindowProcW.
      if (self && self->Form().RouteMessage(msg, wp, lp, result)) return result;
      break;
    }
    case WM_ERASEBKGND: {
      TControl* self = ControlOf(h);
      if (!self) break;
      RECT rc;
      GetClientRect(h, &rc);
      // Paints with the form's background brush so the panel blends into the form.
      FillRect(reinterpret_cast<HDC>(wp), &rc, self->Form().BackgroundBrush());
      return 1;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK ImageProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    // ControlOf is null until Create sets the property; the cast then yields null, and only the
    // begin and end of painting run.
    if (auto* image = dynamic_cast<TImage*>(ControlOf(h))) image->Paint(dc);
    EndPaint(h, &ps);
    return 0;
  }
  // TImage::Paint fills the whole background itself, so erasing here is skipped.
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK BevelProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT rc;
    GetClientRect(h, &rc);
    DrawEdge(dc, &rc, BDR_RAISEDINNER, BF_RECT);
    EndPaint(h, &ps);
    return 0;
  }
  // Mouse input passes through the bevel to the windows beneath it.
  if (msg == WM_NCHITTEST) return HTTRANSPARENT;
  return DefWindowProcW(h, msg, wp, lp);
}

void RegisterOnce(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // An existing class is reused as is.
  if (GetClassInfoExW(TApplication::Get().Instance(), name, &wc)) return;
  // The lookup may have written into wc, so cbSize is set again before registering.
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = TApplication::Get().Instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

// Edits keep their text unselected when the focus arrives by Tab.
LRESULT CALLBACK EditSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  // Clearing DLGC_HASSETSEL stops the dialog manager from selecting the whole text when Tab moves
  // focus into the edit.
  if (msg == WM_GETDLGCODE) return DefSubclassProc(h, msg, wp, lp) & ~DLGC_HASSETSEL;
  return DefSubclassProc(h, msg, wp, lp);
}

}  // namespace

std::string WindowText(HWND handle) {
  const int n = GetWindowTextLengthW(handle);
  // The buffer is one longer than the length to hold the terminator. resize then trims it to the
  // count GetWindowTextW actually copied.
  std::wstring w(std::size_t(n) + 1, L'\0');
  w.resize(GetWindowTextW(handle, w.data(), n + 1));
  return Narrow(w);
}

TControl* ControlOf(HWND handle) { return static_cast<TControl*>(GetPropW(handle, kControlProp)); }

// TControl

TControl::TControl(TForm& form, std::string name, int id) : FForm(form), FName(std::move(name)), FId(id) {}

void TControl::Create(const wchar_t* cls, DWORD style, DWORD exStyle, HWND parent, int left, int top, int width,
                      int height, const std::string& text) {
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  // Geometry is stored in design units, and only scaled values go to the system. The control id
  // travels as the HMENU argument, as Win32 requires for child windows.
  FHandle = CreateWindowExW(exStyle, cls, Wide(text).c_str(), style | WS_CHILD | WS_CLIPSIBLINGS, FForm.Scale(left),
                            FForm.Scale(top), FForm.Scale(width), FForm.Scale(height), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(FId)),
                            TApplication::Get().Instance(), nullptr);
  if (!FHandle) throw std::runtime_error("Cannot create the control " + FName);
  // Set only after creation, so messages sent during CreateWindowExW find no control through
  // ControlOf.
  SetPropW(FHandle, kControlProp, this);
  // Every control uses the form's font; FALSE skips the redraw.
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FForm.Font()), FALSE);
}

// SW_SHOWNA shows the control without activating it.
void TControl::SetVisible(bool visible) { ShowWindow(FHandle, visible ? SW_SHOWNA : SW_HIDE); }
// Reads the control's own WS_VISIBLE style, so it is true even while the form itself is hidden.
bool TControl::Visible() const { return (GetWindowLongW(FHandle, GWL_STYLE) & WS_VISIBLE) != 0; }
void TControl::SetEnabled(bool enabled) { EnableWindow(FHandle, enabled); }
bool TControl::Enabled() const { return IsWindowEnabled(FHandle) != FALSE; }
void TControl::SetText(const std::string& text) { SetWindowTextW(FHandle, Wide(text).c_str()); }
std::string TControl::Text() const { return WindowText(FHandle); }
void TControl::SetBounds(int left, int top, int width, int height) {
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  PlaceScaled();
}
void TControl::PlaceScaled() {
  SetWindowPos(FHandle, nullptr, FForm.Scale(FLeft), FForm.Scale(FTop), FForm.Scale(FWidth), FForm.Scale(FHeight),
               SWP_NOZORDER | SWP_NOACTIVATE);
}
void TControl::Rescale() {
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FForm.Font()), FALSE);
  PlaceScaled();
  Invalidate();
}
RECT TControl::Bounds() const {
  RECT rc;
  GetWindowRect(FHandle, &rc);
  // Converts screen coordinates to the parent's client coordinates. The result is in scaled
  // pixels, not design units.
  MapWindowPoints(HWND_DESKTOP, GetParent(FHandle), reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}
void TControl::Invalidate() { InvalidateRect(FHandle, nullptr, TRUE); }

HBRUSH TControl::CtlColor(HDC dc) {
  // Transparent text over a brush matching the form.
  SetBkMode(dc, TRANSPARENT);
  return FForm.BackgroundBrush();
}

// TLabel

TLabel::TLabel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height,
               bool rightAligned)
    : TControl(form, std::move(name), id), FAutoSize(width == 0 && height == 0) {
  // A width and height of 0 mark an auto-size label. The window still starts at 1x1, and FitText
  // then sizes it.
  Create(L"STATIC", WS_VISIBLE | SS_NOPREFIX | (rightAligned ? SS_RIGHT : SS_LEFT), 0, parent, left, top,
         std::max(width, 1), std::max(height, 1));
  FitText();
}

void TLabel::SetText(const std::string& text) {
  TControl::SetText(text);
  FitText();
  // A transparent label leaves its old text behind unless the parent repaints.
  RECT rc = Bounds();
  // The rectangle is read after FitText and is in parent coordinates, which is what InvalidateRect
  // on the parent expects.
  InvalidateRect(GetParent(FHandle), &rc, TRUE);
}

void TLabel::Rescale() {
  TControl::Rescale();
  FitText();
}

void TLabel::FitText() {
  // Only auto-size labels are resized. Width is the text extent in the form font, with at least 1
  // for empty text; height is one line.
  if (!FAutoSize) return;
  const std::wstring text = Wide(Text());
  SIZE size{0, 0};
  TEXTMETRICW tm{};
  {
    // The inner scope deselects the font and releases the DC before SetWindowPos runs.
    const win::WindowDC dc(FHandle);
    const win::SelectedObject font(dc.get(), FForm.Font());
    GetTextMetricsW(dc.get(), &tm);
    GetTextExtentPoint32W(dc.get(), text.c_str(), int(text.size()), &size);
  }
  SetWindowPos(FHandle, nullptr, 0, 0, std::max<int>(size.cx, 1), tm.tmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// TEdit

TEdit::TEdit(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height)
    : TControl(form, std::move(name), id) {
  Create(L"EDIT", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, parent, left, top, width, height);
  // EditSubclass is installed with subclass id 1. The procedure and id together identify the
  // subclass.
  SetWindowSubclass(FHandle, &EditSubclass, 1, 0);
}

void TEdit::SetReadOnly(bool readOnly) { SendMessageW(FHandle, EM_SETREADONLY, readOnly, 0); }
bool TEdit::ReadOnly() const { return (GetWindowLongW(FHandle, GWL_STYLE) & ES_READONLY) != 0; }

// Each notification code fires at most its one handler, with this edit as the sender.
void TEdit::Command(WORD code) {
  if (code == EN_CHANGE) Fire(OnChange, *this);
  if (code == EN_SETFOCUS) Fire(OnEnter, *this);
  if (code == EN_KILLFOCUS) Fire(OnExit, *this);
}

// A read-only edit takes the colour of an ordinary one.
HBRUSH TEdit::CtlColor(HDC dc) {
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  return GetSysColorBrush(COLOR_WINDOW);
}

TLabeledEdit::TLabeledEdit(TForm& form, std::string name, int id, int labelId, HWND parent, int left, int top,
                           int width, int height, const std::string& label)
    : TEdit(form, std::move(name), id, parent, left, top, width, height) {
  // The label shares the edit's parent and starts auto-sized at the edit's origin; PlaceLabel then
  // moves it above the edit.
  FLabel = std::make_unique<TLabel>(form, Name() + ".EditLabel", labelId, parent, left, top, 0, 0);
  FLabel->SetText(label);
  PlaceLabel();
}

// The label sits 3 design pixels above the edit, as high as its text.
void TLabeledEdit::PlaceLabel() {
  const RECT rc = FLabel->Bounds();
  const int height = rc.bottom - rc.top;
  // The height comes from the label's already-scaled window, while the edit position and the
  // 3-unit gap are scaled from design units. The width stays as FitText set it.
  SetWindowPos(FLabel->Handle(), nullptr, FForm.Scale(FLeft), FForm.Scale(FTop) - height - FForm.Scale(3),
               rc.right - rc.left, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TLabeledEdit::Rescale() {
  TEdit::Rescale();
  FLabel->Rescale();
  PlaceLabel();
}

void TLabeledEdit::SetVisible(bool visible) {
  TEdit::SetVisible(visible);
  FLabel->SetVisible(visible);
}

// TMemo

TMemo::TMemo(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height)
    : TControl(form, std::move(name), id) {
  // Created hidden, without WS_VISIBLE, and read-only.
  Create(L"EDIT", WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_WANTRETURN, WS_EX_CLIENTEDGE,
         parent, left, top, width, height);
}

void TMemo::AddLine(const std::string& line) {
  std::wstring text = Wide(line);
  // CRLF separates lines rather than ending them. The first line therefore has no leading break,
  // and LineCount matches the number of added lines.
  if (GetWindowTextLengthW(FHandle) > 0) text = L"\r\n" + text;
  const int end = GetWindowTextLengthW(FHandle);
  // Moves the caret to the end, so EM_REPLACESEL appends instead of replacing any user selection.
  SendMessageW(FHandle, EM_SETSEL, end, end);
  SendMessageW(FHandle, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

int TMemo::LineCount() const {
  // EM_GETLINECOUNT reports 1 for an empty edit, so emptiness is tested first.
  if (GetWindowTextLengthW(FHandle) == 0) return 0;
  return int(SendMessageW(FHandle, EM_GETLINECOUNT, 0, 0));
}

void TMemo::Clear() { SetWindowTextW(FHandle, L""); }
void TMemo::ShowVerticalScrollBar() {
  SetWindowLongW(FHandle, GWL_STYLE, GetWindowLongW(FHandle, GWL_STYLE) | WS_VSCROLL);
  // SWP_FRAMECHANGED makes the newly added WS_VSCROLL style take effect.
  SetWindowPos(FHandle, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}
void TMemo::Command(WORD code) {
  if (code == EN_SETFOCUS) Fire(OnEnter, *this);
  if (code == EN_KILLFOCUS) Fire(OnExit, *this);
}
HBRUSH TMemo::CtlColor(HDC dc) {
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  return GetSysColorBrush(COLOR_WINDOW);
}

// TProgressBar

TProgressBar::TProgressBar(TForm& form, std::string name, int id, HWND parent, int left, int top, int width,
                           int height)
    : TControl(form, std::move(name), id) {
  Create(PROGRESS_CLASSW, 0, 0, parent, left, top, width, height);
  // The range is 0 to 0 until a caller sets a maximum.
  SetMax(0);
}
// The minimum stays 0, passed as wParam.
void TProgressBar::SetMax(int max) { SendMessageW(FHandle, PBM_SETRANGE32, 0, max); }
// FALSE asks PBM_GETRANGE for the upper limit.
int TProgressBar::Max() const { return int(SendMessageW(FHandle, PBM_GETRANGE, FALSE, 0)); }
void TProgressBar::SetPosition(int position) { SendMessageW(FHandle, PBM_SETPOS, position, 0); }
int TProgressBar::Position() const { return int(SendMessageW(FHandle, PBM_GETPOS, 0, 0)); }

// TPanel

TPanel::TPanel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height)
    : TControl(form, std::move(name), id) {
  RegisterOnce(kPanelClass, &PanelProc);
  // WS_EX_CONTROLPARENT lets dialog Tab navigation enter the panel's children.
  Create(kPanelClass, WS_VISIBLE | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT, parent,
         left, top, width, height);
}

// TComboBoxEx

TComboBoxEx::TComboBoxEx(TForm& form, std::string name, int id, HWND parent, int left, int top, int width,
                         int height)
    : TControl(form, std::move(name), id) {
  // The height of a combo box window includes its opened list.
  Create(WC_COMBOBOXEXW, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, parent, left, top, width,
         height + 200);
}

void TComboBoxEx::AddItem(const std::string& caption, void* data) {
  std::wstring text = Wide(caption);
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_TEXT | CBEIF_LPARAM;
  // -1 appends the item at the end.
  item.iItem = -1;
  // text stays alive through the synchronous SendMessageW call.
  item.pszText = text.data();
  item.lParam = reinterpret_cast<LPARAM>(data);
  SendMessageW(FHandle, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}
void TComboBoxEx::Clear() { SendMessageW(FHandle, CB_RESETCONTENT, 0, 0); }
int TComboBoxEx::Count() const { return int(SendMessageW(FHandle, CB_GETCOUNT, 0, 0)); }
// -1 (CB_ERR) when nothing is selected.
int TComboBoxEx::ItemIndex() const { return int(SendMessageW(FHandle, CB_GETCURSEL, 0, 0)); }
void TComboBoxEx::SetItemIndex(int index) { SendMessageW(FHandle, CB_SETCURSEL, index, 0); }
void* TComboBoxEx::ItemData(int index) const {
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_LPARAM;
  item.iItem = index;
  // An index out of range gives null.
  if (!SendMessageW(FHandle, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
  return reinterpret_cast<void*>(item.lParam);
}
std::string TComboBoxEx::ItemText(int index) const {
  wchar_t buf[1024] = {};
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_TEXT;
  item.iItem = index;
  item.pszText = buf;
  // Longer captions come back cut to 1023 characters plus the terminator.
  item.cchTextMax = 1024;
  if (!SendMessageW(FHandle, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return {};
  return Narrow(item.pszText);
}
void TComboBoxEx::Command(WORD code) {
  if (code == CBN_SELCHANGE) Fire(OnChange, *this);
}

// TImage

TImage::TImage(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height)
    : TControl(form, std::move(name), id) {
  RegisterOnce(kImageClass, &ImageProc);
  Create(kImageClass, WS_VISIBLE, 0, parent, left, top, width, height);
}

bool TImage::LoadBitmapResource(const wchar_t* resourceName) {
  // LR_CREATEDIBSECTION keeps the bitmap as a DIB section instead of converting it to the
  // display's format.
  HBITMAP b = static_cast<HBITMAP>(
      LoadImageW(TApplication::Get().Instance(), resourceName, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!b) return false;
  // FBitmap takes ownership, and the previous bitmap is replaced only after a successful load.
  FBitmap.reset(b);
  Invalidate();
  return true;
}

// Centred, stretched in proportion to the box, the bottom-left colour left out.
void TImage::Paint(HDC dc) {
  RECT rc;
  GetClientRect(FHandle, &rc);
  FillRect(dc, &rc, FForm.BackgroundBrush());
  if (!FBitmap) return;
  BITMAP bm{};
  GetObjectW(FBitmap.get(), sizeof bm, &bm);
  if (bm.bmWidth <= 0 || bm.bmHeight <= 0) return;
  // The client rectangle starts at 0, so right and bottom are the box size.
  const int boxW = rc.right, boxH = rc.bottom;
  // Fits to the box width first, then to the height if the result is too tall. A 200x100 bitmap in
  // a 150x120 box gets 150x75 at (0, 22). A 100x200 bitmap first gives h 300 > 120, so it becomes
  // 60x120 at (45, 0).
  int w = boxW, h = int(double(bm.bmHeight) * boxW / bm.bmWidth);
  if (h > boxH) {
    h = boxH;
    w = int(double(bm.bmWidth) * boxH / bm.bmHeight);
  }
  const int x = (boxW - w) / 2, y = (boxH - h) / 2;
  const win::MemoryDC mem(CreateCompatibleDC(dc));
  const win::SelectedObject picture(mem.get(), FBitmap.get());
  if (Transparent) {
    const COLORREF key = GetPixel(mem.get(), 0, bm.bmHeight - 1);
    TransparentBlt(dc, x, y, w, h, mem.get(), 0, 0, bm.bmWidth, bm.bmHeight, key);
  } else {
    SetStretchBltMode(dc, HALFTONE);
    StretchBlt(dc, x, y, w, h, mem.get(), 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
  }
}

// TBevel

TBevel::TBevel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height)
    : TControl(form, std::move(name), id) {
  RegisterOnce(kBevelClass, &BevelProc);
  Create(kBevelClass, WS_VISIBLE, 0, parent, left, top, width, height);
  // Sent to the bottom of the z-order so sibling controls, such as a framed speed button, paint
  // over it.
  SetWindowPos(FHandle, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TBevel::SetVisible(bool visible) {
  TControl::SetVisible(visible);
  // The button draws a raised edge while its bevel is visible, so it repaints whenever the bevel
  // shows or hides.
  if (Button) Button->Invalidate();
}

// TSpeedButton

TSpeedButton::TSpeedButton(TForm& form, std::string name, int id, HWND parent, int left, int top, int width,
                           int height, const std::string& caption)
    : TControl(form, std::move(name), id) {
  // With BS_OWNERDRAW the parent receives WM_DRAWITEM, which RouteMessage passes on to DrawItem.
  Create(L"BUTTON", WS_VISIBLE | BS_OWNERDRAW, 0, parent, left, top, width, height, caption);
  // Placed at the top of the z-order, above any bevel sent to the bottom.
  SetWindowPos(FHandle, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The subclass data carries this pointer, so SubclassProc needs no property lookup.
  SetWindowSubclass(FHandle, &TSpeedButton::SubclassProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

void TSpeedButton::SetEnabled(bool enabled) {
  TControl::SetEnabled(enabled);
  // Repaints so the caption switches between its normal and engraved drawing.
  Invalidate();
}

void TSpeedButton::Command(WORD code) {
  // A disabled button never clicks, whatever message claims so.
  if (code == BN_CLICKED && Enabled()) Fire(OnClick, *this);
}

LRESULT CALLBACK TSpeedButton::SubclassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) {
  auto* self = reinterpret_cast<TSpeedButton*>(data);
  try {
    // FHot stops tracking from being re-armed on every move. TME_LEAVE delivers one WM_MOUSELEAVE,
    // which clears the flag so the next move arms tracking again.
    if (msg == WM_MOUSEMOVE && !self->FHot) {
      self->FHot = true;
      TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, h, 0};
      TrackMouseEvent(&tme);
      Fire(self->OnMouseEnter, *self);
      self->Invalidate();
    } else if (msg == WM_MOUSELEAVE) {
      self->FHot = false;
      Fire(self->OnMouseLeave, *self);
      self->Invalidate();
    }
  } catch (...) {
    // A handler's exception is shown here, and the message still gets default processing below.
    TApplication::Get().ShowException(std::current_exception());
  }
  return DefSubclassProc(h, msg, wp, lp);
}

void TSpeedButton::DrawItem(const DRAWITEMSTRUCT& item) {
  RECT rc = item.rcItem;
  HDC dc = item.hDC;
  const bool enabled = Enabled();
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  // Background first, then at most one frame: sunken when pressed, raised while the bevel shows,
  // otherwise a grey outline when hot and enabled.
  FillRect(dc, &rc, FForm.BackgroundBrush());
  if (pressed) {
    DrawEdge(dc, &rc, BDR_SUNKENOUTER, BF_RECT);
  } else if (FBevel && FBevel->Visible()) {
    DrawEdge(dc, &rc, BDR_RAISEDINNER, BF_RECT);
  } else if (FHot && enabled) {
    const win::GdiObject<HBRUSH> frame(CreateSolidBrush(RGB(120, 120, 120)));
    FrameRect(dc, &rc, frame.get());
  }
  const std::wstring text = Wide(Text());
  SetBkMode(dc, TRANSPARENT);
  const win::SelectedObject font(dc, FForm.Font());
  // A pressed caption shifts one pixel right and down, along with the sunken edge.
  if (pressed) OffsetRect(&rc, 1, 1);
  if (enabled) {
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    DrawTextW(dc, text.c_str(), int(text.size()), &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  } else {
    // The engraved look of a disabled caption.
    RECT shadow = rc;
    OffsetRect(&shadow, 1, 1);
    SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    DrawTextW(dc, text.c_str(), int(text.size()), &shadow, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    DrawTextW(dc, text.c_str(), int(text.size()), &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
}

// TForm

ATOM TForm::Register(const std::wstring& className) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // An existing class returns 1, a nonzero value standing in for the real atom.
  if (GetClassInfoExW(TApplication::Get().Instance(), className.c_str(), &wc)) return 1;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TForm::StaticWndProc;
  wc.hInstance = TApplication::Get().Instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(wc.hInstance, L"MAINICON");
  wc.lpszClassName = className.c_str();
  // Returns zero if registration fails. The constructor ignores the result, so failure surfaces as
  // CreateWindowExW failing.
  return RegisterClassExW(&wc);
}

namespace {
// DS_MODALFRAME and WS_EX_DLGMODALFRAME give a dialog-style frame with no sizing border.
constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_CLIPCHILDREN;
DWORD FormExStyle(bool topMost) {
  return WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | (topMost ? WS_EX_TOPMOST : 0);
}
}  // namespace

TForm::TForm(const std::wstring& className, const std::string& title, int clientWidth, int clientHeight,
             bool topMost)
    : FClientWidth(clientWidth), FClientHeight(clientHeight) {
  Register(className);
  // One brush per form; the form and its controls paint their backgrounds with it.
  FBrush.reset(CreateSolidBrush(clCream));
  RECT rc{0, 0, clientWidth, clientHeight};
  // This first frame is computed at the system DPI; SizeClientArea redoes it once the window's DPI
  // is known.
  AdjustWindowRectEx(&rc, kFormStyle, FALSE, FormExStyle(topMost));
  // Unless MainFormOnTaskBar is set, the hidden application window owns the form, and an owned
  // top-level window gets no taskbar button.
  const HWND owner = TApplication::Get().MainFormOnTaskBar ? nullptr : TApplication::Get().Handle();
  // this is passed as the create parameter, so StaticWndProc's WM_NCCREATE sets FHandle and the
  // property before later messages arrive.
  FHandle = CreateWindowExW(FormExStyle(topMost), className.c_str(), Wide(title).c_str(), kFormStyle, 0, 0,
                            rc.right - rc.left, rc.bottom - rc.top, owner, nullptr, TApplication::Get().Instance(),
                            this);
  if (!FHandle) throw std::runtime_error("Cannot create the window " + Narrow(className));
  // Laid out for the DPI of the monitor it is on; centred on the desktop.
  FDpi = WindowDpi(FHandle);
  MakeFont();
  SizeClientArea(nullptr);
}

void TForm::MakeFont() {
  // A negative height asks for character height: 11 design units, scaled to the form's DPI.
  FFont.reset(CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma"));
}

void TForm::SizeClientArea(const RECT* suggested) {
  // The stored client size is in design units.
  const int width = Scale(FClientWidth), height = Scale(FClientHeight);
  const DWORD style = DWORD(GetWindowLongW(FHandle, GWL_STYLE));
  const DWORD exStyle = DWORD(GetWindowLongW(FHandle, GWL_EXSTYLE));
  RECT rc{0, 0, width, height};
  AdjustForDpi(rc, style, exStyle, FDpi);
  int w = rc.right - rc.left, h = rc.bottom - rc.top;
  // With no suggestion the form is centred on the primary screen. With WM_DPICHANGED's suggested
  // rectangle, only its top-left corner is used.
  const int x = suggested ? suggested->left : (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
  const int y = suggested ? suggested->top : (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  SetWindowPos(FHandle, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  // Where the frame turns out otherwise than computed, the client area
  // still gets its size.
  RECT client;
  GetClientRect(FHandle, &client);
  // Corrects by the difference: a client area that came out 2 pixels too narrow widens the window
  // by 2.
  if (client.right != width || client.bottom != height) {
    w += width - client.right;
    h += height - client.bottom;
    SetWindowPos(FHandle, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void TForm::SetDpi(int dpi, const RECT* suggested) {
  // A zero or negative DPI from the message is ignored.
  if (dpi <= 0) return;
  FDpi = dpi;
  // The old font stays alive until every control has the new one.
  const win::GdiObject<HFONT> old(FFont.release());
  MakeFont();
  // Must follow MakeFont, because Rescale resends Font() and relays each control out.
  for (const auto& c : FControls) c->Rescale();
  SizeClientArea(suggested);
  InvalidateRect(FHandle, nullptr, TRUE);
}

TForm::~TForm() {
  // A destroyed form is nobody's main form any more.
  if (TApplication::Get().MainForm() == this) TApplication::Get().SetMainForm(nullptr);
  if (FHandle) {
    // The property is removed first, so messages sent during destruction find no form and go to
    // DefWindowProcW.
    RemovePropW(FHandle, kFormProp);
    DestroyWindow(FHandle);
  }
  // The control objects are released after DestroyWindow, which has already destroyed their child
  // windows.
  FControls.clear();
}

void TForm::SetCaption(const std::string& caption) { SetWindowTextW(FHandle, Wide(caption).c_str()); }
std::string TForm::Caption() const { return WindowText(FHandle); }
void TForm::Show() {
  ShowWindow(FHandle, SW_SHOW);
  UpdateWindow(FHandle);
}
bool TForm::Showing() const { return IsWindowVisible(FHandle) != FALSE; }

void TForm::Close() {
  // OnClose runs before the form hides. Closing the main form ends the application; closing any
  // other form only hides it.
  if (OnClose) OnClose();
  ShowWindow(FHandle, SW_HIDE);
  if (TApplication::Get().MainForm() == this) TApplication::Get().Terminate();
}

TControl* TForm::FindControl(const std::string& name) const {
  // Linear search that returns the first control with a matching name.
  for (const auto& c : FControls)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// Used by both the form's procedure and panels. It returns false for other messages, or when the
// source window has no control, so the caller falls back to default handling.
bool TForm::RouteMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case WM_COMMAND: {
      TControl* c = ControlOf(reinterpret_cast<HWND>(lp));
      if (!c) return false;
      // The high word of wParam is the notification code.
      c->Command(HIWORD(wp));
      result = 0;
      return true;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      TControl* c = ControlOf(item->hwndItem);
      if (!c) return false;
      c->DrawItem(*item);
      // TRUE tells the system the item was drawn.
      result = TRUE;
      return true;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN: {
      TControl* c = ControlOf(reinterpret_cast<HWND>(lp));
      if (!c) return false;
      // The returned brush becomes the message result, as the WM_CTLCOLOR messages require.
      result = reinterpret_cast<LRESULT>(c->CtlColor(reinterpret_cast<HDC>(wp)));
      return true;
    }
  }
  return false;
}

LRESULT TForm::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  LRESULT result = 0;
  if (RouteMessage(msg, wp, lp, result)) return result;
  switch (msg) {
    case WM_ERASEBKGND: {
      RECT rc;
      GetClientRect(FHandle, &rc);
      FillRect(reinterpret_cast<HDC>(wp), &rc, FBrush.get());
      return 1;
    }
    case WM_SHOWWINDOW:
      // A nonzero wParam means the window is being shown, not hidden.
      if (wp && OnShow) OnShow();
      break;
    case WM_CLOSE:
      // WM_CLOSE never reaches DefWindowProcW, so Close hides the window instead of destroying it.
      Close();
      return 0;
    case kDpiChanged:
      // The low word of wParam is the new X DPI, and lParam points to the system's suggested
      // window rectangle.
      SetDpi(LOWORD(wp), reinterpret_cast<const RECT*>(lp));
      return 0;
  }
  return DefWindowProcW(FHandle, msg, wp, lp);
}

LRESULT CALLBACK TForm::StaticWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no form and get
  // default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    auto* form = static_cast<TForm*>(cs->lpCreateParams);
    form->FHandle = h;
    SetPropW(h, kFormProp, form);
  }
  TForm* form = FormOf(h);
  if (!form) return DefWindowProcW(h, msg, wp, lp);
  // An exception must not cross the system's frames: show it here, as the
  // application's standard display does.
  try {
    return form->WndProc(msg, wp, lp);
  } catch (...) {
    TApplication::Get().ShowException(std::current_exception());
    return 0;
  }
}

}  // namespace vexl::ui
