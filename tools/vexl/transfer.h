// What the transfer commands of vexl share: the exit status of a transfer
// state, the advice on a secret kept out of a plain connection, and the
// progress line on a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "vexl/client.h"
#include "vexl/speedometer.h"

namespace vexl::cli {

// The exit status of a transfer's outcome (the table of vexl --help).
int ExitStatus(TQXTransferState s);

// What the maker can do when the client kept a password or cryptogram
// back from a connection outside TLS ("" when it kept nothing back): a
// line for standard error.
std::string WithheldHint(const TVEXLClient& client);

// Progress of a transfer on standard error, only on a terminal: a line
// redrawn at most every 128 ms, and once more when the data is in. An
// upload names its step (compressing, enciphering, sending): each gets a
// line of its own. A label (which file of several) goes first.
class TProgress {
 public:
  explicit TProgress(TVEXLClient& client);
  void SetLabel(std::string label) { FLabel = std::move(label); }

 private:
  void Show();

  TQXSpeedometer FMeter;
  std::int64_t FCount = 0;
  std::string FStep, FLabel;
};

}  // namespace vexl::cli
