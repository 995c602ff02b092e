// The progress display while a worker runs: the transfer bar and the speed
// text from the client's work events (raised on the worker), the step and
// speed labels at idle time, the worker's end, and stopping the worker.
//
//   worker thread                              main thread
//   IdTCPWork* ── bar changes, queued ───────> carried out in queue order
//              └─ FSpeedText (under lock) ───> DoIdleEvent: Status, LabelSpeed
//   ExecuteSetup ends: finished ─────────────> DoIdleEvent: idle handler off,
//                                              "AUTO" closes the window
//   StopWorker: terminate, wait while serving the queue, free
#include <algorithm>

#include "mainsetups.h"
#include "ui/application.h"

namespace vexl::setup {

using ui::TApplication;

bool TMainSetup::LiveWorker() const {
  const TQXSetupThread* worker = FLiveThread.load();
  return worker && worker->IsActive();
}

void TMainSetup::IdTCPWorkBegin(WorkMode, std::int64_t workCountMax) {
  if (!LiveWorker()) return;
  FNowPosition = 0;
  TApplication::Get().Queue([this, workCountMax] {
    ProgressNow.SetRange64(workCountMax);
    ProgressNow.SetPosition64(0);
  });
  FSpeedometer->Reset(workCountMax);
}

void TMainSetup::IdTCPWork(WorkMode, std::int64_t workCount) {
  if (!LiveWorker()) return;
  // The bar follows every count; counts that come faster than the window
  // takes them are handed over as the latest one.
  FNowPosition = workCount;
  if (!FNowPending.exchange(true))
    TApplication::Get().Queue([this] {
      FNowPending = false;
      ProgressNow.SetPosition64(FNowPosition);
    });
  if (FSpeedometer->Refresh(workCount)) SetSpeedText(FSpeedometer->Text());
}

void TMainSetup::IdTCPWorkEnd(WorkMode) {
  if (!LiveWorker()) return;
  TApplication::Get().Queue([this] { ProgressNow.SetPosition64(ProgressNow.Max64()); });
  FSpeedometer->Reset(0);
}

void TMainSetup::DoIdleEvent() {
  TApplication& app = TApplication::Get();
  // What the worker queued before it ended is shown before its end is seen.
  app.CheckSynchronize();
  const std::string status = StatusText(), speed = SpeedText();
  if (Status.Text() != status) Status.SetText(status);
  if (LabelSpeed.Text() != speed) LabelSpeed.SetText(speed);
  if (!FSetupThread) return;
  if (FSetupThread->Finished() || !FSetupThread->IsActive()) {
    app.OnIdle = nullptr;
    if (FSetupThread->Finished()) RunEnded();
    if (FSetupMode == smAuto) Close();
  }
}

void TMainSetup::StopWorker() {
  if (!FSetupThread) return;
  FSetupThread->Terminate();
  TApplication::Get().WaitServing(FSetupThread->Thread());
  FLiveThread = nullptr;
  FSetupThread.reset();
}

}  // namespace vexl::setup
