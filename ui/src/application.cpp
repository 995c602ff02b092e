/*
 * Runs the program's single main-thread message loop and lets worker threads hand work to that
 * thread. Initialize must come first: it records the main thread id, registers and creates a
 * hidden window, and makes an auto-reset event. Queue appends an action under FLock, then signals
 * the event and posts WM_VEXL_SYNC to the hidden window. CheckSynchronize drains that queue,
 * reached either from WndProc or from WaitServing, which blocks on a handle while still serving
 * the queue. Synchronize builds on Queue and waits on FDone until the action has run. Exceptions
 * from idle handlers and queued actions end in ShowException's message box.
 */
#include "ui/application.h"

#include <commctrl.h>

#include <pthread.h>

#include <stdexcept>

#include "ui/controls.h"
#include "vexl/text.h"

namespace vexl::ui {

// A function-local static, built on the first call; C++11 makes that construction thread-safe, so
// worker threads may call Get too.
TApplication& TApplication::Get() {
  static TApplication app;
  return app;
}

LRESULT CALLBACK TApplication::WndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // This is the hidden window's only message of its own: it drains the actions handed over by
  // Queue.
  if (msg == WM_VEXL_SYNC) {
    Get().CheckSynchronize();
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

void TApplication::Initialize(HINSTANCE instance) {
  FInstance = instance;
  FMainThreadId = GetCurrentThreadId();
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_USEREX_CLASSES |
                                           ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TApplication::WndProc;
  wc.hInstance = instance;
  wc.lpszClassName = L"TApplication";
  wc.hIcon = LoadIconW(instance, L"MAINICON");
  RegisterClassExW(&wc);
  // A zero-size, never shown top-level window: the owner of the main form
  // and the target of the worker hand-over.
  FHandle = CreateWindowExW(0, L"TApplication", Wide(Title).c_str(),
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr,
                            nullptr, instance, nullptr);
  // The second FALSE makes the event auto-reset, so each wake of WaitServing clears it. One signal
  // covers any number of queued actions, because CheckSynchronize empties the whole queue.
  FQueueEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

void TApplication::Run() {
  MSG msg;
  while (!FTerminated) {
    // Polls instead of blocking, so that once the queue is empty OnIdle runs before the thread
    // sleeps.
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        FTerminated = true;
        break;
      }
      const HWND dialog = FMainForm ? FMainForm->Handle() : nullptr;
      // Gives the main form dialog keyboard handling, such as Tab between WS_TABSTOP controls. A
      // message it handles is not dispatched again.
      if (dialog && IsDialogMessageW(dialog, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      continue;
    }
    try {
      if (OnIdle) {
        auto idle = OnIdle;  // the handler may unassign itself
        idle();
      }
    } catch (...) {
      ShowException(std::current_exception());
    }
    // Sleeps until new input arrives, so OnIdle runs once per burst of messages rather than in a
    // busy loop.
    if (!FTerminated) MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
  }
}

void TApplication::Terminate() {
  FTerminated = true;
  // The flag alone would not wake Run while it sleeps in MsgWaitForMultipleObjects; the posted
  // WM_QUIT does.
  PostQuitMessage(0);
}

void TApplication::ShowException(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '.' || static_cast<unsigned char>(text.back()) <= ' ')) text.pop_back();
  if (!text.empty()) text += '.';
  // The main form owns the box only while it is visible; otherwise the hidden application window
  // owns it.
  const HWND owner = FMainForm && IsWindowVisible(FMainForm->Handle()) ? FMainForm->Handle() : FHandle;
  MessageBoxW(owner, Wide(text).c_str(), Wide(Title).c_str(), MB_OK | MB_ICONSTOP);
}

void TApplication::ShowException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ShowException(ex);
  } catch (...) {
    // A non-standard exception shows with empty text under the title.
    ShowException(std::runtime_error(""));
  }
}

void TApplication::Queue(std::function<void()> action) {
  // On the main thread the action runs at once, ahead of any actions still waiting in the queue.
  if (IsMainThread()) {
    action();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQueue.push_back(std::move(action));
  }
  // Both signals are needed: the posted message is seen by Run's loop, and the event by
  // WaitServing, which does not pump messages.
  SetEvent(FQueueEvent.get());
  PostMessageW(FHandle, WM_VEXL_SYNC, 0, 0);
}

void TApplication::Synchronize(const std::function<void()>& action) {
  if (IsMainThread()) {
    action();
    return;
  }
  // done and failure live on this worker's stack; the wait below keeps them alive until the main
  // thread has finished with them.
  bool done = false;
  std::exception_ptr failure;
  Queue([&] {
    try {
      action();
    } catch (...) {
      failure = std::current_exception();
    }
    // Setting done under FLock means the worker cannot miss the notification between testing the
    // predicate and going to sleep.
    std::lock_guard<std::mutex> lock(FLock);
    done = true;
    FDone.notify_all();
  });
  std::unique_lock<std::mutex> lock(FLock);
  FDone.wait(lock, [&] { return done; });
  lock.unlock();
  // An exception from the action is rethrown on the calling worker instead of being shown by
  // CheckSynchronize.
  if (failure) std::rethrow_exception(failure);
}

bool TApplication::CheckSynchronize() {
  bool any = false;
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // FLock is held only while one action is taken, so an action may itself call Queue or take
      // FLock, as Synchronize's wrapper does.
      if (FQueue.empty()) return any;
      action = std::move(FQueue.front());
      FQueue.pop_front();
    }
    any = true;
    try {
      action();
    } catch (...) {
      ShowException(std::current_exception());
    }
  }
}

void TApplication::WaitServing(HANDLE handle) {
  const HANDLE handles[2] = {handle, FQueueEvent.get()};
  for (;;) {
    // Index 1 is the queue event: serve it and keep waiting. Any other result ends the wait after
    // a last drain.
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) {
      CheckSynchronize();
      continue;
    }
    CheckSynchronize();
    return;
  }
}

void TApplication::WaitServing(std::thread& worker) {
  // A thread that was already joined, or never started, is skipped.
  if (!worker.joinable()) return;
  // The posix thread model keeps the system's handle of the thread.
  if (HANDLE h = pthread_gethandle(worker.native_handle())) WaitServing(h);
  // Joins whether or not a handle was found, then serves anything the thread queued just before it
  // ended.
  worker.join();
  CheckSynchronize();
}

}  // namespace vexl::ui
