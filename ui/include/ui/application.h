// The application object: the message loop with its idle handler, the
// application's own (hidden) window, the integer Tag, the standard display
// of an exception, and the hand-over of work from other threads to the main
// thread in the order in which it was queued.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "win/handle.h"

namespace vexl::ui {

class TForm;

class TApplication {
 public:
  static TApplication& Get();

  // Registers the window classes, loads the common controls and creates the
  // application's window. Call once on the main thread.
  void Initialize(HINSTANCE instance);
  HINSTANCE Instance() const { return FInstance; }
  HWND Handle() const { return FHandle; }

  // Free text that start-up hands to the main form before it exists.
  std::string Hint;
  // Free integer of the program.
  int Tag = 0;
  // What the program returns when it ends.
  int ExitCode = 0;
  // The main form keeps a task-bar button of its own only when this is set.
  bool MainFormOnTaskBar = false;
  std::string Title;

  // Runs after each emptying of the message queue while assigned.
  std::function<void()> OnIdle;

  void SetMainForm(TForm* form) { FMainForm = form; }
  TForm* MainForm() const { return FMainForm; }

  // Runs the message loop until Terminate.
  void Run();
  void Terminate();
  bool Terminated() const { return FTerminated; }

  // Shows the message of an exception in a message box owned by the main
  // form; an exception that is no std::exception shows an empty message.
  void ShowException(const std::exception& e);
  void ShowException(std::exception_ptr e);

  // Worker hand-over. Queue runs the action on the main thread later, in
  // queue order; Synchronize does the same and waits for it. Both run the
  // action at once when called on the main thread.
  void Queue(std::function<void()> action);
  void Synchronize(const std::function<void()>& action);
  // Runs the queued actions (main thread only); true when any ran.
  bool CheckSynchronize();
  // Waits for a handle (a thread) while still carrying out what other threads
  // queue for the main thread.
  void WaitServing(HANDLE handle);
  // The same for a worker on a std::thread; joins it afterwards.
  void WaitServing(std::thread& worker);
  bool IsMainThread() const { return GetCurrentThreadId() == FMainThreadId; }

 private:
  TApplication() = default;
  static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);

  HINSTANCE FInstance = nullptr;
  HWND FHandle = nullptr;
  DWORD FMainThreadId = 0;
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  std::mutex FLock;
  std::condition_variable FDone;
  std::deque<std::function<void()>> FQueue;
  win::Handle FQueueEvent;
};

inline constexpr UINT WM_VEXL_SYNC = WM_APP + 0x51;

}  // namespace vexl::ui
