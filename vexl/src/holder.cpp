// The holder's side of the transfer sub-protocol (see vexl/holder.h).
#include "vexl/holder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "vexl/core.h"
#include "vexl/response.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLargeBlock = 2147483648ULL;

TQXTransferState StateOfLine(const std::string& word) {
  if (word == ">SUCCESSED") return tsSuccessed;
  if (word == ">FAILED") return tsFailed;
  if (word == ">ERROR") return tsError;
  if (word == ">CANCEL") return tsCancel;
  if (word == ">LOCKED") return tsLocked;
  if (word == ">UNALLOWED") return tsUnallowed;
  if (word == ">SPACEFULL") return tsSpaceFull;
  return tsTimeout;  // ">TIMEOUT" and anything else
}

enum class TRead { Line, Silent, Broken };

// Reads lines until one carries a protocol word other than ">WAIT", or the
// wait passes without a line; every ">WAIT" starts the wait again. Lines
// without a protocol word are ignored.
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

Expected<std::string> PayloadSha256(Stream& payload, const std::function<void()>& working) {
  if (Error e = payload.Seek(0); !e) return e;
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const Expected<std::size_t> n = payload.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    digest.Update(buffer.data(), *n);
    if (working) working();
  }
  std::string hex = digest.FinishHex();
  if (hex.empty()) return Error::Fail("cannot compute the SHA-256 of the payload");
  return hex;
}

TQXTransferState HoldTransfer(Connection& c, Stream& payload, const TQXPathInfo& info,
                              const HolderOptions& options, HolderReport* report) {
  HolderReport local;
  HolderReport& rep = report ? *report : local;
  rep = HolderReport();
  const std::uint64_t size = std::uint64_t(std::max<std::int64_t>(payload.Size(), 0));
  TQXPathInfo announced = info;
  announced.Size = size;

  auto fail = [&](TQXTransferState state, std::string why) {
    rep.Error = std::move(why);
    return state;
  };
  auto write = [&](const std::string& line) {
    if (c.WriteLine(line) == IOStatus::Ok) return true;
    rep.Error = "cannot write \"" + line.substr(0, 40) + "\": " + c.LastError();
    return false;
  };

  if (!write(">UPLOAD::" + announced.Join())) return tsConnect;

  // The receiver's answer: ">SEND", a resume offer, or the end.
  TQXResponse r;
  std::string error;
  switch (ReadAnswer(c, options.ReplyWaitMs, r, error)) {
    case TRead::Broken: return fail(tsConnect, error);
    case TRead::Silent: return fail(tsTimeout, error);
    case TRead::Line: break;
  }
  rep.Answer = r.Protocol + (r.Params.empty() ? "" : "::" + r.Params);
  if (r.Protocol != ">SEND") return fail(StateOfLine(r.Protocol), "the receiver answered " + r.Protocol);

  // A resume offer is taken up only for the same file version: same age and
  // attributes, shorter than the payload and longer than the minimum.
  std::uint64_t position = 0;
  if (!r.Params.empty()) {
    TQXPathInfo partial;
    partial.Parse(r.Params);
    if (partial.Age == info.Age && partial.Attr == (info.Attr | options.StageBits) && partial.Size < size &&
        partial.Size > options.ResumeMinimum)
      position = partial.Size;
  }

  if (options.StageBits && !write(">ATTRIBUTE::" + std::to_string(info.Attr | options.StageBits))) return tsConnect;
  if (size > 0 && size >= options.HashMinimum) {
    const std::string digest = TailHashAt(payload, size);
    if (digest.empty()) {
      write(">CANCEL");
      return fail(tsError, "cannot read the file to send");
    }
    if (!write(">HASH::" + digest)) return tsConnect;
  }
  if (size > 0 && options.SendWholeDigest) {
    auto notice = Clock::now();
    const auto working = [&] {
      if (Clock::now() - notice < std::chrono::seconds(1)) return;
      notice = Clock::now();
      (void)NotifyPeerWait(&c, 0);
    };
    Expected<std::string> whole = options.WholeDigestOf ? options.WholeDigestOf(working) : PayloadSha256(payload, working);
    if (!whole) {
      write(">CANCEL");
      return fail(tsError, "cannot read the file to send: " + whole.error().Message());
    }
    if (!write(">SHA256::" + *whole)) return tsConnect;
    rep.WholeDigest = *whole;
  }

  // Position check: both sides agree on a stretch of 4 MiB before the
  // offset, moving back until they do.
  if (position > 0) {
    rep.Resumed = true;
    for (;;) {
      const std::string digest = TailHashAt(payload, position);
      if (digest.empty()) {
        write(">CANCEL");
        return fail(tsError, "cannot read the file to send");
      }
      if (!write(">POSITION::" + digest)) return tsConnect;
      switch (ReadAnswer(c, options.ReplyWaitMs, r, error)) {
        case TRead::Broken: return fail(tsConnect, error);
        case TRead::Silent: return fail(tsTimeout, error);
        case TRead::Line: break;
      }
      if (r.Protocol == ">CANCEL") return fail(tsCancel, "the receiver cancelled during the position check");
      std::uint64_t answer = 0;
      if (r.Protocol != ">POSITION" || !ParseUInt64(r.Params, answer) || answer >= position) break;
      position = answer;
      if (position == 0) break;
    }
    if (!write(">BEGIN::" + std::to_string(position))) return tsConnect;
  }
  rep.Offset = position;

  if (!write(">RECEIVE::" + std::to_string(size))) return tsConnect;
  std::uint64_t at = position;
  Error reading = payload.Seek(std::int64_t(position));
  const IOStatus sent = c.WriteBlock(
      [&](char* out, std::size_t n) -> std::size_t {
        if (!reading) return 0;
        const Expected<std::size_t> read = payload.Read(out, n);
        const std::size_t got = read.value_or(0);
        if (got == 0) {
          reading = read ? Error::Fail("the file to send ended early") : read.error();
          return 0;
        }
        at += got;
        return got;
      },
      std::int64_t(size - position), size >= kLargeBlock);
  rep.Sent = at - position;
  if (sent != IOStatus::Ok) {
    // The receiver cannot tell where the block broke off: the connection
    // goes, and its partial file lets it resume.
    const std::string why = !reading ? "cannot read the file to send: " + reading.Message()
                                       : "data block broke off: " + c.LastError();
    c.Disconnect();
    return fail(!reading ? tsError : tsFailed, why);
  }

  switch (ReadAnswer(c, options.FinalWaitMs, r, error)) {
    case TRead::Broken: return fail(tsConnect, error);
    case TRead::Silent: return fail(tsTimeout, error);
    case TRead::Line: break;
  }
  rep.FinalLine = r.Protocol;
  const TQXTransferState state = StateOfLine(r.Protocol);
  if (state != tsSuccessed) rep.Error = "the receiver reported " + r.Protocol;
  return state;
}

}  // namespace vexl
