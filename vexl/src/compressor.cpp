// The block compressor: the "Lzma" container coded on parallel block
// workers, the "ZLib" container on the caller's thread, their scheduling,
// progress events and wait notices.
#include "vexl/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "vexl/core.h"

namespace vexl {

namespace {

// Size of the stack buffer that ReadBlock reads through. Both zlib pumps also use it as their
// input piece, and decompression uses it as its output piece too.
constexpr std::size_t kReadPiece = 32768;
constexpr std::size_t kEncoderStep = 262144;  // input coded between two looks at the abort flag
constexpr std::size_t kDecoderStep = 524288;  // output produced between two looks
// Longest time ServeBlocks sleeps after a pass that changed nothing. GiveSlot's notify wakes it
// earlier, as soon as a worker ends.
constexpr auto kSchedulePass = std::chrono::milliseconds(31);
// Sleep between two tries of WaitForStreamSlot to take a slot, each followed by a Tick so wait
// notices go on while the call waits.
constexpr auto kSlotPass = std::chrono::milliseconds(7);

// The largest compressed length a block of n bytes may claim: LZMA expands
// data that does not compress by a small fraction at most.
std::int64_t BlockBound(std::int64_t n) { return n + n / 8 + 65536; }

}  // namespace

// The sum is the 14-byte Lzma header, then 4 length bytes plus BlockBound for each full block and
// for the rest, then the 13-byte cipher header. For plainSize 1000, if that is below kBlockSize:
// 14 + 4 + (1000 + 125 + 65536) + 13 = 66692.
std::int64_t StagedPayloadBound(std::int64_t plainSize) {
  // "Lzma", layout, 8 size bytes, properties; "ENCR", count, 8 size bytes.
  constexpr std::int64_t kContainerHeader = 4 + 1 + 8 + 1, kCipherHeader = 4 + 1 + 8;
  // Zero or negative sizes give both headers and no block at all.
  if (plainSize <= 0) return kContainerHeader + kCipherHeader;
  // Above half of INT64_MAX the eighth added by BlockBound plus the headers could overflow, so the
  // bound saturates instead.
  if (plainSize > INT64_MAX / 2) return INT64_MAX;
  const std::int64_t blocks = plainSize / kBlockSize, rest = plainSize % kBlockSize;
  return kContainerHeader + blocks * (4 + BlockBound(kBlockSize)) + (rest > 0 ? 4 + BlockBound(rest) : 0) +
         kCipherHeader;
}

namespace {

// Bytes needed for a size: the position of its highest non-zero byte.
std::uint8_t SizeBytes(std::uint64_t size) {
  // Counts shifts until the value is gone: 0 needs 0 bytes, 255 needs 1, 256 needs 2 and 65536
  // needs 3. The result is always between 0 and 8.
  std::uint8_t n = 0;
  while (size) {
    ++n;
    size >>= 8;
  }
  return n;
}

// Writes the n low bytes, lowest first. FieldReader::Size rebuilds the value in the same order,
// and ReadContainerHeader reads the count of bytes back from the layout byte.
void PutSize(std::string& to, std::uint64_t size, std::uint8_t n) {
  for (std::uint8_t i = 0; i < n; ++i) to.push_back(char((size >> (8 * i)) & 0xFF));
}

// Reads the fields of a container header. A field cut short by the end of
// the stream is the caller's to name; a failed read is kept, so that Why()
// reports the stream's own reason instead of a short container.
struct FieldReader {
  // In is the stream the fields come from. ReadError holds the first failed read; the caller seeds
  // it, and ReadContainerHeader seeds it with the result of its rewind.
  Stream& In;
  Error ReadError;

  // Loops because a read may return fewer bytes than asked. A zero-byte read counts as the end and
  // returns false without touching ReadError; a failed read stores its error.
  bool Exactly(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
      Expected<std::size_t> r = In.Read(p + got, size - got);
      if (!r) {
        ReadError = r.error();
        return false;
      }
      if (*r == 0) return false;
      got += *r;
    }
    return true;
  }

  // Reads n little-endian bytes; n above 8 is refused before anything is read. For example, bytes
  // 10 27 with n = 2 give 0x2710 = 10000, and n = 0 gives 0.
  bool Size(std::uint8_t n, std::uint64_t& size) {
    std::uint8_t b[8] = {};
    if (n > 8 || !Exactly(b, n)) return false;
    size = 0;
    // Starts from the last byte read, the highest one, and shifts each lower byte in behind it.
    for (int i = n - 1; i >= 0; --i) size = size << 8 | b[i];
    return true;
  }

  // A stored read error wins, so a broken stream is never reported as a short container.
  Error Why(const std::string& doing, const std::string& shortWhy) const {
    return ReadError.failed() ? ReadError.Context(doing) : Error::Fail(doing + ": " + shortWhy);
  }
};

}  // namespace

// Work events and wait notices of one call: begin, at most one report a
// second, a last report, end. A notice that fails turns notices off.
class TVEXLCompressor::TReporter {
 public:
  // A null connection turns off both the work events and the wait notices; only the timing runs.
  TReporter(Connection* c, WorkMode m) : FConnection(c), FMode(m) {}
  // Sends OnWorkBegin, then a notice carrying the negated total so it differs from later progress
  // values. It then restarts the one-second clock, so the first Tick is due a full second after
  // Begin.
  void Begin(std::int64_t total) {
    if (FConnection && FConnection->Work().OnWorkBegin) FConnection->Work().OnWorkBegin(FMode, total);
    Notice(-total);
    FLast = std::chrono::steady_clock::now();
  }
  // Throttled: within a second of the last report it does nothing. Otherwise it sends both the
  // work event and the notice with the same count.
  void Tick(std::int64_t done) {
    if (!Due()) return;
    Work(done);
    Notice(done);
  }
  // Not throttled, so the final count always goes out. The zlib runs pass work = false and send
  // only the notice; RunBlocks sends both.
  void Last(std::int64_t done, bool work) {
    if (work) Work(done);
    Notice(done);
  }
  // Sends only the end event; no notice follows it.
  void End() {
    if (FConnection && FConnection->Work().OnWorkEnd) FConnection->Work().OnWorkEnd(FMode);
  }

