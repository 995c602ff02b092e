// The transfer engine: the receiver's side of the transfer sub-protocol
// (ReceiveFile into a local file, ReceiveStream into a stream), its digest
// check, resume from partial files and the placement of the received file.
//
// The exchange after a holder has announced a file (">UPLOAD::" + path
// information):
//   receiver  ">SEND"  or  ">SEND::|length,age,attr" (resume offer)
//             or ">CANCEL" / ">SPACEFULL" (then the exchange is over)
//   holder    any of ">WAIT[::n]", ">ATTRIBUTE::attr", ">HASH::digest";
//             after a resume offer optionally ">POSITION::digest" (the
//             receiver answers ">POSITION::length", may repeat) and then
//             ">BEGIN::offset"
//   holder    ">RECEIVE::total size", then the counted block: a big-endian
//             count (8 bytes when the total is at least 2^31, else 4) and
//             the bytes from the offset to the end
//   receiver  final status line: ">SUCCESSED", ">FAILED", ">CANCEL",
//             ">TIMEOUT", ">SPACEFULL", ">ERROR" or ">UNKNOWN"
// Digests are TailHash values: MD5 of the last 4 MiB ending at a position.
// A holder of ours also sends ">BLAKE3::" with the BLAKE3 digest of the whole
// payload as it travels (64 hexadecimal digits) before ">RECEIVE::"; when
// it came, the receivers check the whole payload, a resumed one with its
// kept part, and a mismatch fails the transfer with nothing placed. Other
// holders do not send it, and other receivers ignore it as a line they do
// not expect.
//
// No exception leaves the engine; every outcome is a TQXTransferState.
// What ReceiveFile does with local files (overwrite decision, free space,
// partial files, putting the data in place) is vexl/placement.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexl/cipher.h"
#include "vexl/connection.h"
#include "vexl/pathinfo.h"
#include "vexl/placement.h"
#include "vexl/stream.h"

namespace vexl {

// The outcome of every transfer, in this order.
enum TQXTransferState : std::uint8_t {
  tsUnknown,
  tsSuccessed,
  tsHistory,
  tsFailed,
  tsCancel,
  tsError,
  tsTimeout,
  tsInexistent,
  tsSpaceFull,
  tsLocked,
  tsUnallowed,
  tsConnect,
};

// "tsSuccessed" and so on.
const char* TransferStateName(TQXTransferState AState);
// The receiver's final status line of an outcome (">SUCCESSED", ...).
const char* TransferStateLine(TQXTransferState AState);

// Fills a key array for a stream identity (the client's InitEncryptArray).
// Whether one is given decides whether payload stages are undone at all.
using TQXInitEncryptArrayProc = std::function<void(PQXEncryptArray, std::int32_t AIdentity)>;

inline constexpr std::int64_t kTailHashSize = 4194304;  // 4 MiB

// MD5 of the up to 4 MiB that end at the stream's position, as 32 lowercase
// hexadecimal digits; the position is kept.
std::string TailHash(Stream& AStream);

// Writes ">WAIT" (APosition 0) or ">WAIT::" + APosition so that a waiting
// peer extends its deadline. False when there is no open connection.
bool NotifyPeerWait(Connection* AConnection, std::int64_t APosition);
// A "working" callback for long work while a peer waits (a digest read
// from disk, say): each call lets the peer hear ">WAIT", at most about once
// a second.
std::function<void()> PeerWaitNotices(Connection& AConnection);

// Forwards the work events of a connection with a fixed offset added to the
// counts, for as long as it lives: a resumed transfer then reports progress
// from the resume offset up to the total size.
class TQXWorkEvent {
 public:
  TQXWorkEvent(Connection& AConnection, std::int64_t ABreakpoint);
  ~TQXWorkEvent();
  TQXWorkEvent(const TQXWorkEvent&) = delete;
  TQXWorkEvent& operator=(const TQXWorkEvent&) = delete;

 private:
  Connection& FConnection;
  WorkHandlers FSaved;
  std::int64_t FBreakpoint;
};

class TVEXLCore;
class TVEXLCompressor;
struct HolderReport;

// The send engine's flags: the compression level 0 (none) to 7 in the low
// three bits, and these.
inline constexpr std::uint8_t kSendEncipher = 0x40;  // encipher (with a key schedule only)
inline constexpr std::uint8_t kSendHistory = 0x80;   // the receiver keeps a history copy

// Told when an engine it uses is destroyed (a client linked to the engine).
class CoreObserver {
 public:
  virtual void CoreDestroyed(TVEXLCore& ACore) = 0;

 protected:
  virtual ~CoreObserver() = default;
};

class TVEXLCore {
 public:
  TVEXLCore();
  // Tells every observer, so that no client keeps using a destroyed engine.
  ~TVEXLCore();
  TVEXLCore(const TVEXLCore&) = delete;
  TVEXLCore& operator=(const TVEXLCore&) = delete;

  // Observers of this engine's destruction. An observer that goes first
  // removes itself.
  void AddObserver(CoreObserver* AObserver);
  void RemoveObserver(CoreObserver* AObserver);

  // The engine's protocol version (20).
  std::uint16_t Protocol() const { return FProtocol; }

  // Data larger than this many MiB is held in a temporary file, smaller
  // data in memory; clamped to 16..256, default 64.
  std::uint16_t BoundarySize() const { return FBoundarySize; }
  void SetBoundarySize(std::uint16_t AMiB);

  // The cipher's key material; the defaults unless replaced.
  const vexl::KeyMaterial& KeyMaterial() const { return FKeyMaterial; }
  void SetKeyMaterial(const vexl::KeyMaterial& AKey) { FKeyMaterial = AKey; }

