// The receive engine: the receiver's side of the transfer sub-protocol.
// ReceiveFile runs as named steps over one FileTransfer; what it does with
// local files is the Placement's (placement.cpp).
#include "vexl/core.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "vexl/blake3.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/fileutil.h"
#include "vexl/holder.h"
#include "vexl/md5.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kLargeBlock = std::int64_t(1) << 31;
constexpr std::size_t kMaxTargetLength = 260;

}  // namespace

const char* TransferStateName(TQXTransferState s) {
  static constexpr const char* kNames[] = {"tsUnknown", "tsSuccessed", "tsHistory",   "tsFailed",
                                           "tsCancel",  "tsError",     "tsTimeout",   "tsInexistent",
                                           "tsSpaceFull", "tsLocked",  "tsUnallowed", "tsConnect"};
  return s <= tsConnect ? kNames[s] : "tsUnknown";
}

const char* TransferStateLine(TQXTransferState s) {
  switch (s) {
    case tsSuccessed:
    case tsHistory: return ">SUCCESSED";
    case tsFailed: return ">FAILED";
    case tsCancel: return ">CANCEL";
    case tsTimeout: return ">TIMEOUT";
    case tsSpaceFull: return ">SPACEFULL";
    case tsError: return ">ERROR";
    default: return ">UNKNOWN";
  }
}

std::string TailHash(Stream& stream) {
  const std::int64_t p = stream.Position();
  const std::int64_t n = std::min(p, kTailHashSize);
  // Piece by piece: a transfer's start holds 64 KiB, not the whole tail.
  MD5Stream digest;
  std::vector<char> piece(std::size_t(std::min<std::int64_t>(n, 65536)));
  std::int64_t got = 0;
  if (stream.Seek(p - n)) {
    while (got < n) {
      const Expected<std::size_t> r =
          stream.Read(piece.data(), std::size_t(std::min<std::int64_t>(n - got, std::int64_t(piece.size()))));
      if (!r || *r == 0) break;
      digest.Update(piece.data(), *r);
      got += std::int64_t(*r);
    }
  }
  (void)stream.Seek(p);  // back where it was: p was a valid position
  return DigestHex(digest.Final());
}

bool NotifyPeerWait(Connection* AConnection, std::int64_t APosition) {
  if (!AConnection || !AConnection->Connected()) return false;
  const std::string line = APosition == 0 ? ">WAIT" : ">WAIT::" + std::to_string(APosition);
  if (AConnection->WriteLine(line) != IOStatus::Ok) return AConnection->Connected();
  return true;
}

std::function<void()> PeerWaitNotices(Connection& AConnection) {
  return [connection = &AConnection, notice = Clock::now()]() mutable {
    if (Clock::now() - notice < std::chrono::seconds(1)) return;
    notice = Clock::now();
    (void)NotifyPeerWait(connection, 0);
  };
}

TQXWorkEvent::TQXWorkEvent(Connection& AConnection, std::int64_t ABreakpoint)
    : FConnection(AConnection), FSaved(AConnection.Work()), FBreakpoint(ABreakpoint) {
  WorkHandlers& w = FConnection.Work();
  const WorkHandlers saved = FSaved;
  const std::int64_t at = FBreakpoint;
  w.OnWorkBegin = [saved, at](WorkMode m, std::int64_t max) {
    if (saved.OnWorkBegin) saved.OnWorkBegin(m, max + at);
  };
  w.OnWork = [saved, at](WorkMode m, std::int64_t count) {
    if (saved.OnWork) saved.OnWork(m, count + at);
  };
  w.OnWorkEnd = [saved](WorkMode m) {
    if (saved.OnWorkEnd) saved.OnWorkEnd(m);
  };
}

TQXWorkEvent::~TQXWorkEvent() { FConnection.Work() = FSaved; }

TVEXLCore::TVEXLCore() = default;

TVEXLCore::~TVEXLCore() {
  std::vector<CoreObserver*> observers;
  {
    std::lock_guard<std::mutex> lock(FObserverLock);
    observers.swap(FObservers);
  }
  for (CoreObserver* o : observers) o->CoreDestroyed(*this);
}

void TVEXLCore::AddObserver(CoreObserver* AObserver) {
  std::lock_guard<std::mutex> lock(FObserverLock);
  if (std::find(FObservers.begin(), FObservers.end(), AObserver) == FObservers.end()) FObservers.push_back(AObserver);
}

