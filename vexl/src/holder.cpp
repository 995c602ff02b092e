// The holder's side of the transfer sub-protocol (see vexl/holder.h).
#include "vexl/holder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "vexl/blake3.h"
#include "vexl/core.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

// Payloads of at least this many bytes set the boolean argument of WriteBlock and WriteFileBlock.
constexpr std::uint64_t kLargeBlock = 2147483648ULL;

// Line: a protocol line arrived; Silent: the wait passed; Broken: a read failed for a reason other
// than a time-out.
enum class TRead { Line, Silent, Broken };

// Reads lines until one carries a protocol word other than ">WAIT", or the
// wait passes without a line; every ">WAIT" starts the wait again. Lines
// without a protocol word are ignored; a read time-out only reads again.
TRead ReadAnswer(Connection& c, int waitMs, TQXResponse& r, std::string& error) {
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    std::string line;
    const IOStatus s = c.ReadLine(line);
    if (s == IOStatus::Ok) {
      r.Parse(line, 0);
      if (r.Protocol == ">WAIT") {
        deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        continue;
      }
      if (!r.Protocol.empty()) return TRead::Line;
    } else if (s != IOStatus::Timeout) {
      error = "connection lost while waiting for the receiver: " + c.LastError();
      return TRead::Broken;
    }
    // Checked after every read, ignored lines included, so lines without a protocol word cannot
    // hold the wait open.
    if (Clock::now() > deadline) {
      error = "the receiver did not answer within " + std::to_string(waitMs) + " ms";
      return TRead::Silent;
    }
  }
}

// TailHash of the payload at a position; empty when it cannot be read.
std::string TailHashAt(Stream& payload, std::uint64_t position) {
  if (!payload.Seek(std::int64_t(position))) return {};
  return TailHash(payload);
}

}  // namespace

// Reads from the start in 1 MiB chunks and calls working after each one; the stream is left at its
// end, so callers seek again before using it.
Expected<std::string> PayloadDigest(Stream& payload, const std::function<void()>& working) {
  if (Error e = payload.Seek(0); !e) return e;
  Blake3 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const Expected<std::size_t> n = payload.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    digest.Update(buffer.data(), *n);
    if (working) working();
  }
  std::string hex = digest.FinishHex();
  if (hex.empty()) return Error::Fail("cannot compute the BLAKE3 digest of the payload");
  return hex;
}

Holder::Holder(Connection& connection, const HolderOptions& options, HolderReport& report)
    : FConnection(connection), FOptions(options), FReport(report) {
  // Clears the caller's report so nothing from an earlier transfer survives.
  FReport = HolderReport();
}

// Records the reason and returns the state unchanged, so callers can write return Fail(...).
TQXTransferState Holder::Fail(TQXTransferState state, std::string why) {
  FReport.Error = std::move(why);
  return state;
}

bool Holder::Write(const std::string& line) {
  if (FConnection.WriteLine(line) == IOStatus::Ok) return true;
  // Only the first 40 characters of the line go into the message.
  FReport.Error = "cannot write \"" + line.substr(0, 40) + "\": " + FConnection.LastError();
  return false;
}

// Words are compared exactly; any other word, ">SEND" included, maps to OtherOutcome.
TQXTransferState Holder::StateOfLine(const std::string& word) const {
  if (word == ">SUCCESSED") return tsSuccessed;
  if (word == ">FAILED") return tsFailed;
  if (word == ">ERROR") return tsError;
  if (word == ">CANCEL") return tsCancel;
  if (word == ">LOCKED") return tsLocked;
  if (word == ">UNALLOWED") return tsUnallowed;
  if (word == ">SPACEFULL") return tsSpaceFull;
  if (word == ">TIMEOUT") return tsTimeout;
  return FOptions.OtherOutcome;
}

void Holder::Cancel() {
  // The write result is ignored, and nothing is sent without a connection.
  if (FConnection.Connected()) (void)FConnection.WriteLine(">CANCEL");
}