  // The string cipher and key schedule with this engine's key material.
  std::string EncryptString(std::string_view AText, std::uint64_t AIdentity) const;
  void SetEncryptArray(PQXEncryptArray PEncryptArray, std::string_view ACryptogram, std::int32_t AIdentity) const;

  // How long a receiver waits for the holder's next protocol line before it
  // gives up (each ">WAIT" starts the wait again): 10 s for files, 5 s for
  // streams.
  int FileWait() const { return FFileWait; }
  int StreamWait() const { return FStreamWait; }
  void SetWaits(int AFileMs, int AStreamMs) {
    FFileWait = AFileMs;
    FStreamWait = AStreamMs;
  }

  // Receives an announced file into the local file AFileInfo.Path (a full
  // path: Windows with a drive letter, elsewhere absolute). Size, Age, Attr
  // and Subs are as announced and are updated from the exchange.
  //
  // With a key-schedule callback the payload stages are undone once the
  // data is complete, deciphering (0x2000) first, then decompression
  // (0x1000), as the holder describes the payload (">ATTRIBUTE::"
  // included); each undone stage leaves Attr. Without a callback the
  // payload is stored as received and Attr keeps its stage bits.
  TQXTransferState ReceiveFile(Connection& AConnection, TQXPathInfo& AFileInfo,
                               const TQXInitEncryptArrayProc& PInitEArrayProc, TQXOverExistOption AOverOption);

  // Receives an announced file into a stream. On tsSuccessed the stream
  // holds exactly the data from offset 0 and is positioned at 0; on any
  // failure it is empty. AFileInfo.Path is reduced to its file name.
  TQXTransferState ReceiveStream(Connection& AConnection, Stream* RCVStream, TQXPathInfo& AFileInfo,
                                 const TQXInitEncryptArrayProc& PInitEArrayProc);

  // The send engine (send.cpp): the holder's side of an upload. SendFile
  // announces a local file as ToFileName (empty: LocalFileName) with
  // ">UPLOAD::", answers the receiver's resume offer (the local file from
  // the offset, or the kept encoded copy LocalFileName + ".!sc" of a broken
  // earlier attempt), runs the payload stages the flags ask for otherwise
  // (compression, then enciphering with the key schedule; into memory or
  // ".!uc"/".!ec" files above BoundarySize), sends the data and reads the
  // receiver's final status line. A broken data block keeps an encoded
  // payload as the ".!sc" copy for the next attempt. The local file is never
  // changed. A missing file gives tsInexistent, one of the engine's own
  // temporary files tsCancel; an empty file travels as a block of 0 bytes.
  // The outcome: ">SUCCESSED" tsSuccessed, ">FAILED" tsFailed, ">ERROR"
  // tsError, ">CANCEL" tsCancel, ">LOCKED" tsLocked, ">UNALLOWED"
  // tsUnallowed, ">SPACEFULL" tsSpaceFull, ">TIMEOUT", anything else and
  // silence tsTimeout; a connection lost before the data tsConnect.
  TQXTransferState SendFile(Connection& AConnection, const std::string& LocalFileName, const std::string& ToFileName,
                            const TQXInitEncryptArrayProc& PInitEArrayProc, std::uint8_t AFlags,
                            HolderReport* AReport = nullptr);
  // The same for the bytes of a stream, always sent whole with the stages
  // in memory; announced with AFileAge (0: now), the attributes 32 and Subs
  // 1 (3 with the history flag). Anything else and silence give tsUnknown.
  // The stream is left at position 0.
  TQXTransferState SendStream(Connection& AConnection, Stream* SENDStream, const std::string& ToFileName,
                              std::uint32_t AFileAge, const TQXInitEncryptArrayProc& PInitEArrayProc,
                              std::uint8_t AFlags, HolderReport* AReport = nullptr);
  // A receiver that finishes the placement itself: once ReceiveFile has put
  // complete data at AFileInfo.Path (time and attributes set), and before it
  // writes the final status line, it calls this with the transfer's path
  // information. The result is the state to report (tsSuccessed or
  // tsHistory); a failure fails the transfer with tsError and its message
  // in LastError. Unset, a transfer is done once its data is placed. (The
  // server receives an upload under a staging name and renames it over the
  // file it replaces here, so that the uploader hears ">SUCCESSED" only once
  // readers get the new file.)
  std::function<Expected<TQXTransferState>(const TQXPathInfo& AFileInfo)> OnPlaced;

  // Told what the send engine does next: "compressing", "enciphering",
  // "sending" (a progress display names the step its counts belong to).
  std::function<void(const std::string& AStep)> OnSendStep;

  // The compressor the stages use. ActiveCompressor makes one of the
  // engine's own when none was given.
  TVEXLCompressor* Compressor() const { return FCompressor; }
  void SetCompressor(TVEXLCompressor* ACompressor);
  TVEXLCompressor& ActiveCompressor();

  // Where the data block of the last ReceiveFile began: above 0 when it
  // continued the partial file of an earlier attempt.
  std::uint64_t LastOffset() const { return FLastOffset; }

  // What went wrong in the last receive or send, in words (empty after
  // success).
  const std::string& LastError() const { return FLastError; }

 private:
  std::mutex FObserverLock;
  std::vector<CoreObserver*> FObservers;
  std::uint16_t FProtocol = 20;
  std::uint16_t FBoundarySize = 64;
  vexl::KeyMaterial FKeyMaterial = vexl::KeyMaterial::Defaults();
  int FFileWait = 10000;
  int FStreamWait = 5000;
  std::string FLastError;
  std::uint64_t FLastOffset = 0;
  TVEXLCompressor* FCompressor = nullptr;
  std::unique_ptr<TVEXLCompressor> FInnerCompressor;
};

}  // namespace vexl