void TVEXLCore::RemoveObserver(CoreObserver* AObserver) {
  std::lock_guard<std::mutex> lock(FObserverLock);
  FObservers.erase(std::remove(FObservers.begin(), FObservers.end(), AObserver), FObservers.end());
}

void TVEXLCore::SetCompressor(TVEXLCompressor* ACompressor) {
  if (ACompressor == FCompressor) return;
  FCompressor = ACompressor;
  if (FInnerCompressor && ACompressor != FInnerCompressor.get()) FInnerCompressor.reset();
}

TVEXLCompressor& TVEXLCore::ActiveCompressor() {
  if (!FCompressor) {
    FInnerCompressor = std::make_unique<TVEXLCompressor>();
    FCompressor = FInnerCompressor.get();
  }
  return *FCompressor;
}

void TVEXLCore::SetBoundarySize(std::uint16_t mib) { FBoundarySize = std::clamp<std::uint16_t>(mib, 16, 256); }

std::string TVEXLCore::EncryptString(std::string_view AText, std::uint64_t AIdentity) const {
  return vexl::EncryptString(AText, AIdentity, FKeyMaterial);
}

void TVEXLCore::SetEncryptArray(PQXEncryptArray PEncryptArray, std::string_view ACryptogram,
                                std::int32_t AIdentity) const {
  vexl::SetEncryptArray(PEncryptArray, ACryptogram, AIdentity, FKeyMaterial);
}

namespace {

// What a line of the holder's answer to ">SEND" was to the reader.
enum class HolderStep {
  Broken,  // the read failed: the connection is closed
  Silent,  // nothing came within the wait
  Taken,   // read and dealt with (nothing yet, ">WAIT", ">ATTRIBUTE", ">HASH")
  Other,   // a line for the caller
};

// Reads the holder's lines after ">SEND" the way both receivers do: a line
// that is no answer (a read timeout) counts against the wait, which ">WAIT"
// starts again; ">ATTRIBUTE" goes into the path information and ">HASH" is
// kept as the expected digest.
class HolderLines {
 public:
  HolderLines(Connection& connection, int waitMs)
      : FConnection(connection), FWaitMs(waitMs), FDeadline(Clock::now() + std::chrono::milliseconds(waitMs)) {}

  // Reads one line into r; Broken and Silent say why in error.
  HolderStep Next(TQXResponse& r, TQXPathInfo& info, std::string& error) {
    std::string line;
    const IOStatus s = FConnection.ReadLine(line);
    if (s != IOStatus::Ok && s != IOStatus::Timeout) {
      error = FConnection.LastError();
      FConnection.Disconnect();
      return HolderStep::Broken;
    }
    r.Parse(line, 0);
    if (r.Protocol.empty()) {
      if (Clock::now() <= FDeadline) return HolderStep::Taken;
      error = "the sender sent nothing for " + std::to_string(FWaitMs) + " ms";
      return HolderStep::Silent;
    }
    if (r.Protocol == ">WAIT") {
      FDeadline = Clock::now() + std::chrono::milliseconds(FWaitMs);
    } else if (r.Protocol == ">ATTRIBUTE") {
      std::int32_t a;
      info.Attr = ParseInt32(r.Params, a) ? std::uint32_t(a) : 32;
    } else if (r.Protocol == ">HASH") {
      FExpected = r.Params;
    } else if (r.Protocol == ">BLAKE3") {
      FWhole = r.Params;
    } else {
      return HolderStep::Other;
    }
    return HolderStep::Taken;
  }

  // The digest announced by ">HASH"; empty when none came.
  const std::string& Expected() const { return FExpected; }
  // The whole payload's BLAKE3 digest announced by ">BLAKE3", in lower case;
  // empty when none came or the value is no such digest.
  std::string Whole() const {
    std::string whole = FWhole;
    for (char& ch : whole)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return IsBlake3Hex(whole) ? whole : std::string();
  }

