/*
 * Shared by the transfer commands: exit codes for transfer states, advice on a withheld secret,
 * and a progress line. TProgress hooks the client's step and work callbacks, and its speedometer
 * decides when a work report redraws the line.
 */
#include "transfer.h"

#include <algorithm>
#include <cstdio>

#include "terminal.h"

namespace vexl::cli {

int ExitStatus(TQXTransferState s) {
  switch (s) {
    case tsSuccessed:
    case tsHistory: return 0;
    case tsUnknown: return 3;
    case tsFailed: return 4;
    case tsCancel: return 5;
    case tsError: return 6;
    case tsTimeout: return 7;
    case tsInexistent: return 8;
    case tsSpaceFull: return 9;
    case tsLocked: return 10;
    case tsUnallowed: return 11;
    case tsConnect: return 12;
  }
  // Reached only for a value outside the listed cases; it counts as no usable answer.
  return 3;
}

std::string WithheldHint(const TVEXLClient& client) {
  const std::string& what = client.WithheldSecret();
  if (what.empty()) return {};
  const char* from = what == "password" ? "VEXL_PASSWORD" : "VEXL_CRYPTOGRAM";
  return "vexl: the " + what + " comes from " + from + "; connect with vexls:// (or --tls), or give " +
         "--password-outside-tls to send it outside TLS all the same" +
         (what == "password" ? ", or unset VEXL_PASSWORD for a login without one" : "") + "\n";
}

TProgress::TProgress(TVEXLClient& client) {
  if (!IsTerminal(stderr)) return;
  // The callbacks capture this, so the TProgress must outlive the transfers that fire them.
  client.Core().OnSendStep = [this](const std::string& step) { FStep = step; };
  client.Work().OnWorkBegin = [this](WorkMode, std::int64_t max) {
    FMeter.Reset(max);
    FCount = 0;
  };
  client.Work().OnWork = [this](WorkMode, std::int64_t count) {
    FCount = count;
    if (FMeter.Refresh(count)) Show();
  };
  client.Work().OnWorkEnd = [this](WorkMode) {
    // The final refresh and redraw show the finished count even when the throttle skipped the last
    // report; the line end then keeps that line on screen.
    FMeter.Refresh(FCount);
    Show();
    std::fputs("\n", stderr);
    std::fflush(stderr);
  };
}

void TProgress::Show() {
  const std::string speed = FMeter.Text();
  const std::int64_t max = FMeter.WorkMax();
  // The count is clamped to the maximum so the percentage stops at 100: 300 of 1200 bytes gives
  // 25.
  const unsigned rate = max > 0 ? unsigned(std::min<std::int64_t>(FCount, max) * 100 / max) : 0;
  std::fprintf(stderr, "\r%s%s%s%s%3u%%  %lld of %lld bytes%s%s  %us   ", FLabel.c_str(), FLabel.empty() ? "" : "  ",
               FStep.c_str(), FStep.empty() ? "" : "  ", rate, static_cast<long long>(FCount),
               static_cast<long long>(max), speed.empty() ? "" : "  ", speed.c_str(), unsigned(FMeter.Seconds()));
  std::fflush(stderr);
}

}  // namespace vexl::cli