 private:
  // FLast moves only when a report goes out. Ticks that arrive more often than once a second are
  // therefore dropped, not delayed.
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - FLast < std::chrono::seconds(1)) return false;
    FLast = now;
    return true;
  }
  void Work(std::int64_t done) {
    if (FConnection && FConnection->Work().OnWork) FConnection->Work().OnWork(FMode, done);
  }
  // After NotifyPeerWait fails once, FNotices stays false for the rest of this reporter, while
  // work events continue.
  void Notice(std::int64_t value) {
    if (FNotices && FConnection && !NotifyPeerWait(FConnection, value)) FNotices = false;
  }
  Connection* FConnection;
  WorkMode FMode;
  bool FNotices = true;
  std::chrono::steady_clock::time_point FLast = std::chrono::steady_clock::now();
};

// A slot taken by a zlib run, given back (with its event) when the run ends.
class TVEXLCompressor::TSlot {
 public:
  // Built only after WaitForStreamSlot has taken a slot. The destructor gives that slot back even
  // when RunStage throws. The compressor is named as the sender, so OnProcessorCompleted and the
  // wake-up fire as they do for a block worker.
  explicit TSlot(TVEXLCompressor& c) : FCompressor(c) {}
  ~TSlot() { FCompressor.GiveSlot(&FCompressor); }
  // Not copyable: a copy would give the one slot back twice.
  TSlot(const TSlot&) = delete;
  TSlot& operator=(const TSlot&) = delete;

 private:
  TVEXLCompressor& FCompressor;
};

// ---- block workers ---------------------------------------------------------

TBlockCompressor::TBlockCompressor(TCompletedEvent ACompletedEvent) : FOnCompleted(std::move(ACompletedEvent)) {}

// The derived encoder and decoder call Join in their own destructors as well. Execute calls the
// virtual Code, so the thread must be stopped before the derived part is destroyed.
TBlockCompressor::~TBlockCompressor() { Join(); }

// Abort comes before join, so a worker inside Code stops at its next look at the abort flag
// instead of coding the rest of its block.
void TBlockCompressor::Join() {
  if (FThread.joinable()) {
    Abort();
    FThread.join();
  }
}

// Works only on a fresh worker in state bsInited. It reads ACount bytes into FIn in kReadPiece
// pieces and stops early at the end of the stream or on a failed read, which also sets FError. The
// state becomes bsPrepared even for a short block; the return value says whether every byte came.
bool TBlockCompressor::ReadBlock(Stream& AStream, std::int64_t ACount) {
  if (State() != bsInited) return false;
  try {
    FIn.clear();
    // A negative count reserves nothing and reads nothing, so the result is false.
    FIn.reserve(std::size_t(std::max<std::int64_t>(ACount, 0)));
    char piece[kReadPiece];
    while (std::int64_t(FIn.size()) < ACount) {
      const std::size_t want = std::size_t(std::min<std::int64_t>(ACount - std::int64_t(FIn.size()), kReadPiece));
      Expected<std::size_t> got = AStream.Read(piece, want);
      if (!got) {
        FError = got.error().Context("cannot read block " + std::to_string(FBlockIndex));
        break;
      }
      // A zero-byte read is the end of the stream: the block stays short.
      if (*got == 0) break;
      FIn.append(piece, *got);
    }
    SetState(bsPrepared);
    return std::int64_t(FIn.size()) == ACount;
  } catch (const std::exception& e) {
    FError = Error::Fail(std::string("cannot hold block ") + std::to_string(FBlockIndex) + ": " + e.what());
    SetState(bsFailed);
    return false;
  }
}

// Never starts a second thread, nor one for a worker already marked finished.
void TBlockCompressor::Start() {
  if (FThread.joinable() || Finished()) return;
  try {
    FThread = std::thread([this] { Execute(); });
  } catch (const std::exception& e) {
    // No thread: the worker ends here, and still reports its end once.
    FError = Error::Fail("block " + std::to_string(FBlockIndex) + ": cannot start its thread: " + e.what());
    // Finished is set and the completed event fired here, as Execute would have done. In RunBlocks
    // that event gives back the worker's slot, which would otherwise be counted forever.
    SetState(bsFailed);
    FFinished.store(true, std::memory_order_release);
    if (FOnCompleted) FOnCompleted(this);
  }
}

// A pause of zero or less only yields the processor.
void TBlockCompressor::Pause() const {
  if (FPause.count() > 0)
    std::this_thread::sleep_for(FPause);
  else
    std::this_thread::yield();
}