 private:
  Connection& FConnection;
  const int FWaitMs;
  Clock::time_point FDeadline;
  std::string FExpected;
  std::string FWhole;
};

// Whether complete data matches the announced digest. Only a digest of
// exactly 32 characters is checked; any other length is no digest.
bool MatchesDigest(Stream& data, const std::string& expected) {
  if (expected.size() != 32) return true;
  if (!data.Seek(data.Size())) return false;
  return TailHash(data) == expected;
}

// One file receive, handed from step to step of ReceiveFile.
struct FileTransfer {
  FileTransfer(Connection& connection, TQXPathInfo& info, TQXOverExistOption over, bool keySchedule,
               std::int64_t boundary, int waitMs)
      : Conn(connection), Info(info), Announced(info.Size), KeySchedule(keySchedule),
        Place(info, over, keySchedule, boundary), WaitMs(waitMs) {}

  Connection& Conn;
  TQXPathInfo& Info;       // as announced; the exchange updates Size and Attr
  const std::uint64_t Announced;  // the size the free space was measured for
  const bool KeySchedule;  // the receiver works with a key schedule
  const Placement Place;
  const int WaitMs;        // how long the holder may stay silent

  ReceivedData Data;       // what has arrived, once there is somewhere to hold it
  std::string Expected;    // the digest announced by ">HASH"
  std::string Whole;       // the whole payload's BLAKE3 digest (">BLAKE3"), if any
  bool Broken = false;     // the connection broke while the holder's lines were read
  std::int64_t Start = 0;  // where the data block began (above 0: resumed)
  bool Complete = false;   // the data is all there and matches the digest
  bool KeepPartial = false;
  // The stage bits of the resumed partial data as offered, and whether this
  // attempt's block has begun to change it (">RECEIVE" came): until then a
  // broken attempt keeps the partial data as the earlier one left it.
  std::uint32_t PartialBits = 0;
  bool BlockAnnounced = false;
  bool DropConnection = false;  // closed after the final line: a block follows that is never read
  TQXTransferState State = tsUnknown;
  std::string Why;         // what went wrong, for LastError

