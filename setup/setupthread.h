// The install worker: one thread that runs the window's install with the
// thread's own continue test. It is created suspended, started once, and
// freed by the window (StopWorker) after it has ended.
//
//   created ──Start──> running ──ExecuteSetup returns or throws──> ended
//                         │
//                         └──Terminate (Cancel, window closed)──> IsActive false;
//                            the run stops at its next continue test
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vexl::setup {

class TQXSetupThread {
 public:
  // body: what Execute runs, handed the continue test IsActive.
  explicit TQXSetupThread(std::function<void(const std::function<bool()>&)> body) : FBody(std::move(body)) {}
  // Waits for a started thread that was not waited for.
  ~TQXSetupThread();
  TQXSetupThread(const TQXSetupThread&) = delete;
  TQXSetupThread& operator=(const TQXSetupThread&) = delete;

  void Start();
  // True while the thread has not been told to terminate.
  bool IsActive() const { return !FTerminated; }
  void Terminate() { FTerminated = true; }
  // True once the run has returned or thrown.
  bool Finished() const { return FFinished; }
  std::thread& Thread() { return FThread; }

 private:
  // The thread's body: COM for the thread, the run, then terminated and
  // finished whatever the run did.
  void Execute();

  std::function<void(const std::function<bool()>&)> FBody;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
};

}  // namespace vexl::setup