// Runs on the worker thread. Only a prepared, non-empty block is coded. Any other state gets a
// reason here unless one is already set, so an error from the constructor or from ReadBlock
// survives.
void TBlockCompressor::Execute() {
  bool coded = false;
  try {
    if (State() == bsPrepared && !FIn.empty()) {
      SetState(bsCodering);
      coded = Code();
    } else if (FError.ok()) {
      FError = Error::Fail("block " + std::to_string(FBlockIndex) + " has nothing to code");
    }
  } catch (const std::exception& e) {
    FError = Error::Fail("block " + std::to_string(FBlockIndex) + ": " + e.what());
    coded = false;
  }
  // An abort that arrives just after Code returned true still fails the block, so an aborted
  // worker never reaches bsCodered.
  if (coded && Aborted()) coded = false;
  // Every failed worker ends with a reason: a Code that returned false without setting one is
  // named as aborted.
  if (!coded && FError.ok()) FError = Error::Fail("block " + std::to_string(FBlockIndex) + ": aborted");
  SetState(coded ? bsCodered : bsFailed);
  // Set after the final state, with release order, so a scheduler that finds the worker finished
  // also finds its state and output in place.
  FFinished.store(true, std::memory_order_release);
  // The last step. In RunBlocks the event gives back the worker's slot and wakes the scheduler.
  if (FOnCompleted) FOnCompleted(this);
}

// If the coder cannot be made, the worker starts in bsFailed with the coder's own error.
// ServeBlocks then picks that error up as the run's reason.
TBlockEncoder::TBlockEncoder(TCompletedEvent ACompletedEvent, std::uint32_t ADictionarySize, std::uint32_t AFastBytes,
                             std::uint8_t ALcLpPb)
    : TBlockCompressor(std::move(ACompletedEvent)) {
  auto coder = NewLzmaEncoder({ADictionarySize, AFastBytes, ALcLpPb});
  if (!coder) {
    FError = coder.error();
    SetState(bsFailed);
  } else {
    FCoder = std::move(*coder);
  }
}

TBlockEncoder::~TBlockEncoder() { Join(); }

// Codes the block in kEncoderStep steps of input, checking the abort flag before each step. Only
// the step that reaches the end of the input is coded with Finish.
bool TBlockEncoder::Code() {
  // The first size is BlockBound of the input: a 1 MiB block gets 1048576 + 131072 + 65536 =
  // 1245184 bytes.
  FOut.resize(std::size_t(BlockBound(std::int64_t(FIn.size()))));
  const auto* in = reinterpret_cast<const std::uint8_t*>(FIn.data());
  std::size_t inPos = 0, outPos = 0;
  for (;;) {
    if (Aborted()) return false;
    const std::size_t stepEnd = std::min(FIn.size(), inPos + kEncoderStep);
    // The buffer doubles whenever it is full, so the coder never gets a call with no room to
    // write.
    if (outPos == FOut.size()) FOut.resize(FOut.size() * 2);
    const StageStatus s =
        FCoder->Code(in, inPos, stepEnd, reinterpret_cast<std::uint8_t*>(FOut.data()), outPos, FOut.size(),
                     stepEnd == FIn.size() ? StageAction::Finish : StageAction::Run);
    // Progress is counted in input bytes consumed.
    DoProgress(std::int64_t(inPos));
    if (s == StageStatus::End) break;
    // A status other than End that CanGoOn refuses ends the block with the coder's own error.
    if (!CanGoOn(s)) {
      FError = FCoder->LastError().Context("block " + std::to_string(FBlockIndex));
      return false;
    }
    // Pauses only between whole steps that still leave input, so FPause throttles long blocks
    // without delaying the last step.
    if (inPos == stepEnd && stepEnd < FIn.size()) Pause();
  }
  // The block's length field holds 4 bytes, and the readers take it as a positive 32-bit value, so
  // a longer result cannot be stored.
  if (outPos > 0x7FFFFFFF) {
    FError = Error::Fail("block " + std::to_string(FBlockIndex) + " compresses to more than 2 GiB");
    return false;
  }
  // Trims the buffer to the bytes actually coded. WriteBlock writes exactly this many.
  FOut.resize(outPos);
  return true;
}