  // Records why the transfer ends with a state.
  void Fail(TQXTransferState state, std::string why) {
    State = state;
    Why = std::move(why);
  }
};

// Step "target": the announced file must be something to receive and its
// target a full local path. False: refused with ">CANCEL", no final line.
bool AcceptTarget(FileTransfer& t) {
  t.Info.Subs &= 3;
  const std::string& path = t.Info.Path;
  if (!IsFullLocalPath(path) || Utf16Length(path) > kMaxTargetLength)
    t.Why = "the target \"" + path + "\" is not a full local path";
  else
    return true;
  t.Conn.WriteLine(">CANCEL");
  t.State = tsCancel;
  return false;
}

// Step "wanted": the overwrite decision, then the free space. False: the
// state says why (tsCancel, tsSpaceFull); the final line follows.
bool WantedAndRoom(FileTransfer& t) {
  if (Error e = t.Place.Wanted(); !e) {
    t.Fail(tsCancel, e.Message());
    return false;
  }
  if (Error e = t.Place.CheckFreeSpace(); !e) {
    t.Fail(tsSpaceFull, e.Message());
    return false;
  }
  return true;
}

// Step "folder": the target's folder with its parents. False: refused with
// ">CANCEL", no final line.
bool MakeFolder(FileTransfer& t) {
  if (Error e = CreateFolders(ExtractFilePath(t.Info.Path)); !e) {
    t.Why = e.Message();
    t.Conn.WriteLine(">CANCEL");
    t.State = tsCancel;
    return false;
  }
  return true;
}

// Step "send": a usable partial file of an earlier attempt becomes the data
// and is offered for resuming; otherwise everything is asked for.
void AskForData(FileTransfer& t) {
  TQXPathInfo offer;
  t.Data = t.Place.TakePartial(offer);
  t.PartialBits = offer.Attr & (kAttrCompressed | kAttrEnciphered);
  t.Conn.WriteLine(t.Data ? ">SEND::" + offer.Join() : std::string(">SEND"));
}

// Step "lines": the holder's lines up to ">RECEIVE" (or the end of the
// exchange). On ">RECEIVE" the data has a home for the block: the resumed
// partial data, or new data.
void ReadHolderLines(FileTransfer& t) {
  HolderLines holder(t.Conn, t.WaitMs);
  bool begun = false;  // ">BEGIN" cut the partial data: the block continues it
  for (;;) {
    TQXResponse r;
    const HolderStep step = holder.Next(r, t.Info, t.Why);
    if (step == HolderStep::Broken) {
      t.Broken = true;
      break;
    }
    if (step == HolderStep::Silent) {
      t.State = tsTimeout;
      t.Data.CloseKeep();
      break;
    }
    if (step == HolderStep::Taken) continue;
    if (r.Protocol == ">POSITION") {
      // The holder checks the partial data's tail; a wrong one is cut.
      if (t.Data) {
        Stream& data = t.Data.Bytes();
        if (data.Seek(data.Size()) && TailHash(data) != r.Params)
          (void)data.SetSize(std::max<std::int64_t>(0, data.Size() - kTailHashSize));
        t.Conn.WriteLine(">POSITION::" + std::to_string(data.Size()));
      }
    } else if (r.Protocol == ">BEGIN") {
      if (!t.Data) {
        t.Why = "the sender began without a resume";
        break;
      }
      if (r.Value < 0 || t.Data.Size() < r.Value) {
        t.Why = "the sender began at " + std::to_string(r.Value) + ", beyond the " + std::to_string(t.Data.Size()) +
                " bytes of the partial file";
        t.Data.CloseDelete();
        break;
      }
      Stream& data = t.Data.Bytes();
      (void)data.SetSize(r.Value);
      (void)data.Seek(r.Value);
      begun = true;
    } else if (r.Protocol == ">RECEIVE") {
      t.BlockAnnounced = true;
      if (r.Value > 0 && std::uint64_t(r.Value) > t.Announced) {
        // More than the free space was measured for. A staged payload may
        // be longer than its file (a cipher header, a container of data
        // that does not compress): the room is measured again for it. A
        // plain payload is the file: nothing of it is written, not even a
        // partial file.
        const std::uint64_t announced = t.Info.Size;
        const bool staged = t.Info.Attr & (kAttrCompressed | kAttrEnciphered);
        Error room = Error::Fail("the sender announced " + std::to_string(r.Value) + " bytes to come, more than the " +
                                 std::to_string(t.Announced) + " bytes of the file");
        if (staged) {
          t.Info.Size = std::uint64_t(r.Value);
          room = t.Place.CheckFreeSpace();
          t.Info.Size = announced;
        }
        if (!room) {
          t.Fail(staged ? tsSpaceFull : tsFailed, room.Message());
          t.Data.CloseDelete();
          t.DropConnection = true;
          break;
        }
      }
      t.Info.Size = std::uint64_t(std::max<std::int64_t>(r.Value, 0));
      if (t.Data) {
        if (t.Data.Size() > r.Value) {
          t.Why = "the sender announced " + std::to_string(r.Value) + " bytes, fewer than the " +
                  std::to_string(t.Data.Size()) + " bytes of the partial file";
          t.Data.CloseDelete();
          t.Conn.Disconnect();
          break;
        }
        // Without ">BEGIN" the whole file comes again: none of the partial
        // data stays.
        if (!begun) (void)t.Data.Bytes().SetSize(0);
        break;
      }
      if (r.Value < 0) {
        t.Why = "the sender announced a negative size";
        break;
      }
      // An empty file is received too: its block is a count of 0.
      Expected<ReceivedData> data = t.Place.NewData(r.Value);
      if (!data) {
        t.Fail(tsError, data.error().Message());
        break;
      }
      t.Data = std::move(*data);
      break;
    } else if (r.Protocol == ">CANCEL") {
      t.Why = "the sender cancelled";
      t.Data.CloseKeep();
      break;
    }
  }
  t.Expected = holder.Expected();
  t.Whole = holder.Whole();
}

// Whether the whole payload's digest, when one was announced, matches the
// one taken of the data (empty when it could not be taken); why not in why.
bool MatchesWhole(const std::string& announced, const std::string& got, std::string& why) {
  if (announced.empty()) return true;
  if (got == announced) return true;
  why = got.empty() ? "the BLAKE3 digest of the received data could not be computed"
                    : "the BLAKE3 digest of the whole received data is " + got + ", not the announced " + announced;
  return false;
}

// A holder that gives up in the middle of a block may write its ">READY"
// line into the data: those bytes are no payload and must not be resumed.
void CutReadyLine(Stream& data, TTextEncoding encoding) {
  const std::string ready = EncodeLine(encoding, ">READY");
  const std::int64_t length = data.Size();
  if (length < std::int64_t(ready.size())) return;
  std::string tail(ready.size(), '\0');
  if (!data.Seek(length - std::int64_t(ready.size()))) return;
  if (data.Read(tail.data(), tail.size()).value_or(0) == tail.size() && tail == ready)
    (void)data.SetSize(length - std::int64_t(ready.size()));
}

// Step "block": the counted block appended to the data, then judged:
// complete (length and digest), short (a large temporary file stays as
// partial file) or long. Only when there is data still to come.
void ReadDataBlock(FileTransfer& t) {
  const std::int64_t size = std::int64_t(t.Info.Size);
  if (!t.Data || (size > 0 && t.Data.Size() >= size)) return;
  Stream& data = t.Data.Bytes();
  const std::int64_t start = data.Position();
  // With ">BLAKE3" the whole payload is checked: a new block as it
  // arrives, a resumed one with its kept part once it is complete (read
  // from the start then, while the holder waits for the final line).
  Blake3 arriving;
  t.Start = start;
  if (!t.Broken) {
    TQXWorkEvent work(t.Conn, start);
    std::int64_t received = 0, count = 0;
    Error writing;
    const bool digesting = !t.Whole.empty() && start == 0;
    try {
      const IOStatus s = t.Conn.ReadBlock(
          [&](const char* p, std::size_t n) {
            writing = data.Write(p, n);
            if (digesting) arriving.Update(p, n);
            return writing.ok();
          },
          size >= kLargeBlock, received, count, size - start);
      if (s != IOStatus::Ok) t.Why = !writing ? writing.Message() : t.Conn.LastError();
    } catch (const std::exception& e) {
      // The rest of the block is still on its way: only closing the
      // connection keeps it from being read as reply lines. What arrived is
      // judged like any broken block.
      t.Why = std::string("receiving the data failed: ") + e.what();
      t.Conn.Disconnect();
    }
  }
  const std::int64_t length = data.Size();
  if (length == size) {
    t.Complete = MatchesDigest(data, t.Expected);
    if (!t.Complete) t.Why = "the digest of the received data does not match " + t.Expected;
    if (t.Complete && !t.Whole.empty()) {
      if (start == 0) {
        t.Complete = MatchesWhole(t.Whole, arriving.FinishHex(), t.Why);
      } else if (const Expected<std::string> resumed = PayloadDigest(data, PeerWaitNotices(t.Conn))) {
        t.Complete = MatchesWhole(t.Whole, *resumed, t.Why);
      } else {
        t.Complete = false;
        t.Why = "the resumed data cannot be read for the BLAKE3 check";
      }
    }
  } else if (length < size) {
    if (t.Why.empty())
      t.Why = "the data ended after " + std::to_string(length) + " of " + std::to_string(size) + " bytes";
    if (t.Data.IsTemp() && length > kPartialMinimum) {
      t.KeepPartial = true;
      if (t.KeySchedule) CutReadyLine(data, t.Conn.Encoding());
    }
    t.Conn.Disconnect();
  } else {
    t.Why = "more data than announced";
    t.Conn.Disconnect();
  }
}

// Where a stage writes: a new temporary file when its output will be longer
// than the limit, memory otherwise.
Expected<ReceivedData> StageOutput(const std::string& path, std::int64_t outputSize, std::int64_t limit) {
  if (outputSize > limit) return ReceivedData::TempFile(path, true);
  return ReceivedData::InMemory();
}

// How long the plain data of a compressed payload will be, by its container
// header: the decompressor writes exactly that much or fails, so data held
// in memory never grows beyond the size decided on here. A payload that is
// no container counts as long as itself (the decompressor then says what
// is wrong with it). A size the drive holding the target has no room for
// is refused before anything is decoded: a few bytes of a hostile payload
// may name any size.
Expected<std::int64_t> DecompressedSize(Stream& payload, const std::string& target) {
  const Expected<ContainerHeader> header = ReadContainerHeader(payload);
  (void)payload.Seek(0);
  if (!header) return payload.Size();
  const std::int64_t size = std::int64_t(header->Size);
  const std::int64_t free = FreeSpace(ExtractFilePath(target));
  if (free >= 0 && size > free)
    return Error::Fail("its " + header->Kind + " container names " + std::to_string(size) +
                       " plain bytes, more than the " + std::to_string(free) + " bytes free for " + target);
  return std::max(size, payload.Size());
}

// Step "stages": undoes the payload stages of complete data, deciphering
// first, then decompression; each stage's output replaces the data and its
// bit leaves Attr. The bits are those of the payload as the holder described
// it, ">ATTRIBUTE" included. A failed stage makes the data incomplete: its
// output goes, and nothing undecoded is ever placed. Each stage's output is
// held in memory up to its limit and goes to a temporary file beyond it, by
// the size the output will have: the deciphered data is as long as the
// enciphered, the decompressed as its container header says.
void UndoPayloadStages(FileTransfer& t, TVEXLCore& core, const TQXInitEncryptArrayProc& keys) {
  if (!t.Data || !t.Complete || !t.KeySchedule) return;
  const auto run = [&t](std::uint32_t bit, const std::string& suffix, std::int64_t limit, const char* what,
                        const std::function<Expected<std::int64_t>(Stream&)>& outputSize,
                        const std::function<bool(Stream&, Stream&, std::string&)>& stage) {
    if ((t.Info.Attr & bit) == 0 || !t.Complete) return;
    std::string why;
    if (const Expected<std::int64_t> size = outputSize(t.Data.Bytes()); !size) {
      why = size.error().Message();
    } else if (Expected<ReceivedData> out = StageOutput(t.Info.Path + suffix, *size, limit); !out) {
      why = out.error().Message();
    } else if (stage(t.Data.Bytes(), out->Bytes(), why)) {
      t.Data.CloseDelete();
      t.Data = std::move(*out);
      t.Info.Attr &= ~bit;
      return;
    } else {
      out->CloseDelete();
    }
    t.Complete = false;
    t.Why = std::string(what) + " " + t.Info.Path + " failed: " + why;
  };
  TVEXLCompressor& compressor = core.ActiveCompressor();
  run(
      kAttrEnciphered, ".!ec", std::int64_t(core.BoundarySize()) * kMiB, "deciphering",
      [](Stream& in) -> Expected<std::int64_t> { return in.Size(); },
      [&](Stream& in, Stream& out, std::string& why) {
        return CipherStream(&compressor, &t.Conn, &in, &out, keys, /*Decipher=*/true, /*AbortIfPeerLost=*/false,
                            &why);
      });
  run(
      kAttrCompressed, ".!uc", kTailHashSize, "decompressing",
      [&t](Stream& in) { return DecompressedSize(in, t.Info.Path); },
      [&](Stream& in, Stream& out, std::string& why) {
        if (compressor.StreamDecompress(&t.Conn, &in, &out)) return true;
        why = compressor.LastError();
        return false;
      });
}

// Step "finish": failed data is closed (kept as partial file or deleted),
// complete data is put in place, and a receiver that finishes the placement
// itself does so.
void Finish(FileTransfer& t, const std::function<Expected<TQXTransferState>(const TQXPathInfo&)>& placedHook) {
  if (!t.Data) return;  // the state stays: unknown, a time-out or an error
  if (!t.Complete) {
    if (t.KeepPartial) {
      // A holder lost before its block leaves the partial data of the
      // earlier attempt untouched (at most cut back by the position check),
      // and that data carries the stage bits it was offered with, whatever
      // this attempt announced (or did not get to announce).
      const std::uint32_t bits =
          t.BlockAnnounced ? t.Info.Attr & (kAttrCompressed | kAttrEnciphered) : t.PartialBits;
      if (Error e = t.Place.KeepPartial(t.Data, bits); !e) t.Why += "; " + e.Message();
    } else {
      t.Data.CloseDelete();
    }
    t.State = tsFailed;
    return;
  }
  const Expected<TQXTransferState> placed = t.Place.Place(t.Data);
  if (!placed) {
    t.Fail(tsUnknown, placed.error().Message());
    return;
  }
  t.State = *placed;
  if (!placedHook) return;
  const Expected<TQXTransferState> finished = placedHook(t.Info);
  if (finished)
    t.State = *finished;
  else
    t.Fail(tsError, finished.error().Message());
}

}  // namespace

