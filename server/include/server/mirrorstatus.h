// The record of a replica's last mirror pass: "vexl-server mirror" writes
// it after every pass into its folder below the root (replaced
// atomically), and the replica's server reads it for /metrics, /healthz
// and the status page, so the two processes share nothing else.
//
//   ROOT/.vexl-meta/mirror/last-pass.txt, one NAME=VALUE a line:
//   started_ms, ended_ms      the last pass (Unix time in milliseconds)
//   result                    ok or failed
//   error                     why it failed (one line)
//   files_copied              catalogues and other files it fetched
//   bytes_received            as rsync counted them
//   held, removed             files held for the next pass, removed
//   last_success_ms           the end of the last pass that succeeded
//   current_since_ms          the start of the last pass that succeeded with
//                             nothing held: every catalogue the primary
//                             served then is in place here since
//   passes, failed_passes     how many passes have been recorded
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/mirror.h"
#include "vexl/error.h"

namespace vexl {

struct MirrorPassRecord {
  std::int64_t StartedMs = 0, EndedMs = 0;
  bool Succeeded = false;
  std::string Error;
  std::uint64_t FilesCopied = 0, BytesReceived = 0, Held = 0, Removed = 0;
  std::int64_t LastSuccessMs = 0;
  std::int64_t CurrentSinceMs = 0;
  std::uint64_t Passes = 0, FailedPasses = 0;
};

// The record file below a root.
std::string MirrorPassFile(const std::string& root);

// The record after a pass that ran from startedMs to endedMs, carrying over
// what the previous record knew of earlier passes.
MirrorPassRecord NextMirrorPassRecord(const std::optional<MirrorPassRecord>& previous, std::int64_t startedMs,
                                      std::int64_t endedMs, const Expected<MirrorReport>& pass);

std::string FormatMirrorPassRecord(const MirrorPassRecord& record);
// Fails with the line that is wrong.
Expected<MirrorPassRecord> ParseMirrorPassRecord(std::string_view text);

// Reads the record below root; fails when there is none (no pass has
// recorded one) or it cannot be read.
Expected<MirrorPassRecord> ReadMirrorPassRecord(const std::string& root);
// Writes the record of a pass below root (the mirror's folder must exist:
// the pass makes it).
Error RecordMirrorPass(const std::string& root, std::int64_t startedMs, std::int64_t endedMs,
                       const Expected<MirrorReport>& pass);

// Unix time now in milliseconds.
std::int64_t UnixMillisecondsNow();

}  // namespace vexl
