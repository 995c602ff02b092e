// The holder's side of the transfer sub-protocol: the party that has a file
// announces it with ">UPLOAD::", answers the receiver's plain or resuming
// ">SEND", sends ">ATTRIBUTE::", ">HASH::", runs the position check and
// ">BEGIN::", then ">RECEIVE::" with the counted data block, and reads the
// receiver's final status line.
//
// The exchange on the wire, holder lines on the left:
//
//   >UPLOAD::NAME|SIZE,AGE,ATTR[,SUBS]
//                                 >SEND  or  >SEND::|LEN,AGE,ATTR (resume)
//                                 or >CANCEL / >SPACEFULL (over)
//   [>ATTRIBUTE::BITS]            (only with payload stage bits)
//   [>HASH::32 hex digits]        (MD5 of the last 4 MiB of the payload)
//   [>BLAKE3::64 hex digits]      (BLAKE3 of the whole payload; a receiver
//                                  that does not know the line ignores it)
//   [>POSITION::DIGEST            (resume: MD5 of the 4 MiB ending at LEN)
//                                 >POSITION::LEN' (repeats while LEN' < LEN)
//    >BEGIN::OFFSET]
//   >RECEIVE::SIZE
//   COUNT (4 bytes, 8 from 2^31) + SIZE - OFFSET bytes
//                                 >SUCCESSED / >FAILED / ... (final status)
//
// The reference server runs HoldTransfer for ">DOWNLOAD::"; the send engine
// (TVEXLCore::SendFile, SendStream) runs the steps of Holder with the payload
// it chooses after the answer (the file, a kept encoded copy, the output of
// its stages).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vexl/connection.h"
#include "vexl/core.h"
#include "vexl/pathinfo.h"
#include "vexl/stream.h"

namespace vexl {

struct HolderOptions {
  // ">HASH::" is sent for payloads of at least this many bytes (a send
  // engine uses 16 MiB; the server always sends it).
  std::uint64_t HashMinimum = 0;
  // A resume offer is taken up only for partial data longer than this.
  std::uint64_t ResumeMinimum = 4194304;
  // How long the receiver may stay silent before its answer to the
  // announcement, a position line or its final status line; every ">WAIT"
  // starts the wait again.
  int ReplyWaitMs = 5000;
  int FinalWaitMs = 5000;
  // Payload stage bits (0x1000, 0x2000) announced with ">ATTRIBUTE::".
  std::uint32_t StageBits = 0;
  // ">BLAKE3::" with the digest of the whole payload as it travels, so that
  // a receiver also notices damage before the last 4 MiB. It is taken once
  // the receiver has asked for the data, from WholeDigestOf when given (a
  // server keeps the digests of its files), else by reading the payload
  // once more; meanwhile the receiver hears ">WAIT" about once a second, so
  // that a long payload does not run out its wait. WholeDigestOf calls its
  // argument now and then while it works.
  bool SendWholeDigest = true;
  std::function<Expected<std::string>(const std::function<void()>& working)> WholeDigestOf;
  // The answer ">SEND" is taken in any letter case (a stream's holder).
  bool SendInAnyCase = false;
  // The outcome of an answer or final line that no state names, and of a
  // receiver that stays silent: tsTimeout for files, tsUnknown for streams.
  TQXTransferState OtherOutcome = tsTimeout;
  // The payload's TailHash at its end, when the caller knows it already
  // (32 digits); otherwise it is read from the payload.
  std::string Digest;
};

// What happened, for the holder's log and for tests.
struct HolderReport {
  std::string Answer;          // the receiver's answer to the announcement
  bool Resumed = false;        // a resume offer was taken up
  std::uint64_t Offset = 0;    // where the data block started
  std::uint64_t Sent = 0;      // payload bytes written
  bool BlockBroken = false;    // the data block broke off (the connection is closed)
  std::string FinalLine;       // the receiver's final status line
  std::string WholeDigest;     // the ">BLAKE3::" value sent, if any
  std::string Error;           // why it failed, when it failed
  // Filled by a send engine: the payload's stage bits, and whether it was
  // the kept encoded copy of an earlier attempt (no stage ran again).
  std::uint32_t StageBits = 0;
  bool KeptCopy = false;
};

// One exchange step by step, for a holder that chooses its payload only
// once the receiver has answered (a send engine: the resume offer decides
// whether the stages run at all). HoldTransfer below is the whole exchange
// in one call.
class Holder {
 public:
  Holder(Connection& connection, const HolderOptions& options, HolderReport& report);

  // Writes ">UPLOAD::" with info as it is and reads the receiver's answer.
  // True when the receiver asked for the data (">SEND"; HasOffer() then
  // tells whether it offered to resume); false when the answer ended the
  // exchange, with its outcome in outcome.
  bool Announce(const TQXPathInfo& info, TQXTransferState& outcome);
  // The parsed resume offer (the partial data's size, age and attributes).
  bool HasOffer() const { return FHasOffer; }
  const TQXPathInfo& Offer() const { return FOffer; }

  // Sends the payload: ">ATTRIBUTE::" with attribute when it is not 0,
  // ">HASH::" when the payload is long enough, the position check and
  // ">BEGIN::" when resumeAt is above 0, ">RECEIVE::" with the payload's
  // size, the counted block from the agreed offset (work events count from
  // that offset), and the receiver's final status line as the outcome (a
  // connection lost while waiting for it gives tsFailed). begin0 writes
  // ">BEGIN::0" for a payload sent whole after a resume offer.
  TQXTransferState Send(Stream& payload, std::uint64_t resumeAt, std::uint32_t attribute, bool begin0 = false);

  // Gives up before the data: ">CANCEL" while the connection stands.
  void Cancel();

 private:
  TQXTransferState Fail(TQXTransferState state, std::string why);
  bool Write(const std::string& line);
  TQXTransferState StateOfLine(const std::string& word) const;

  Connection& FConnection;
  const HolderOptions& FOptions;
  HolderReport& FReport;
  bool FHasOffer = false;
  TQXPathInfo FOffer;
};

// Runs the whole exchange for one payload. info describes the file as
// announced: Path is the name the receiver sees, Size is replaced by the
// payload's size, Age, Attr and Subs are sent as they are. The outcome is
// the receiver's final status line read by the table of the send engine
// (">SUCCESSED" tsSuccessed, ">FAILED" tsFailed, ">ERROR" tsError,
// ">CANCEL" tsCancel, ">LOCKED" tsLocked, ">UNALLOWED" tsUnallowed,
// ">SPACEFULL" tsSpaceFull, ">TIMEOUT" and silence tsTimeout); a broken
// connection gives tsConnect, and a broken data block closes the
// connection and gives tsFailed.
// A resume offer is taken up for the same file version only: the same age,
// the attributes with the stage bits, shorter than the payload and longer
// than ResumeMinimum.
// The payload is read from the stream's start (or the resume offset) to its
// end; its size is the stream's size, and the stream's position is left
// where the sending stopped.
// The BLAKE3 digest of a payload from its start to its end, as 64 lowercase
// hexadecimal digits; the stream is left at its end, and working is called
// after every MiB. Why it failed when the payload cannot be read.
Expected<std::string> PayloadDigest(Stream& payload, const std::function<void()>& working = {});

TQXTransferState HoldTransfer(Connection& connection, Stream& payload, const TQXPathInfo& info,
                              const HolderOptions& options = {}, HolderReport* report = nullptr);

}  // namespace vexl