// Only a coded block may be written, once ServeBlocks has marked it waiting or while it is still
// bsCodered. The 4-byte length goes first, lowest byte first: 0x00012345 is written as 45 23 01
// 00.
bool TBlockEncoder::WriteBlock(Stream& AStream) {
  const TBlockState s = State();
  if ((s != bsCodered && s != bsWaitWrite) || FOut.empty()) return false;
  const std::uint32_t n = std::uint32_t(FOut.size());
  const std::uint8_t len[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  Error written = AStream.Write(len, 4);
  // The data is written only if the length was written.
  if (written) written = AStream.Write(FOut.data(), FOut.size());
  if (!written) {
    FError = written.Context("cannot write block " + std::to_string(FBlockIndex));
    SetState(bsFailed);
    return false;
  }
  SetState(bsComplete);
  return true;
}

// AOutSize is the count of plain bytes this block must decode to. A size of zero or less fails the
// worker before any coder error is looked at, and the decoder's limit is clamped to zero so it is
// never handed a negative size.
TBlockDecoder::TBlockDecoder(TCompletedEvent ACompletedEvent, std::uint32_t ADictionarySize, std::uint8_t ALcLpPb,
                             std::int64_t AOutSize)
    : TBlockCompressor(std::move(ACompletedEvent)), FOutSize(AOutSize) {
  auto coder = NewLzmaDecoder({ADictionarySize, 32, ALcLpPb}, std::uint64_t(std::max<std::int64_t>(AOutSize, 0)));
  if (AOutSize <= 0) {
    FError = Error::Fail("block " + std::to_string(FBlockIndex) + " has no size");
    SetState(bsFailed);
  } else if (!coder) {
    FError = coder.error();
    SetState(bsFailed);
  } else {
    FCoder = std::move(*coder);
  }
}

TBlockDecoder::~TBlockDecoder() { Join(); }

// FOut is sized to exactly the expected plain bytes. Output is produced in windows of
// kDecoderStep, and every call gets the whole compressed block with Finish.
bool TBlockDecoder::Code() {
  FOut.resize(std::size_t(FOutSize));
  const auto* in = reinterpret_cast<const std::uint8_t*>(FIn.data());
  auto* out = reinterpret_cast<std::uint8_t*>(FOut.data());
  std::size_t inPos = 0, outPos = 0;
  int idle = 0;
  for (;;) {
    if (Aborted()) return false;
    const std::size_t outEnd = std::min(FOut.size(), outPos + kDecoderStep);
    // The sum of both positions before the call, used to tell whether the call moved either of
    // them.
    const std::size_t before = inPos + outPos;
    const StageStatus s = FCoder->Code(in, inPos, FIn.size(), out, outPos, outEnd, StageAction::Finish);
    DoProgress(std::int64_t(outPos));
    if (s == StageStatus::End) break;
    if (!CanGoOn(s)) {
      FError = FCoder->LastError().Context("block " + std::to_string(FBlockIndex));
      return false;
    }
    // idle is never reset, so the third call in the whole block that consumes and produces nothing
    // ends it. This keeps a truncated block from looping forever.
    if (inPos + outPos == before && ++idle > 2) {
      FError = Error::Fail("block " + std::to_string(FBlockIndex) + ": the data ends early");
      return false;
    }
    // Pauses only when a full output window was produced, that is, between windows.
    if (outPos == outEnd) Pause();
  }
  // End before the buffer is full is an error: for example, "decodes to 4000 of 4096 bytes".
  if (outPos != FOut.size()) {
    FError = Error::Fail("block " + std::to_string(FBlockIndex) + " decodes to " + std::to_string(outPos) + " of " +
                         std::to_string(FOut.size()) + " bytes");
    return false;
  }
  return true;
}

// Writes only the plain bytes, with no length field. Progress for decompression is counted from
// this output.
bool TBlockDecoder::WriteBlock(Stream& AStream) {
  const TBlockState s = State();
  if ((s != bsCodered && s != bsWaitWrite) || FOut.empty()) return false;
  if (Error written = AStream.Write(FOut.data(), FOut.size()); !written) {
    FError = written.Context("cannot write block " + std::to_string(FBlockIndex));
    SetState(bsFailed);
    return false;
  }
  SetState(bsComplete);
  return true;
}

// ---- the compressor --------------------------------------------------------

std::uint16_t TVEXLCompressor::AllowFor(unsigned processors) {
  // Keeps spare processors for the rest of the system: 0 (unknown) gives 1, 1 gives 1, 2 gives 2,
  // 4 gives 3, 8 gives 6. The result is capped at the largest uint16 value.
  if (processors == 0) return 1;
  if (processors <= 2) return std::uint16_t(processors);
  if (processors <= 5) return std::uint16_t(processors - 1);
  return std::uint16_t(std::min(processors - 2, 65535u));
}

// hardware_concurrency may report 0, which AllowFor turns into 1. The limit in use starts at the
// full allowance.
TVEXLCompressor::TVEXLCompressor() {
  FProcessorAllow = AllowFor(std::thread::hardware_concurrency());
  FProcessorMax = FProcessorAllow;
}

TVEXLCompressor::~TVEXLCompressor() = default;

void TVEXLCompressor::SetProcessorMax(std::uint16_t v) {
  // The limit stays between 1 and the allowance: with an allowance of 6, a value of 10 gives 6 and
  // a value of 0 gives 1.
  FProcessorMax = std::clamp<std::uint16_t>(v, 1, FProcessorAllow);
}

// Returns a copy taken under FErrorLock, so it may be read while a run on another thread stores a
// new reason.
std::string TVEXLCompressor::LastError() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FLastError;
}

void TVEXLCompressor::SetError(const Error& e) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FLastError = e.Message();
}

// The compare-exchange loop increments the count only while it is below limit. A failed exchange
// reloads c, so the check repeats against the current count, and takers using this function never
// push it past limit together.
bool TVEXLCompressor::TakeSlotIfBelow(std::uint16_t limit) {
  std::uint16_t c = FProcessorCount.load();
  do {
    if (c >= limit) return false;
  } while (!FProcessorCount.compare_exchange_weak(c, std::uint16_t(c + 1)));
  return true;
}

// Polls for a slot below FProcessorMax every kSlotPass and ticks the reporter meanwhile. Once a
// release is requested, it takes a slot beyond the limit, so the TSlot that follows still gives
// back exactly one and the stage then sees Stop.
void TVEXLCompressor::WaitForStreamSlot(TReporter& report) {
  while (!TakeSlotIfBelow(FProcessorMax)) {
    if (ProcessorRelease()) {
      ++FProcessorCount;
      break;
    }
    report.Tick(0);
    std::this_thread::sleep_for(kSlotPass);
  }
}

// The decrement stops at zero, so an extra give cannot wrap the count around.
void TVEXLCompressor::GiveSlot(const void* sender) {
  std::uint16_t c = FProcessorCount.load();
  while (c > 0 && !FProcessorCount.compare_exchange_weak(c, std::uint16_t(c - 1))) {
  }
  // The sender is the worker that ended, or the compressor for a zlib run or a failed Make.
  if (OnProcessorCompleted) OnProcessorCompleted(sender);
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
  }
  FWake.notify_all();
}

