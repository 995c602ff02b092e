// A form with named controls at fixed bounds, over Win32 and the common
// controls 6: labels, edits with labels, a memo, progress bars, a panel, an
// extended combo box, an image, bevels and flat owner-drawn buttons. Texts
// are UTF-8. Every control knows its form; the form owns its controls.
//
// Bounds and font sizes are design pixels at 96 DPI. The form scales them by
// the DPI of its monitor when it is created and again when the monitor's
// DPI changes (WM_DPICHANGED), so the window keeps its proportions at any
// scaling; Bounds() answers in the screen's pixels.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/handle.h"

namespace vexl::ui {

class TForm;
class TControl;

using TNotifyEvent = std::function<void(TControl& sender)>;

// clCream of the classic colour table.
inline constexpr COLORREF clCream = RGB(255, 251, 240);

class TControl {
 public:
  TControl(TForm& form, std::string name, int id);
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  const std::string& Name() const { return FName; }
  HWND Handle() const { return FHandle; }
  int Id() const { return FId; }
  TForm& Form() const { return FForm; }

  // Free integer of the control.
  int Tag = 0;

  virtual void SetVisible(bool visible);
  // The control's own visibility, whatever its parents show.
  bool Visible() const;
  virtual void SetEnabled(bool enabled);
  bool Enabled() const;
  virtual void SetText(const std::string& text);
  std::string Text() const;
  // In design pixels.
  void SetBounds(int left, int top, int width, int height);
  RECT Bounds() const;  // in pixels, in the parent's client coordinates
  void Invalidate();
  // Applies the form's font and scale to the control again.
  virtual void Rescale();

  TNotifyEvent OnClick, OnChange, OnEnter, OnExit, OnMouseEnter, OnMouseLeave;

  // Called by the form for the messages that their parent receives.
  virtual void Command(WORD code) {}
  virtual void DrawItem(const DRAWITEMSTRUCT& item) {}
  virtual HBRUSH CtlColor(HDC dc);

 protected:
  void Create(const wchar_t* cls, DWORD style, DWORD exStyle, HWND parent, int left, int top, int width,
              int height, const std::string& text = {});
  static void Fire(const TNotifyEvent& event, TControl& sender) {
    if (event) event(sender);
  }

  void PlaceScaled();

  TForm& FForm;
  std::string FName;
  int FId;
  HWND FHandle = nullptr;
  int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;  // design pixels
};

class TLabel : public TControl {
 public:
  // Width and height 0: the label takes the size of its text.
  TLabel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width = 0, int height = 0,
         bool rightAligned = false);
  void SetText(const std::string& text) override;
  void Rescale() override;

 private:
  void FitText();
  bool FAutoSize;
};

class TEdit : public TControl {
 public:
  TEdit(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  void SetReadOnly(bool readOnly);
  bool ReadOnly() const;
  void Command(WORD code) override;
  HBRUSH CtlColor(HDC dc) override;
};

// An edit with its label 3 pixels above it; the label shows and hides with it.
class TLabeledEdit : public TEdit {
 public:
  TLabeledEdit(TForm& form, std::string name, int id, int labelId, HWND parent, int left, int top, int width,
               int height, const std::string& label);
  TLabel& EditLabel() { return *FLabel; }
  void SetVisible(bool visible) override;
  void Rescale() override;