TQXTransferState TVEXLCore::ReceiveFile(Connection& AConnection, TQXPathInfo& AFileInfo,
                                        const TQXInitEncryptArrayProc& PInitEArrayProc,
                                        TQXOverExistOption AOverOption) {
  FLastError.clear();
  const bool keySchedule = bool(PInitEArrayProc);
  FLastOffset = 0;
  FileTransfer t(AConnection, AFileInfo, AOverOption, keySchedule, std::int64_t(FBoundarySize) * kMiB, FFileWait);
  if (!AcceptTarget(t)) {
    FLastError = t.Why;
    return t.State;
  }
  if (WantedAndRoom(t)) {
    try {
      if (!MakeFolder(t)) {
        FLastError = t.Why;
        return t.State;
      }
      AskForData(t);
      ReadHolderLines(t);
      ReadDataBlock(t);
      UndoPayloadStages(t, *this, PInitEArrayProc);
      Finish(t, OnPlaced);
    } catch (const std::exception& e) {
      t.Fail(tsError, std::string("receiving ") + AFileInfo.Path + " failed: " + e.what());
      t.Data.CloseDelete();
    }
  }
  FLastOffset = std::uint64_t(std::max<std::int64_t>(t.Start, 0));
  if (t.State != tsSuccessed && t.State != tsHistory) FLastError = t.Why;
  if (AConnection.Connected()) AConnection.WriteLine(TransferStateLine(t.State));
  if (t.DropConnection) AConnection.Disconnect();
  return t.State;
}