// A missing stream or level 0 fails at once. Level 1 means zlib at level 1, level 2 means zlib at
// its default level, and levels 3 to 7 mean the Lzma block container. Any level above 7 is treated
// as 2.
bool TVEXLCompressor::StreamCompress(Connection* AConnection, Stream* inStream, Stream* outStream,
                                     std::uint8_t ALevel) {
  if (!inStream || !outStream || ALevel == 0) {
    SetError(Error::Fail(ALevel == 0 ? "compression: level 0 means no compression" : "compression: no stream"));
    return false;
  }
  if (ALevel > 7) ALevel = 2;
  TReporter report(AConnection, WorkMode::Write);
  // The output position at the start of the call, so the zlib fallback can cut away a partly
  // written Lzma container.
  const std::int64_t outStart = outStream->Position();
  Error why;
  bool ok = false;
  try {
    if (ALevel <= 2)
      ok = ZlibCompress(report, *inStream, *outStream, ALevel == 1 ? 1 : Z_DEFAULT_COMPRESSION, outStart, why);
    else
      ok = BlockCompress(report, *inStream, *outStream, ALevel, why);
  } catch (const std::exception& e) {
    why = Error::Fail(std::string("compression: ") + e.what());
    ok = false;
  }
  // Falls back only after a block run fails, not after a zlib one, and not when ProcessorRelease
  // asked the run to stop.
  if (!ok && ALevel >= 3 && !ProcessorRelease()) {
    // The block run failed: one zlib stream at the default level instead.
    Error fallback;
    try {
      ok = ZlibCompress(report, *inStream, *outStream, Z_DEFAULT_COMPRESSION, outStart, fallback);
    } catch (const std::exception& e) {
      fallback = Error::Fail(std::string("compression: ") + e.what());
      ok = false;
    }
    // When the fallback fails too, both reasons are kept in one message.
    if (!ok) why = fallback.Context(why.Message() + "; the zlib fallback failed too");
  }
  // The work end event goes out once for the whole call, fallback included.
  report.End();
  SetError(ok ? Error::Ok() : why);
  return ok;
}

// One scheduling pass over the workers, in input order. Removing a worker invalidates the
// iterator, so each pass removes at most one. The pass then reports progress as the written bytes
// plus each live worker's position. If neither the launch in RunBlocks nor this pass changed
// anything, it waits up to kSchedulePass for a GiveSlot.
void TVEXLCompressor::ServeBlocks(TReporter& report, BlockList& workers, Stream& out, const char* what,
                                  bool countOutput, bool acted, bool& failed, Error& why, std::int64_t& done) {
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    TBlockCompressor& w = **it;
    // After any failure every worker is aborted. Each one leaves the list only once its thread has
    // finished.
    if (failed) w.Abort();
    if (failed || w.State() == bsFailed) {
      // Only the first failure names the reason; later failures are not recorded.
      if (!failed) why = w.LastError().Context(what);
      failed = true;
      if (w.Finished()) {
        // A failed worker still counts its coded position, so the last progress report does not go
        // back.
        done += w.Position();
        workers.erase(it);
        acted = true;
        break;
      }
      continue;
    }
    // Blocks leave in input order: only the first may be written.
    if (it == workers.begin() && w.State() == bsWaitWrite) {
      // A failed write fails the run. The worker itself turns bsFailed, so later passes abort and
      // remove it like any other failed worker.
      if (!w.WriteBlock(out)) {
        failed = true;
        why = w.LastError().Context(what);
        continue;
      }
      // Compression counts the block's input and decompression its output. Either way the count is
      // in plain bytes, which matches the total given to Begin.
      done += std::int64_t(countOutput ? w.outStream().size() : w.inStream().size());
      workers.erase(it);
      acted = true;
      break;
    }
    // Workers behind the first only get marked as waiting. They are written in a later pass, once
    // they reach the front.
    if (w.Finished() && w.State() == bsCodered) {
      w.SetState(bsWaitWrite);
      acted = true;
    }
  }
  std::int64_t now = done;
  for (const auto& w : workers) now += w->Position();
  report.Tick(now);
  if (!acted) {
    std::unique_lock<std::mutex> lock(FWakeLock);
    FWake.wait_for(lock, kSchedulePass);
  }
}

// Rewinds the input, writes the Lzma header, then runs block encoders over the input in kBlockSize
// pieces. A failed rewind or header write fails before any worker starts.
bool TVEXLCompressor::BlockCompress(TReporter& report, Stream& in, Stream& out, std::uint8_t level, Error& why) {
  if (Error e = in.Seek(0); !e) {
    why = e.Context("compression: cannot rewind the input");
    return false;
  }
  const std::int64_t size = in.Size();
  std::uint32_t dict = kLzmaDictionaryBase;
  std::uint8_t d = 0;
  // Starting from kLzmaDictionaryBase, the dictionary doubles once for each level above 3, but
  // only while twice its size is still below the input size. At level 5 with a large input it
  // doubles twice, so d = 2; at level 3 it never doubles.
  for (int l = 3; l < level && std::int64_t(dict) * 2 < size; ++l) {
    dict *= 2;
    ++d;
  }
  // Fast bytes grow with the level: 8 at level 3, 32 at level 5, 128 at level 7.
  const std::uint32_t fast = 8u << (level - 3);
  const std::uint8_t n = SizeBytes(std::uint64_t(size));
  std::string header = "Lzma";
  // The layout byte packs the count of size bytes (0 to 8), nine times the count of doublings, and
  // 180, which is itself a multiple of 9. For n = 3 and d = 2 that is 3 + 18 + 180 = 201. The
  // reader recovers n as 201 % 9 = 3, and the largest value, 8 + 36 + 180 = 224, still fits in a
  // byte.
  header.push_back(char(n + 9 * d + 45 * 4));
  PutSize(header, std::uint64_t(size), n);
  header.push_back(char(kLzmaProperties));
  if (Error e = out.Write(header.data(), header.size()); !e) {
    why = e.Context("compression: cannot write the header");
    return false;
  }
  report.Begin(size);

  BlockSource source;
  source.BlockBytes = kBlockSize;
  // The closures capture by reference. RunBlocks returns before this call does, so dict, fast and
  // in outlive every use.
  source.Make = [&](std::int64_t, const TBlockCompressor::TCompletedEvent& completed) {
    return std::make_unique<TBlockEncoder>(completed, dict, fast, kLzmaProperties);
  };
  // A short read with no stream error means the input holds fewer bytes than its Size said.
  source.Read = [&](TBlockCompressor& w, std::int64_t plainBytes) {
    if (w.ReadBlock(in, plainBytes)) return Error::Ok();
    return w.LastError().failed()
               ? w.LastError().Context("compression")
               : Error::Fail("compression: the input ends before block " + std::to_string(w.BlockIndex()));
  };
  // memoryNeed is the free memory a further worker needs: two block sizes plus twelve
  // dictionaries. RunBlocks starts more than one worker only while Free() reports more than that.
  return RunBlocks(report, out, "compression", false, size, 2 * std::uint64_t(kBlockSize) + 12 * std::uint64_t(dict),
                   source, why);
}