bool Holder::Announce(const TQXPathInfo& info, TQXTransferState& outcome) {
  FHasOffer = false;
  FOffer = TQXPathInfo();
  // tsConnect stands until a usable answer arrives; a successful announcement ends with tsUnknown.
  outcome = tsConnect;
  if (!Write(">UPLOAD::" + info.Join())) return false;

  // The receiver's answer: ">SEND", a resume offer, or the end.
  TQXResponse r;
  std::string error;
  switch (ReadAnswer(FConnection, FOptions.ReplyWaitMs, r, error)) {
    case TRead::Broken: outcome = Fail(tsConnect, error); return false;
    case TRead::Silent: outcome = Fail(FOptions.OtherOutcome, error); return false;
    case TRead::Line: break;
  }
  FReport.Answer = r.Protocol + (r.Params.empty() ? "" : "::" + r.Params);
  // With SendInAnyCase, ">send" in any letter case is accepted; otherwise only the exact word.
  const bool send = FOptions.SendInAnyCase ? SameText(r.Protocol, ">SEND") : r.Protocol == ">SEND";
  if (!send) {
    outcome = Fail(StateOfLine(r.Protocol), "the receiver answered " + r.Protocol);
    return false;
  }
  if (!r.Params.empty()) {
    // Parameters after ">SEND" describe the receiver's partial file; HoldTransfer decides whether
    // to resume from it.
    FOffer.Parse(r.Params);
    FHasOffer = true;
  }
  outcome = tsUnknown;
  return true;
}

TQXTransferState Holder::Send(Stream& payload, std::uint64_t resumeAt, std::uint32_t attribute, bool begin0) {
  Connection& c = FConnection;
  // A negative Size counts as empty, and resumeAt is clamped to the size.
  const std::uint64_t size = std::uint64_t(std::max<std::int64_t>(payload.Size(), 0));
  std::uint64_t position = std::min(resumeAt, size);

  if (attribute != 0 && !Write(">ATTRIBUTE::" + std::to_string(attribute))) return tsConnect;
  if (size > 0 && size >= FOptions.HashMinimum) {
    // A preset Digest is used only when exactly 32 characters long; otherwise the TailHash ending
    // at the payload's end is computed.
    const std::string digest = FOptions.Digest.size() == 32 ? FOptions.Digest : TailHashAt(payload, size);
    if (digest.empty()) {
      Cancel();
      return Fail(tsError, "cannot read the file to send");
    }
    if (!Write(">HASH::" + digest)) return tsConnect;
  }
  if (size > 0 && FOptions.SendWholeDigest) {
    // The callback goes to whichever digest routine runs; PayloadDigest calls it after each chunk
    // it reads.
    const std::function<void()> working = PeerWaitNotices(c);
    Expected<std::string> whole =
        FOptions.WholeDigestOf ? FOptions.WholeDigestOf(working) : PayloadDigest(payload, working);
    if (!whole) {
      Cancel();
      return Fail(tsError, "cannot read the file to send: " + whole.error().Message());
    }
    if (!Write(">BLAKE3::" + *whole)) return tsConnect;
    FReport.WholeDigest = *whole;
  }

  // Position check: both sides agree on a stretch of 4 MiB before the
  // offset, moving back until they do.
  TQXResponse r;
  std::string error;
  if (position > 0) {
    FReport.Resumed = true;
    // Each round sends the TailHash ending at the position; a ">POSITION::n" answer with n below
    // it moves back, anything else keeps it: from 100 MiB, an answer of 60 MiB and then any other
    // answer send ">BEGIN" with 60 MiB.
    for (;;) {
      const std::string digest = TailHashAt(payload, position);
      if (digest.empty()) {
        Cancel();
        return Fail(tsError, "cannot read the file to send");
      }
      if (!Write(">POSITION::" + digest)) return tsConnect;
      switch (ReadAnswer(c, FOptions.ReplyWaitMs, r, error)) {
        case TRead::Broken: return Fail(tsConnect, error);
        case TRead::Silent: return Fail(FOptions.OtherOutcome, error);
        case TRead::Line: break;
      }
      if (r.Protocol == ">CANCEL") return Fail(tsCancel, "the receiver cancelled during the position check");
      std::uint64_t answer = 0;
      if (r.Protocol != ">POSITION" || !ParseUInt64(r.Params, answer) || answer >= position) break;
      position = answer;
      if (position == 0) break;
    }
    if (!Write(">BEGIN::" + std::to_string(position))) return tsConnect;
  } else if (begin0 && !Write(">BEGIN::0")) {
    return tsConnect;
  }
  FReport.Offset = position;

  // ">RECEIVE" carries the whole size, not the bytes still to send.
  if (!Write(">RECEIVE::" + std::to_string(size))) return tsConnect;
  std::uint64_t at = position;
  // A failed seek leaves reading failed, so source hands out nothing and the direct file send
  // below is skipped.
  Error reading = payload.Seek(std::int64_t(position));
  IOStatus sent;
  {
    // Progress counts from the offset up to the whole payload.
    const TQXWorkEvent work(c, std::int64_t(position));
    const BlockSource source = [&](char* out, std::size_t n) -> std::size_t {
      if (!reading) return 0;
      const Expected<std::size_t> read = payload.Read(out, n);
      const std::size_t got = read.value_or(0);
      // A read of 0 bytes or a failed read stops the block and records why: "ended early" when the
      // read itself succeeded.
      if (got == 0) {
        reading = read ? Error::Fail("the file to send ended early") : read.error();
        return 0;
      }
      at += got;
      return got;
    };
    // SendableFile below 0 means the payload offers no file to send directly; WriteBlock then
    // pulls the bytes through source.
    if (const std::intptr_t file = payload.SendableFile(); file >= 0 && reading) {
      // The payload is a file's bytes: the system sends them straight from
      // the file.
      std::int64_t went = 0;
      sent = c.WriteFileBlock(file, position, std::int64_t(size - position), size >= kLargeBlock, source, went);
      // at is reset from went, the count WriteFileBlock reports as sent.
      at = position + std::uint64_t(went);
      // An Invalid result with no read error is recorded as a read error, so it ends as tsError
      // rather than tsFailed.
      if (sent == IOStatus::Invalid && reading) reading = Error::Fail(c.LastError());
    } else {
      sent = c.WriteBlock(source, std::int64_t(size - position), size >= kLargeBlock);
    }
  }
  FReport.Sent = at - position;
  if (sent != IOStatus::Ok) {
    // The receiver cannot tell where the block broke off: the connection
    // goes, and its partial file lets it resume.
    const std::string why = !reading ? "cannot read the file to send: " + reading.Message()
                                       : "data block broke off: " + c.LastError();
    c.Disconnect();
    FReport.BlockBroken = true;
    // A read failure gives tsError, a failed transmission tsFailed.
    return Fail(!reading ? tsError : tsFailed, why);
  }

  // The final answer has its own wait, FinalWaitMs.
  switch (ReadAnswer(c, FOptions.FinalWaitMs, r, error)) {
    case TRead::Broken: return Fail(tsFailed, error);
    case TRead::Silent: return Fail(FOptions.OtherOutcome, error);
    case TRead::Line: break;
  }
  FReport.FinalLine = r.Protocol;
  const TQXTransferState state = StateOfLine(r.Protocol);
  // Only an answer other than ">SUCCESSED" leaves an error text.
  if (state != tsSuccessed) FReport.Error = "the receiver reported " + r.Protocol;
  return state;
}

