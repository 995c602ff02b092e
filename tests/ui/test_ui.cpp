// The Win32 GUI layer under Wine: the worker hand-over and the message loop
// of the application object and the controls.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ui/application.h"
#include "ui/controls.h"

using namespace vexl::ui;

namespace {

class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool once = [] {
      TApplication::Get().Initialize(GetModuleHandleW(nullptr));
      return true;
    }();
    (void)once;
  }
};

// Runs a worker on a std::thread and waits for it the way the window does:
// serving what it queues for the main thread meanwhile.
template <class F>
void RunWorker(F body) {
  std::thread worker(body);
  TApplication::Get().WaitServing(worker);
  EXPECT_FALSE(worker.joinable());
}

TEST_F(UiTest, QueuedActionsRunOnTheMainThreadInOrder) {
  TApplication& app = TApplication::Get();
  const DWORD mainThread = GetCurrentThreadId();
  std::vector<int> seen;
  bool allOnMain = true;
  RunWorker([&] {
    for (int i = 0; i < 200; ++i)
      app.Queue([&, i] {
        seen.push_back(i);
        allOnMain = allOnMain && GetCurrentThreadId() == mainThread;
      });
    // Synchronize waits for its action, and so for everything queued before.
    app.Synchronize([&] { seen.push_back(-1); });
  });
  ASSERT_EQ(seen.size(), 201u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(seen.back(), -1);
  EXPECT_TRUE(allOnMain);
}

TEST_F(UiTest, SynchronizeHandsAnExceptionBackToTheWorker) {
  std::string caught;
  RunWorker([&] {
    try {
      TApplication::Get().Synchronize([] { throw std::runtime_error("control is gone"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "control is gone");
}

TEST_F(UiTest, OnTheMainThreadQueueRunsAtOnce) {
  int n = 0;
  TApplication::Get().Queue([&] { ++n; });
  EXPECT_EQ(n, 1);
}

TEST_F(UiTest, MessageLoopCallsTheIdleHandlerAndEndsOnTerminate) {
  TApplication& app = TApplication::Get();
  int idles = 0;
  std::atomic<bool> stop{false};
  app.OnIdle = [&] {
    ++idles;
    if (idles == 3) {
      app.OnIdle = nullptr;  // a handler may remove itself
      stop = true;
    }
  };
  // A worker wakes the loop until the handler has run three times, then
  // ends the loop through a queued action.
  std::thread worker([&] {
    while (!stop) {
      app.Queue([] {});
      Sleep(10);
    }
    app.Queue([&] { app.Terminate(); });
  });
  app.Run();
  worker.join();
  EXPECT_EQ(idles, 3);
  EXPECT_FALSE(app.OnIdle);
  EXPECT_TRUE(app.Terminated());
  // Drain the quit message for the next test.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

class TTestForm : public TForm {
 public:
  TTestForm() : TForm(L"TUiTestForm", "Test form", 300, 200, false) {}
};

TEST_F(UiTest, ControlsHoldWhatTheyAreGiven) {
  TTestForm form;
  EXPECT_EQ(form.Caption(), "Test form");
  RECT rc;
  GetClientRect(form.Handle(), &rc);
  EXPECT_EQ(rc.right, 300);
  EXPECT_EQ(rc.bottom, 200);

  auto& label = form.Add<TLabel>("Label", 10, form.Handle(), 5, 5);
  label.SetText("short");
  const int shortWidth = label.Bounds().right - label.Bounds().left;
  label.SetText("a much longer label text");
  EXPECT_GT(label.Bounds().right - label.Bounds().left, shortWidth);
  EXPECT_EQ(label.Text(), "a much longer label text");

  auto& edit = form.Add<TLabeledEdit>("Edit", 11, 12, form.Handle(), 10, 60, 100, 21, "Caption:");
  EXPECT_EQ(edit.EditLabel().Text(), "Caption:");
  EXPECT_LT(edit.EditLabel().Bounds().bottom, 60);
  int changes = 0;
  edit.OnChange = [&](TControl&) { ++changes; };
  edit.SetText("C:\\Caf\xC3\xA9");
  EXPECT_EQ(edit.Text(), "C:\\Caf\xC3\xA9");
  EXPECT_EQ(changes, 1);
  edit.SetVisible(false);
  EXPECT_FALSE(edit.Visible());
  EXPECT_FALSE(edit.EditLabel().Visible());
  edit.SetReadOnly(true);
  EXPECT_TRUE(edit.ReadOnly());

  auto& combo = form.Add<TComboBoxEx>("Combo", 13, form.Handle(), 10, 100, 150, 22);
  int a = 1, b = 2;
  combo.AddItem("first", &a);
  combo.AddItem("second \xE2\x82\xAC", &b);
  EXPECT_EQ(combo.Count(), 2);
  EXPECT_EQ(combo.ItemIndex(), -1);
  combo.SetItemIndex(1);
  EXPECT_EQ(combo.ItemIndex(), 1);
  EXPECT_EQ(combo.ItemData(1), &b);
  EXPECT_EQ(combo.ItemText(1), "second \xE2\x82\xAC");
  EXPECT_EQ(combo.ItemData(5), nullptr);
  int selected = 0;
  combo.OnChange = [&](TControl&) { ++selected; };
  SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(13, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo.Handle()));
  EXPECT_EQ(selected, 1);

  auto& bar = form.Add<TProgressBar>("Bar", 14, form.Handle(), 10, 130, 100, 20);
  EXPECT_EQ(bar.Max(), 0);
  bar.SetMax(1000);
  bar.SetPosition(400);
  EXPECT_EQ(bar.Max(), 1000);
  EXPECT_EQ(bar.Position(), 400);

  auto& memo = form.Add<TMemo>("Memo", 15, form.Handle(), 120, 5, 150, 50);
  EXPECT_EQ(memo.LineCount(), 0);
  memo.AddLine("one");
  memo.AddLine("two");
  EXPECT_EQ(memo.LineCount(), 2);
  EXPECT_EQ(memo.Text(), "one\r\ntwo");

  auto& button = form.Add<TSpeedButton>("Button", 16, form.Handle(), 200, 150, 72, 25, "Press");
  int clicks = 0;
  button.OnClick = [&](TControl&) { ++clicks; };
  SendMessageW(button.Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(clicks, 1);
  button.SetEnabled(false);
  SendMessageW(button.Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(clicks, 1);  // a disabled button is not clicked

  EXPECT_EQ(form.FindControl("Combo"), &combo);
  EXPECT_EQ(form.FindControl("None"), nullptr);
  EXPECT_EQ(ControlOf(combo.Handle()), &combo);
}

// Hover is what the button hears: a pointer move makes it hot once and
// fires the enter event; the leave message ends it. Sent straight to the
// button (no real pointer), so nothing depends on where the pointer is.
TEST_F(UiTest, SpeedButtonHoverFollowsItsPointerMessages) {
  TTestForm form;
  auto& button = form.Add<TSpeedButton>("Button", 16, form.Handle(), 10, 10, 72, 25, "Press");
  int enters = 0, leaves = 0;
  button.OnMouseEnter = [&](TControl&) { ++enters; };
  button.OnMouseLeave = [&](TControl&) { ++leaves; };
  EXPECT_FALSE(button.Hot());
  SendMessageW(button.Handle(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  SendMessageW(button.Handle(), WM_MOUSEMOVE, 0, MAKELPARAM(6, 5));
  EXPECT_TRUE(button.Hot());
  EXPECT_EQ(enters, 1);  // one enter however many moves
  EXPECT_EQ(leaves, 0);
  SendMessageW(button.Handle(), WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(button.Hot());
  EXPECT_EQ(leaves, 1);
  SendMessageW(button.Handle(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(enters, 2);
}

// A main form that is destroyed is no longer the application's main form:
// nothing is left that could show a message over a freed window.
TEST_F(UiTest, DestroyedMainFormIsForgotten) {
  TApplication& app = TApplication::Get();
  {
    TTestForm form;
    app.SetMainForm(&form);
    EXPECT_EQ(app.MainForm(), &form);
  }
  EXPECT_EQ(app.MainForm(), nullptr);
  // Another form's end leaves the main form alone.
  TTestForm main;
  app.SetMainForm(&main);
  { TTestForm other; }
  EXPECT_EQ(app.MainForm(), &main);
  app.SetMainForm(nullptr);
}

TEST_F(UiTest, AnExceptionInAHandlerDoesNotCrossTheSystemFrames) {
  TTestForm form;
  auto& button = form.Add<TSpeedButton>("Button", 16, form.Handle(), 10, 10, 72, 25, "Press");
  button.OnClick = [](TControl&) { throw std::runtime_error("handler failed"); };
  // The standard display shows the message in a box; read it and close it.
  std::string shown;
  std::thread closer([&] {
    for (int i = 0; i < 600; ++i) {
      // The box counts once it shows with its texts.
      HWND box = FindWindowW(L"#32770", nullptr);
      if (box && IsWindowVisible(box)) {
        std::string texts;
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) texts += WindowText(c) + "|";
        if (texts.find("handler failed") != std::string::npos || i == 599) {
          shown = texts;
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return;
        }
      }
      Sleep(50);
    }
    if (HWND box = FindWindowW(L"#32770", nullptr)) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  SendMessageW(button.Handle(), BM_CLICK, 0, 0);
  closer.join();
  EXPECT_NE(shown.find("handler failed."), std::string::npos) << shown;
  EXPECT_TRUE(IsWindow(button.Handle()));
}

}  // namespace
