// The record of the last mirror pass, written by the mirror and read by the
// replica's server.
#include "server/mirrorstatus.h"

#include <chrono>

#include "server/atomicfile.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// Keeps at most the first 1024 bytes and turns every byte below 0x20 (newline, tab, other control
// bytes) into a space, so the text fits on one key=value line of the record. Bytes 0x80 and above
// pass unchanged because of the unsigned cast, which leaves UTF-8 sequences intact.
std::string OneLine(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 1024)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

}  // namespace

std::string MirrorPassFile(const std::string& root) { return MirrorFolder(root) + "/last-pass.txt"; }

// Wall-clock milliseconds since the Unix epoch. The record's times and the lag computed by the
// monitor are all in this unit.
std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts from a default record and carries over only the two timestamps and the two running
// totals; every per-pass field comes from this pass. For example, with a previous record of
// Passes=5 and FailedPasses=1, a failing pass gives Passes=6 and FailedPasses=2. It also keeps
// LastSuccessMs and CurrentSinceMs and leaves the file and byte counts at their defaults.
MirrorPassRecord NextMirrorPassRecord(const std::optional<MirrorPassRecord>& previous, std::int64_t startedMs,
                                      std::int64_t endedMs, const Expected<MirrorReport>& pass) {
  MirrorPassRecord r;
  if (previous) {
    r.LastSuccessMs = previous->LastSuccessMs;
    r.CurrentSinceMs = previous->CurrentSinceMs;
    r.Passes = previous->Passes;
    r.FailedPasses = previous->FailedPasses;
  }
  r.StartedMs = startedMs;
  r.EndedMs = endedMs;
  r.Succeeded = pass.ok();
  ++r.Passes;
  // The early return is why a failed pass changes neither LastSuccessMs nor CurrentSinceMs.
  if (!pass) {
    r.Error = OneLine(pass.error().Message());
    ++r.FailedPasses;
    return r;
  }
  // Both staged and copied files count as fetched.
  r.FilesCopied = pass->Staged.size() + pass->Copied.size();
  r.BytesReceived = pass->BytesReceived;
  r.Held = pass->Held.size();
  r.Removed = pass->Removed.size();
  // The success time is the pass's end, but the lag baseline below is its start, because the
  // catalogues were fetched at the start.
  r.LastSuccessMs = endedMs;
  // Nothing held: every catalogue fetched at the pass's start is live.
  if (pass->Held.empty()) r.CurrentSinceMs = startedMs;
  // When something was held, CurrentSinceMs keeps its earlier value, so the reported lag keeps
  // growing across such passes.
  return r;
}

// Writes a comment header, then one key=value line per field, using the names
// ParseMirrorPassRecord reads. The error goes through OneLine again so that a stored message can
// never split a line.
std::string FormatMirrorPassRecord(const MirrorPassRecord& r) {
  return "# vexl-server mirror: the last pass\n"
         "started_ms=" + std::to_string(r.StartedMs) + "\n" +
         "ended_ms=" + std::to_string(r.EndedMs) + "\n" +
         "result=" + (r.Succeeded ? "ok" : "failed") + "\n" +
         "error=" + OneLine(r.Error) + "\n" +
         "files_copied=" + std::to_string(r.FilesCopied) + "\n" +
         "bytes_received=" + std::to_string(r.BytesReceived) + "\n" +
         "held=" + std::to_string(r.Held) + "\n" +
         "removed=" + std::to_string(r.Removed) + "\n" +
         "last_success_ms=" + std::to_string(r.LastSuccessMs) + "\n" +
         "current_since_ms=" + std::to_string(r.CurrentSinceMs) + "\n" +
         "passes=" + std::to_string(r.Passes) + "\n" +
         "failed_passes=" + std::to_string(r.FailedPasses) + "\n";
}

// Splits each record at its first '=' and fails on a line with none, quoting the line number.
// Unknown names are ignored, and a later duplicate overwrites an earlier one. Fields that never
// appear keep their defaults, and only the result line is required.
Expected<MirrorPassRecord> ParseMirrorPassRecord(std::string_view text) {
  MirrorPassRecord r;
  bool sawResult = false;
  Error walked = ForEachRecord(text, [&](std::string_view line, std::size_t number) {
    const std::size_t eq = line.find('=');
    const std::string_view name = line.substr(0, eq == std::string_view::npos ? line.size() : eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    const auto bad = [&] { return Error::Fail("line " + std::to_string(number) + " is wrong: " + OneLine(line)); };
    if (eq == std::string_view::npos) return bad();
    std::int64_t n = 0;
    std::uint64_t u = 0;
    if (name == "result") {
      if (value != "ok" && value != "failed") return bad();
      r.Succeeded = value == "ok";
      sawResult = true;
    } else if (name == "error") {
      // Taken verbatim; the writer already flattened it to one line.
      r.Error = std::string(value);
    } else if (name == "started_ms" || name == "ended_ms" || name == "last_success_ms" || name == "current_since_ms") {
      // The conditional expression yields the field itself as an lvalue, so "ended_ms=42" stores
      // 42 in EndedMs.
      if (!ParseInt64(value, n)) return bad();
      (name == "started_ms" ? r.StartedMs
       : name == "ended_ms" ? r.EndedMs
       : name == "last_success_ms" ? r.LastSuccessMs
                                   : r.CurrentSinceMs) = n;
    } else if (name == "files_copied" || name == "bytes_received" || name == "held" || name == "removed" ||
               name == "passes" || name == "failed_passes") {
      // The counts go through the unsigned parser, so a negative value makes the line wrong.
      if (!ParseUInt64(value, u)) return bad();
      (name == "files_copied" ? r.FilesCopied
       : name == "bytes_received" ? r.BytesReceived
       : name == "held" ? r.Held
       : name == "removed" ? r.Removed
       : name == "passes" ? r.Passes
                          : r.FailedPasses) = u;
    }
    return Error::Ok();
  });
  if (walked.failed()) return walked;
  // An empty or cut-short file without a result line is refused here.
  if (!sawResult) return Error::Fail("no result line");
  return r;
}

// A read error is returned as it came; a parse error gets the file's path as context.
Expected<MirrorPassRecord> ReadMirrorPassRecord(const std::string& root) {
  const std::string file = MirrorPassFile(root);
  const Expected<std::string> text = ReadWholeFile(file);
  if (!text) return text.error();
  Expected<MirrorPassRecord> record = ParseMirrorPassRecord(*text);
  if (!record) return record.error().Context(file);
  return record;
}

// An unreadable or unparsable earlier record counts as none, so the totals restart with this pass
// as Passes=1.
Error RecordMirrorPass(const std::string& root, std::int64_t startedMs, std::int64_t endedMs,
                       const Expected<MirrorReport>& pass) {
  std::optional<MirrorPassRecord> previous;
  if (Expected<MirrorPassRecord> old = ReadMirrorPassRecord(root)) previous = *old;
  return ReplaceFileAtomically(MirrorPassFile(root),
                               FormatMirrorPassRecord(NextMirrorPassRecord(previous, startedMs, endedMs, pass)));
}

}  // namespace vexl