TQXTransferState HoldTransfer(Connection& c, Stream& payload, const TQXPathInfo& info,
                              const HolderOptions& options, HolderReport* report) {
  // Used when the caller passes no report.
  HolderReport local;
  Holder holder(c, options, report ? *report : local);
  const std::uint64_t size = std::uint64_t(std::max<std::int64_t>(payload.Size(), 0));
  TQXPathInfo announced = info;
  // The announced size is the payload's actual size, whatever info.Size held.
  announced.Size = size;
  if (TQXTransferState answer; !holder.Announce(announced, answer)) return answer;

  // A resume offer is taken up only for the same file version: same age and
  // attributes, shorter than the payload and longer than the minimum.
  std::uint64_t position = 0;
  if (holder.HasOffer()) {
    const TQXPathInfo& partial = holder.Offer();
    // E.g. a 10 MiB payload with ResumeMinimum 1 MiB and a partial of 4 MiB with matching age and
    // attributes resumes at 4 MiB; a partial of 10 MiB or 1 MiB starts at 0.
    if (partial.Age == info.Age && partial.Attr == (info.Attr | options.StageBits) && partial.Size < size &&
        partial.Size > options.ResumeMinimum)
      position = partial.Size;
  }
  // The attribute line is sent only when StageBits is non-zero, carrying the file's attributes
  // with the stage bits set.
  return holder.Send(payload, position, options.StageBits ? info.Attr | options.StageBits : 0);
}

}  // namespace vexl