// Each pass may start one worker. That needs input left, a slot below Allowed(), and either no
// running worker or enough free memory, so at least one worker always runs. Each pass then calls
// ServeBlocks. Blocks are read on the calling thread, in order, before their thread starts; only
// the coding runs in parallel.
bool TVEXLCompressor::RunBlocks(TReporter& report, Stream& out, const char* what, bool countOutput,
                                std::int64_t plainSize, std::uint64_t memoryNeed, const BlockSource& source,
                                Error& why) {
  BlockList workers;
  // Runs on the worker's thread, or on the caller's thread when Start could not make one, and
  // gives back the worker's slot.
  const TBlockCompressor::TCompletedEvent completed = [this](TBlockCompressor* w) { GiveSlot(w); };
  std::int64_t remaining = plainSize, done = 0;
  int block = 0;
  bool failed = false;
  do {
    bool acted = false;
    // A release request becomes the run's failure, so ServeBlocks aborts and clears the remaining
    // workers.
    if (ProcessorRelease() && !failed) {
      failed = true;
      why = Error::Fail(std::string(what) + ": stopped by ProcessorRelease");
    }
    if (!failed && remaining > 0 && (workers.empty() || Free() > memoryNeed) && TakeSlotIfBelow(Allowed())) {
      const std::int64_t plainBytes = std::min(remaining, source.BlockBytes);
      remaining -= plainBytes;
      std::unique_ptr<TBlockCompressor> w;
      try {
        w = source.Make(plainBytes, completed);
      } catch (...) {
        GiveSlot(this);
        throw;
      }
      w->SetBlockIndex(block++);
      w->SetPause(FPause);
      // A worker whose read failed is still started and queued. It ends through Execute and gives
      // back its slot like every other worker, and the failed run has ServeBlocks abort and remove
      // it.
      if (Error e = source.Read(*w, plainBytes); e.failed() && !failed) {
        failed = true;
        why = e;
      }
      w->Start();
      workers.push_back(std::move(w));
      acted = true;
    }
    ServeBlocks(report, workers, out, what, countOutput, acted, failed, why, done);
  } while ((remaining > 0 && !failed) || !workers.empty());
  // Sends both the last work event and the last notice with the plain bytes done.
  report.Last(done, true);
  return !failed;
}

// Rewinds the input and cuts the output back to outStart, dropping a failed block try. It then
// writes the "ZLib" header: a count byte n, followed by the size in n bytes, lowest first.
bool TVEXLCompressor::ZlibCompress(TReporter& report, Stream& in, Stream& out, int zlevel, std::int64_t outStart,
                                   Error& why) {
  Error rewound = in.Seek(0);
  if (rewound) rewound = out.SetSize(outStart);
  if (rewound) rewound = out.Seek(outStart);
  if (!rewound) {
    why = rewound.Context("compression: cannot rewind the streams");
    return false;
  }
  const std::int64_t size = in.Size();
  const std::uint8_t n = SizeBytes(std::uint64_t(size));
  std::string header = "ZLib";
  header.push_back(char(n));
  PutSize(header, std::uint64_t(size), n);
  // The coder is made before the header is written, so a coder that cannot be made leaves nothing
  // in the output.
  auto coder = NewZlibEncoder(zlevel);
  if (!coder) {
    why = coder.error().Context("compression");
    return false;
  }
  if (Error e = out.Write(header.data(), header.size()); !e) {
    why = e.Context("compression: cannot write the header");
    return false;
  }
  report.Begin(size);
  // Begin goes first, so the wait for a slot already sends wait notices.
  WaitForStreamSlot(report);
  StagePump pump;
  pump.InPiece = kReadPiece;
  pump.OutPiece = 65536;
  // The stage watches the release flag itself, so a release request can stop it between pieces.
  pump.Stop = &FProcessorRelease;
  pump.PauseEvery = 16;
  pump.Pause = FPause;
  // Progress follows input bytes consumed, matching the plain total given to Begin.
  pump.OnPiece = [&report](std::int64_t used, std::int64_t) {
    report.Tick(used);
    return true;
  };
  StageStatus s = StageStatus::Failed;
  {
    // The slot is scoped to the stage, so it is given back as soon as RunStage returns, before any
    // result is checked.
    const TSlot slot(*this);
    s = RunStage(**coder, in, out, pump, why);
    report.Last(size, false);
  }
  if (s != StageStatus::End) {
    why = why.Context("compression");
    return false;
  }
  // A release request found after the stage reported End still fails the run.
  if (ProcessorRelease()) {
    why = Error::Fail("compression: stopped by ProcessorRelease");
    return false;
  }
  return true;
}