TQXTransferState TVEXLCore::ReceiveStream(Connection& AConnection, Stream* RCVStream, TQXPathInfo& AFileInfo,
                                          const TQXInitEncryptArrayProc& PInitEArrayProc) {
  FLastError.clear();
  Connection& c = AConnection;
  TQXPathInfo& info = AFileInfo;
  if (!RCVStream || info.Path.empty()) {
    FLastError = !RCVStream ? "no stream to receive into" : "the announced file has no name";
    c.WriteLine(">CANCEL");
    return tsCancel;
  }
  Stream& out = *RCVStream;
  // The caller's stream holds nothing but complete data; emptying a stream
  // cannot fail in a way that matters here (a fixed stream stays as it is).
  const auto empty = [&out] {
    (void)out.SetSize(0);
    (void)out.Seek(0);
  };
  // The name only: the announced folders mean nothing here.
  if (const std::size_t cut = info.Path.find_last_of("\\/:"); cut != std::string::npos)
    info.Path = info.Path.substr(cut + 1);
  empty();
  TQXTransferState State = tsFailed;
  try {
    c.WriteLine(">SEND");
    HolderLines holder(c, FStreamWait);
    bool broken = false;
    for (;;) {
      TQXResponse r;
      const HolderStep step = holder.Next(r, info, FLastError);
      if (step == HolderStep::Broken) {
        broken = true;
        break;
      }
      if (step == HolderStep::Silent) {
        c.WriteLine(">TIMEOUT");
        return tsTimeout;
      }
      if (step == HolderStep::Taken) continue;
      if (r.Protocol == ">RECEIVE") {
        info.Size = std::uint64_t(std::max<std::int64_t>(r.Value, 0));
        break;
      } else if (r.Protocol == ">CANCEL") {
        FLastError = "the sender cancelled";
        return tsCancel;
      }
    }
    bool Complete = false;
    const std::int64_t size = std::int64_t(info.Size);
    // An empty file comes as a block with a count of 0.
    if (!broken) {
      std::int64_t received = 0, count = 0;
      Error writing;
      IOStatus s = IOStatus::Ok;
      // A block that fits the digest's tail whole, into an empty stream, is
      // digested piece by piece as it arrives instead of read back after.
      const bool digestAsReceived =
          holder.Expected().size() == 32 && size <= kTailHashSize && out.Size() == 0 && out.Position() == 0;
      MD5Stream digest;
      const std::string announcedWhole = holder.Whole();
      Blake3 whole;
      // A payload whose stages are undone below may be longer than its
      // plain data.
      out.SetStagedPayload(PInitEArrayProc && (info.Attr & (kAttrCompressed | kAttrEnciphered)) != 0);
      try {
        s = c.ReadBlock(
            [&](const char* p, std::size_t n) {
              writing = out.Write(p, n);
              if (digestAsReceived && writing.ok()) digest.Update(p, n);
              if (!announcedWhole.empty()) whole.Update(p, n);
              return writing.ok();
            },
            size >= kLargeBlock, received, count, size);
      } catch (const std::exception& e) {
        // The rest of the block is still on its way: only closing the
        // connection keeps it from being read as the next reply.
        FLastError = std::string("receiving ") + info.Path + " failed: " + e.what();
        empty();
        c.Disconnect();
        return tsError;
      }
      if (s != IOStatus::Ok) {
        FLastError = !writing ? writing.Message() : c.LastError();
        empty();
        c.Disconnect();
      } else if (out.Size() == size) {
        Complete = digestAsReceived ? DigestHex(digest.Final()) == holder.Expected()
                                    : MatchesDigest(out, holder.Expected());
        if (!Complete) FLastError = "the digest of the received data does not match " + holder.Expected();
        if (Complete) Complete = MatchesWhole(announcedWhole, whole.FinishHex(), FLastError);
      } else {
        FLastError = "the data block holds " + std::to_string(out.Size()) + " of " + std::to_string(size) + " bytes";
        c.Disconnect();
      }
    }
    // The payload stages, deciphering first; the output of each replaces
    // the caller's data and the stage's bit leaves Attr. A stage reads its
    // input from a copy in memory (the payload as it came over the wire)
    // and writes into the caller's stream, which holds the output where
    // the caller chose: a stream that spills into a file does so for data
    // of any size, while a memory stream is never asked to hold more plain
    // data than memory has room for.
    if (Complete && PInitEArrayProc) {
      TVEXLCompressor& compressor = ActiveCompressor();
      const auto undo = [&](std::uint32_t bit, const char* what,
                            const std::function<bool(Stream&, Stream&, std::string&)>& stage) {
        if (!Complete || (info.Attr & bit) == 0) return;
        MemoryStream input;
        Error copied = out.Seek(0);
        if (copied) copied = CopyStream(out, input, out.Size());
        if (copied) copied = input.Seek(0);
        if (copied) copied = out.SetSize(0);
        if (copied) copied = out.Seek(0);
        if (!copied) {
          Complete = false;
          FLastError = std::string(what) + " " + info.Path + ": cannot set the payload aside: " + copied.Message();
          return;
        }
        // What the stage writes is the plain data unless a further stage
        // follows it.
        out.SetStagedPayload((info.Attr & ~bit & (kAttrCompressed | kAttrEnciphered)) != 0);
        std::string why;
        if (!stage(input, out, why)) {
          Complete = false;
          FLastError = std::string(what) + " " + info.Path + " failed: " + why;
          return;
        }
        info.Attr &= ~bit;
      };
      undo(kAttrEnciphered, "deciphering", [&](Stream& in, Stream& o, std::string& why) {
        return CipherStream(&compressor, &c, &in, &o, PInitEArrayProc, /*Decipher=*/true,
                            /*AbortIfPeerLost=*/false, &why);
      });
      undo(kAttrCompressed, "decompressing", [&](Stream& in, Stream& o, std::string& why) {
        if (dynamic_cast<MemoryStream*>(&o)) {
          // A memory stream is given what memory has room for: at least the
          // boundary, at most the physical memory free now and a quarter of
          // the address space (a string that grows needs room for twice its
          // bytes, beside the payload). A container that names more is
          // refused before anything is decoded.
          const std::uint64_t free = compressor.FreeMemoryProbe ? compressor.FreeMemoryProbe()
                                                                : TVEXLCompressor::FreeMemory();
          const std::uint64_t room = std::max<std::uint64_t>(
              std::uint64_t(FBoundarySize) * kMiB, std::min<std::uint64_t>(free, SIZE_MAX / 4));
          if (const Expected<ContainerHeader> header = ReadContainerHeader(in); header && header->Size > room) {
            why = "its " + header->Kind + " container names " + std::to_string(header->Size) +
                  " plain bytes, more than the " + std::to_string(room) +
                  " bytes of memory a download into a memory stream may take";
            return false;
          }
        }
        if (compressor.StreamDecompress(&c, &in, &o)) return true;
        why = compressor.LastError();
        return false;
      });
    }
    State = Complete ? tsSuccessed : tsFailed;
  } catch (const std::exception& e) {
    FLastError = std::string("receiving ") + info.Path + " failed: " + e.what();
    State = tsError;
  }
  if (State != tsSuccessed) empty();
  if (c.Connected()) c.WriteLine(TransferStateLine(State));
  (void)out.Seek(0);
  return State;
}

}  // namespace vexl