 private:
  void PlaceLabel();
  std::unique_ptr<TLabel> FLabel;
};

class TMemo : public TControl {
 public:
  TMemo(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  void AddLine(const std::string& line);
  int LineCount() const;
  void Clear();
  void ShowVerticalScrollBar();
  void Command(WORD code) override;
  HBRUSH CtlColor(HDC dc) override;
};

class TProgressBar : public TControl {
 public:
  TProgressBar(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  void SetMax(int max);
  int Max() const;
  void SetPosition(int position);
  int Position() const;
};

// A plain container window; its children's notifications go to the form.
class TPanel : public TControl {
 public:
  TPanel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
};

// An extended combo box in drop-down-list style; each entry carries a
// pointer that it does not own.
class TComboBoxEx : public TControl {
 public:
  TComboBoxEx(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  void AddItem(const std::string& caption, void* data);
  void Clear();
  int Count() const;
  int ItemIndex() const;
  void SetItemIndex(int index);
  void* ItemData(int index) const;
  std::string ItemText(int index) const;
  void Command(WORD code) override;
};

// A bitmap, drawn centred and stretched in proportion; with Transparent the
// colour of its bottom-left pixel shows the parent's background.
class TImage : public TControl {
 public:
  TImage(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  bool LoadBitmapResource(const wchar_t* resourceName);
  bool HasPicture() const { return bool(FBitmap); }
  bool Transparent = true;
  void Paint(HDC dc);

 private:
  win::GdiObject<HBITMAP> FBitmap;
};

// A raised frame.
class TBevel : public TControl {
 public:
  TBevel(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height);
  void SetVisible(bool visible) override;
  // The button that lies on this bevel, repainted when the bevel changes.
  class TSpeedButton* Button = nullptr;
};

// A flat owner-drawn push button. Its face shows the raised frame of a
// visible bevel below it; without one it is flat, framed only while hovered.
class TSpeedButton : public TControl {
 public:
  TSpeedButton(TForm& form, std::string name, int id, HWND parent, int left, int top, int width, int height,
               const std::string& caption);
  void SetBevel(TBevel* bevel) {
    FBevel = bevel;
    if (bevel) bevel->Button = this;
  }
  bool Hot() const { return FHot; }
  void SetEnabled(bool enabled) override;
  void Command(WORD code) override;
  void DrawItem(const DRAWITEMSTRUCT& item) override;

 private:
  static LRESULT CALLBACK SubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  TBevel* FBevel = nullptr;
  bool FHot = false;
};

// A top-level window built from a layout: a client area of fixed size in the
// centre of the desktop, a dialog border, one font and a background colour.
class TForm {
 public:
  TForm(const std::wstring& className, const std::string& title, int clientWidth, int clientHeight,
        bool topMost);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  HWND Handle() const { return FHandle; }
  // The DPI the form is laid out for, and design pixels at that DPI.
  int Dpi() const { return FDpi; }
  int Scale(int designPixels) const { return MulDiv(designPixels, FDpi, 96); }
  // Lays the form out again for another DPI: font, controls and the size of
  // the client area. A suggested window rectangle (from WM_DPICHANGED) gives
  // the new position.
  void SetDpi(int dpi, const RECT* suggested = nullptr);
  HFONT Font() const { return FFont.get(); }
  HBRUSH BackgroundBrush() const { return FBrush.get(); }

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  void Show();
  void Close();  // runs OnClose, then hides the form and ends the program's loop
  bool Showing() const;

  // Adds a control that the form owns and returns it.
  template <class T, class... Args>
  T& Add(Args&&... args) {
    auto c = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T& ref = *c;
    FControls.push_back(std::move(c));
    return ref;
  }
  TControl* FindControl(const std::string& name) const;

  std::function<void()> OnShow, OnClose;

 protected:
  virtual LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);

 private:
  friend class TApplication;
  friend class TPanel;
  static LRESULT CALLBACK StaticWndProc(HWND, UINT, WPARAM, LPARAM);
  static ATOM Register(const std::wstring& className);
  void MakeFont();
  void SizeClientArea(const RECT* suggested);

  HWND FHandle = nullptr;
  int FDpi = 96;
  int FClientWidth, FClientHeight;  // design pixels
  win::GdiObject<HFONT> FFont;
  win::GdiObject<HBRUSH> FBrush;
  std::vector<std::unique_ptr<TControl>> FControls;

 public:
  // Routes a parent's notification to the control it concerns; true when
  // handled (result in result).
  bool RouteMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
};

// The control that a window handle belongs to, or null.
TControl* ControlOf(HWND handle);

// The text of any window, as UTF-8.
std::string WindowText(HWND handle);

}  // namespace vexl::ui