// Rewinds and reads the kind and the fields of that kind. "Lzma" has a layout byte, Layout % 9
// size bytes and a properties byte. "ZLib" has a count byte and n % 9 size bytes. "Zlib" has 4
// bytes that are skipped and an 8-byte size. Length is the header's byte count, so the stream is
// left at the first byte after it.
Expected<ContainerHeader> ReadContainerHeader(Stream& AStream) {
  ContainerHeader h;
  // The rewind's result seeds ReadError, so a failed seek is reported before anything is read.
  FieldReader fields{AStream, AStream.Seek(0)};
  if (fields.ReadError.failed()) return fields.ReadError.Context("cannot rewind the container");
  // A header cut short by the end of the stream says so; a failed read
  // says why the stream failed.
  const auto cut = [&fields](const std::string& why) {
    return fields.ReadError.failed() ? fields.ReadError.Context("cannot read the container header") : Error::Fail(why);
  };
  char magic[4];
  if (!fields.Exactly(magic, 4)) return cut("the container is shorter than its 4-byte kind");
  h.Kind.assign(magic, 4);
  if (h.IsLzma()) {
    // Taking the count modulo 9 keeps it within 0 to 8, the range Size accepts.
    if (!fields.Exactly(&h.Layout, 1) || !fields.Size(h.Layout % 9, h.Size) || !fields.Exactly(&h.Properties, 1))
      return cut("the Lzma container ends inside its header");
    // For a layout byte of 201, the count is 3, so the header takes 4 + 1 + 3 + 1 = 9 bytes.
    h.Length = 4 + 1 + h.Layout % 9 + 1;
  } else if (h.Kind == "ZLib") {
    std::uint8_t n = 0;
    if (!fields.Exactly(&n, 1) || !fields.Size(std::uint8_t(n % 9), h.Size))
      return cut("the zlib container ends inside its header");
    h.Length = 4 + 1 + n % 9;
  } else if (h.Kind == "Zlib") {
    std::uint8_t skip[4];
    if (!fields.Exactly(skip, 4) || !fields.Size(8, h.Size))
      return cut("the zlib container ends inside its header");
    h.Length = 16;
  } else {
    return Error::Fail("unknown container kind \"" + h.Kind + "\"");
  }
  // Callers turn the size into a signed 64-bit value, so a size with the top bit set is refused
  // here.
  if (h.Size > std::uint64_t(INT64_MAX))
    return Error::Fail("the " + h.Kind + " container names a negative size");
  return h;
}

// For the zlib kinds, it checks only that a non-empty size leaves at least 8 bytes after the
// header. For Lzma, it walks every block's length field and seeks past the data without reading
// it. Each length must be positive and within BlockBound of that block's plain size, and the
// blocks must end exactly at the end of the stream.
Error CheckContainerFrame(Stream& AStream, const ContainerHeader& AHeader) {
  const std::int64_t end = AStream.Size();
  const std::int64_t size = std::int64_t(AHeader.Size);
  if (!AHeader.IsLzma()) {
    if (size > 0 && end - AHeader.Length < 8)
      return Error::Fail("the zlib container holds " + std::to_string(std::max<std::int64_t>(end - AHeader.Length, 0)) +
                         " bytes after its header, too few for a zlib stream of " + std::to_string(size) + " bytes");
    return Error::Ok();
  }
  // Starts with no read error, so Why names a short stream unless a read actually fails.
  FieldReader fields{AStream, Error::Ok()};
  std::int64_t at = AHeader.Length, remaining = size;
  for (int block = 0; remaining > 0; ++block) {
    const std::int64_t outSize = std::min(remaining, AHeader.BlockSize());
    std::uint8_t len[4];
    const std::string which = "block " + std::to_string(block) + " of the Lzma container";
    if (Error e = AStream.Seek(at); !e) return e.Context("cannot reach " + which);
    if (!fields.Exactly(len, 4))
      return fields.Why(which, "the stream ends at byte " + std::to_string(at) + " before the block's length, " +
                                   std::to_string(remaining) + " of the " + std::to_string(size) +
                                   " bytes the header names still to come");
    // Lowest byte first, as TBlockEncoder::WriteBlock wrote it. Held in 64 bits, so no value turns
    // negative here.
    const std::int64_t length = std::int64_t(std::uint32_t(len[0]) | std::uint32_t(len[1]) << 8 |
                                             std::uint32_t(len[2]) << 16 | std::uint32_t(len[3]) << 24);
    if (length <= 0 || length > BlockBound(outSize))
      return Error::Fail(which + " claims a compressed length of " + std::to_string(length) + " for " +
                         std::to_string(outSize) + " bytes");
    // Skips the 4 length bytes and the block's data.
    at += 4 + length;
    if (at > end)
      return Error::Fail(which + " is truncated: it ends at byte " + std::to_string(at) + " of a stream of " +
                         std::to_string(end));
    remaining -= outSize;
  }
  // Bytes after the last block are refused, just like too few.
  if (at != end)
    return Error::Fail("the Lzma container's blocks end at byte " + std::to_string(at) + ", the stream holds " +
                       std::to_string(end));
  return Error::Ok();
}

// The header decides the path. Both zlib kinds go to ZlibDecompress with the size from the header.
// The input is left just after the header, where both decompressors start reading.
bool TVEXLCompressor::StreamDecompress(Connection* AConnection, Stream* inStream, Stream* outStream) {
  if (!inStream || !outStream) {
    SetError(Error::Fail("decompression: no stream"));
    return false;
  }
  TReporter report(AConnection, WorkMode::Read);
  Error why;
  bool ok = false;
  try {
    const Expected<ContainerHeader> header = ReadContainerHeader(*inStream);
    if (!header)
      why = header.error().Context("decompression");
    else if (header->IsLzma())
      ok = BlockDecompress(report, *inStream, *outStream, *header, why);
    else
      ok = ZlibDecompress(report, *inStream, *outStream, std::int64_t(header->Size), why);
  } catch (const std::exception& e) {
    why = Error::Fail(std::string("decompression: ") + e.what());
    ok = false;
  }
  report.End();
  SetError(ok ? Error::Ok() : why);
  return ok;
}

// Reads each block's length field and data on the calling thread, straight after the header.
// Decoding runs on the workers, and ServeBlocks writes the output in block order. Afterwards, the
// bytes written since the start must match the header's size.
bool TVEXLCompressor::BlockDecompress(TReporter& report, Stream& in, Stream& out, const ContainerHeader& header,
                                      Error& why) {
  FieldReader fields{in, Error::Ok()};
  const std::uint64_t size = header.Size;
  const std::uint8_t props = header.Properties;
  const std::uint32_t dict = header.Dictionary();
  const std::int64_t blockSize = header.BlockSize();
  const std::int64_t outStart = out.Position();
  report.Begin(std::int64_t(size));

  BlockSource source;
  source.BlockBytes = blockSize;
  source.Make = [&](std::int64_t plainBytes, const TBlockCompressor::TCompletedEvent& completed) {
    return std::make_unique<TBlockDecoder>(completed, dict, props, plainBytes);
  };
  source.Read = [&](TBlockCompressor& w, std::int64_t plainBytes) {
    std::uint8_t len[4];
    const std::string which = "decompression: block " + std::to_string(w.BlockIndex());
    // Each block needs its own 4 length bytes; running out before them means the container ended
    // early.
    if (!fields.Exactly(len, 4))
      return fields.ReadError.failed() ? fields.ReadError.Context(which)
                                       : Error::Fail(which + " is missing: the container ends early");
    // Taken as a signed 32-bit value, so a length with the top bit set comes out negative and
    // fails the check below.
    const std::int32_t length = std::int32_t(std::uint32_t(len[0]) | std::uint32_t(len[1]) << 8 |
                                             std::uint32_t(len[2]) << 16 | std::uint32_t(len[3]) << 24);
    // The claim is bounded by the block's plain size: a 1000-byte block may claim at most 1000 +
    // 125 + 65536 = 66661 bytes.
    if (length <= 0 || length > BlockBound(plainBytes))
      return Error::Fail(which + " claims a compressed length of " + std::to_string(length) + " for " +
                         std::to_string(plainBytes) + " bytes");
    if (!w.ReadBlock(in, length))
      return w.LastError().failed()
                 ? w.LastError().Context("decompression")
                 : Error::Fail(which + " is truncated: fewer than its " + std::to_string(length) + " bytes remain");
    return Error::Ok();
  };
  // Uses the same memory rule as compression, with the header's block size and dictionary. Output
  // is counted in plain bytes.
  if (!RunBlocks(report, out, "decompression", true, std::int64_t(size),
                 2 * std::uint64_t(blockSize) + 12 * std::uint64_t(dict), source, why))
    return false;
  // Compares the bytes written since the start with the header's size.
  if (out.Position() - outStart != std::int64_t(size)) {
    why = Error::Fail("decompression: wrote " + std::to_string(out.Position() - outStart) + " of " +
                      std::to_string(size) + " bytes");
    return false;
  }
  return true;
}

// The decoder gets the expected size, and progress follows the bytes produced. A stage that ends
// cleanly with a different count still fails.
bool TVEXLCompressor::ZlibDecompress(TReporter& report, Stream& in, Stream& out, std::int64_t size, Error& why) {
  auto coder = NewZlibDecoder(size);
  if (!coder) {
    why = coder.error().Context("decompression");
    return false;
  }
  const std::int64_t outStart = out.Position();
  report.Begin(size);
  // As in ZlibCompress: notices flow while the call waits for a slot, and a release request takes
  // a slot anyway.
  WaitForStreamSlot(report);
  StagePump pump;
  pump.InPiece = kReadPiece;
  pump.OutPiece = kReadPiece;
  pump.Stop = &FProcessorRelease;
  pump.PauseEvery = 64;
  pump.Pause = FPause;
  pump.OnPiece = [&report](std::int64_t, std::int64_t made) {
    report.Tick(made);
    return true;
  };
  StageStatus s = StageStatus::Failed;
  std::int64_t written = 0;
  {
    const TSlot slot(*this);
    s = RunStage(**coder, in, out, pump, why);
    // Measured inside the slot's scope, so the last notice carries the bytes actually written.
    written = out.Position() - outStart;
    report.Last(written, false);
  }
  if (s != StageStatus::End) {
    why = why.Context("decompression");
    return false;
  }
  if (ProcessorRelease()) {
    why = Error::Fail("decompression: stopped by ProcessorRelease");
    return false;
  }
  if (written != size) {
    why = Error::Fail("decompression: the zlib stream holds " + std::to_string(written) + " of " +
                      std::to_string(size) + " bytes");
    return false;
  }
  return true;
}

}  // namespace vexl
