// The block compressor: turns a whole stream into a compressed container
// and back, for the compressed payload stage (attribute bit 0x1000).
//
// "Lzma" container (levels 3 to 7), numbers little-endian:
//
//   "Lzma"  layout  SIZE[n]  0x5D  { LEN[4]  raw LZMA1 (LEN bytes) } ...
//
//   layout = n + 9 * d + 45 * b: n size bytes (0..8, 0 for an empty input),
//   dictionary 512 KiB << d, blocks of 1 MiB << b (always written with
//   b = 4: 16 MiB). Each block is coded on a thread of its own and decodes to
//   min(block size, what remains) bytes; blocks are written in input order.
//
// "ZLib" container (levels 1 and 2, and the fallback of a failed block run):
//
//   "ZLib"  n  SIZE[n]  zlib stream (RFC 1950) of the whole input
//
//   An older form "Zlib" is read too: bytes 8..15 hold the size (signed
//   64-bit), the zlib stream starts at 16.
//
// Level 0 fails; a level above 7 is 2. The level picks the LZMA nice length
// (8 << (level - 3)) and the dictionary (512 KiB, doubled per level above 3
// while the doubled size stays below the input size).
//
// While it works the compressor reports to the connection's work events and
// keeps the peer waiting with ">WAIT" lines, at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vexl/connection.h"
#include "vexl/stage.h"
#include "vexl/stream.h"

namespace vexl {

inline constexpr std::int64_t kBlockSize = 16777216;       // 16 MiB
inline constexpr std::uint32_t kLzmaDictionaryBase = 524288;  // 512 KiB
inline constexpr std::uint8_t kLzmaProperties = 0x5D;         // lc 3, lp 0, pb 2

enum TQXProcessorOption : std::uint8_t {
  poAllowable,  // as many parallel workers as ProcessorAllow
  poCustom,     // as many as ProcessorMax
};

enum TBlockState : std::uint8_t { bsInited, bsPrepared, bsCodering, bsCodered, bsWaitWrite, bsComplete, bsFailed };

// A sender-only event; the sender is the worker or the compressor.
using TNotifyEvent = std::function<void(const void* Sender)>;

// One block of the "Lzma" container, coded on its own thread: ReadBlock
// copies the block in, Start runs the coder, WriteBlock puts the result out.
// The scheduler reads State and Position without locks and acts on a worker
// only after Finished() is true.
class TBlockCompressor {
 public:
  using TCompletedEvent = std::function<void(TBlockCompressor*)>;
  explicit TBlockCompressor(TCompletedEvent ACompletedEvent);
  // Aborts a running coder and waits for its thread.
  virtual ~TBlockCompressor();
  TBlockCompressor(const TBlockCompressor&) = delete;
  TBlockCompressor& operator=(const TBlockCompressor&) = delete;

  // Tells the coder to stop at its next step.
  virtual void Abort() { FAborted.store(true); }
  // Copies up to ACount bytes from the stream (only in bsInited); then
  // bsPrepared.
  bool ReadBlock(Stream& AStream, std::int64_t ACount);
  virtual bool WriteBlock(Stream& AStream) = 0;
  // Starts the thread (once). The completed event runs on it at its end.
  void Start();
  bool Started() const { return FThread.joinable(); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

  int BlockIndex() const { return FBlockIndex; }
  void SetBlockIndex(int i) { FBlockIndex = i; }
  std::int64_t Position() const { return FPosition.load(std::memory_order_relaxed); }
  TBlockState State() const { return FState.load(std::memory_order_acquire); }
  void SetState(TBlockState s) { FState.store(s, std::memory_order_release); }
  const std::string& inStream() const { return FIn; }
  const std::string& outStream() const { return FOut; }
  // Why the worker failed (read after Finished()).
  const Error& LastError() const { return FError; }
  // Pause taken after every step of the coder (0: a yield of the slice).
  void SetPause(std::chrono::milliseconds p) { FPause = p; }

 protected:
  // The coder's progress callback: bytes done within the block.
  void DoProgress(std::int64_t AValue) { FPosition.store(AValue, std::memory_order_relaxed); }
  // The thread body's coding; true when it coded the block.
  virtual bool Code() = 0;
  bool Aborted() const { return FAborted.load(std::memory_order_relaxed); }
  // Aborts and waits for the thread; every derived destructor calls it
  // before its own members go.
  void Join();
  void Pause() const;

  int FBlockIndex = 0;
  std::atomic<std::int64_t> FPosition{0};
  std::atomic<TBlockState> FState{bsInited};
  std::string FIn, FOut;
  std::unique_ptr<Stage> FCoder;
  Error FError;
  std::chrono::milliseconds FPause{0};

 private:
  void Execute();
  TCompletedEvent FOnCompleted;
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

class TBlockEncoder final : public TBlockCompressor {
 public:
  TBlockEncoder(TCompletedEvent ACompletedEvent, std::uint32_t ADictionarySize, std::uint32_t AFastBytes,
                std::uint8_t ALcLpPb);
  ~TBlockEncoder() override;
  // The compressed length (4 bytes) and the compressed bytes.
  bool WriteBlock(Stream& AStream) override;

 private:
  bool Code() override;
};

class TBlockDecoder final : public TBlockCompressor {
 public:
  TBlockDecoder(TCompletedEvent ACompletedEvent, std::uint32_t ADictionarySize, std::uint8_t ALcLpPb,
                std::int64_t AOutSize);
  ~TBlockDecoder() override;
  // The decoded bytes.
  bool WriteBlock(Stream& AStream) override;
  std::int64_t OutSize() const { return FOutSize; }

 private:
  bool Code() override;
  std::int64_t FOutSize;
};

// What a container's header says, read without decoding anything: a
// receiver decides by it where the plain data goes, and a sender checks a
// kept copy by it before it sends the copy.
struct ContainerHeader {
  std::string Kind;             // "Lzma", "ZLib" or the older "Zlib"
  std::uint64_t Size = 0;       // the plain data's size, as the header names it
  std::uint8_t Layout = 0;      // "Lzma": size bytes, dictionary and block size
  std::uint8_t Properties = 0;  // "Lzma": the LZMA properties byte
  std::int64_t Length = 0;      // the header's own bytes: the data starts here

  bool IsLzma() const { return Kind == "Lzma"; }
  // "Lzma": the dictionary and the plain size of each block but the last.
  std::uint32_t Dictionary() const { return kLzmaDictionaryBase << ((Layout / 9) % 5); }
  std::int64_t BlockSize() const { return std::int64_t(1048576) << ((Layout / 45) % 5); }
};

// Reads the header of the container that starts at offset 0 of AStream and
// leaves the stream just after it. Fails, saying why, for a stream that is
// no container: too short, of another kind, or naming a negative size.
Expected<ContainerHeader> ReadContainerHeader(Stream& AStream);

// Checks, without decoding, that the data after the header is framed as
// the header says. "Lzma": as many blocks as the size needs, each with a
// length its block may have, the last ending where the stream ends. A zlib
// stream carries no lengths: it only has to be there (at least the 8 bytes
// of the shortest zlib stream) for a size above 0.
Error CheckContainerFrame(Stream& AStream, const ContainerHeader& AHeader);

class TVEXLCompressor {
 public:
  TVEXLCompressor();
  ~TVEXLCompressor();
  TVEXLCompressor(const TVEXLCompressor&) = delete;
  TVEXLCompressor& operator=(const TVEXLCompressor&) = delete;

  // Parallel workers under poCustom; clamped to 1..ProcessorAllow.
  std::uint16_t ProcessorMax() const { return FProcessorMax; }
  void SetProcessorMax(std::uint16_t v);
  TQXProcessorOption ProcessorOption() const { return FProcessorOption; }
  void SetProcessorOption(TQXProcessorOption o) { FProcessorOption = o; }
  // A stop switch for every running and later compression, decompression
  // and cipher run; stays set until the owner clears it.
  bool ProcessorRelease() const { return FProcessorRelease.load(); }
  void SetProcessorRelease(bool v) { FProcessorRelease.store(v); }
  const std::atomic<bool>& ReleaseFlag() const { return FProcessorRelease; }
  // Worker slots in use (block workers and zlib runs), shared by every call.
  std::uint16_t ProcessorCount() const { return FProcessorCount.load(); }
  // The machine's processors, reduced: 0 gives 1, 1 and 2 stay, 3 to 5 one
  // less, 6 and more two less.
  std::uint16_t ProcessorAllow() const { return FProcessorAllow; }
  static std::uint16_t AllowFor(unsigned processors);
  // Physical memory available now; 256 MiB when it cannot be read.
  static std::uint64_t FreeMemory();

  // Fired each time a worker slot is given back, on the thread that gives
  // it back (a worker's own thread for block workers).
  TNotifyEvent OnProcessorCompleted;

  // How long the data loops pause when they give way (after every 16th
  // zlib piece when compressing, every 64th when decompressing, every
  // 256 KiB coded by an encoder and 512 KiB produced by a decoder, every
  // 256th cipher piece). 0, the default, yields the time slice only.
  std::chrono::milliseconds Pause() const { return FPause; }
  void SetPause(std::chrono::milliseconds p) { FPause = p; }
  // The free-memory figure used by the scheduler (tests replace it).
  std::function<std::uint64_t()> FreeMemoryProbe;

  // Compresses all of inStream (from offset 0) into outStream at its
  // position. AConnection may be null; it only gets events and notices.
  bool StreamCompress(Connection* AConnection, Stream* inStream, Stream* outStream, std::uint8_t ALevel);
  // Reads a container from offset 0 of inStream and writes the data to
  // outStream; true only when exactly the header's size was written.
  bool StreamDecompress(Connection* AConnection, Stream* inStream, Stream* outStream);

  // Why the last call failed (empty after success).
  std::string LastError() const;

 private:
  class TReporter;
  class TSlot;
  using BlockList = std::list<std::unique_ptr<TBlockCompressor>>;
  // One pass of the scheduler over the running blocks, shared by both
  // directions: after a failure every block is aborted and retired once its
  // thread ends; otherwise coded blocks are written in input order. Counts
  // into done the bytes of each retired block (input bytes when
  // compressing, output bytes when decompressing), reports progress, and
  // waits for a worker's wake-up when nothing moved in this pass.
  void ServeBlocks(TReporter& report, BlockList& workers, Stream& out, const char* what, bool countOutput,
                   bool acted, bool& failed, Error& why, std::int64_t& done);
  // Where a block run's blocks come from: each block of up to BlockBytes
  // plain bytes gets a worker (Make) whose input Read fills from the
  // stream; a read that fails fails the run (the worker still starts, and
  // is retired as failed).
  struct BlockSource {
    std::int64_t BlockBytes = 0;
    std::function<std::unique_ptr<TBlockCompressor>(std::int64_t plainBytes,
                                                    const TBlockCompressor::TCompletedEvent& completed)>
        Make;
    std::function<Error(TBlockCompressor& worker, std::int64_t plainBytes)> Read;
  };
  // The one walk of a container's blocks, both directions: blocks start
  // while plain bytes remain, a processor slot is free and memory allows,
  // and ServeBlocks writes them out in order.
  bool RunBlocks(TReporter& report, Stream& out, const char* what, bool countOutput, std::int64_t plainSize,
                 std::uint64_t memoryNeed, const BlockSource& source, Error& why);
  bool BlockCompress(TReporter& report, Stream& in, Stream& out, std::uint8_t level, Error& why);
  bool ZlibCompress(TReporter& report, Stream& in, Stream& out, int zlevel, std::int64_t outStart, Error& why);
  bool BlockDecompress(TReporter& report, Stream& in, Stream& out, const ContainerHeader& header, Error& why);
  bool ZlibDecompress(TReporter& report, Stream& in, Stream& out, std::int64_t size, Error& why);
  std::uint16_t Allowed() const { return FProcessorOption == poCustom ? FProcessorMax : FProcessorAllow; }
  bool TakeSlotIfBelow(std::uint16_t limit);
  // Waits for a processor slot of the whole-stream coder; a release takes
  // one at once, so that the stage notices the release and stops.
  void WaitForStreamSlot(TReporter& report);
  void GiveSlot(const void* sender);
  std::uint64_t Free() const { return FreeMemoryProbe ? FreeMemoryProbe() : FreeMemory(); }
  void SetError(const Error& e);

  std::uint16_t FProcessorMax = 1;
  TQXProcessorOption FProcessorOption = poAllowable;
  std::atomic<bool> FProcessorRelease{false};
  std::atomic<std::uint16_t> FProcessorCount{0};
  std::uint16_t FProcessorAllow = 1;
  std::chrono::milliseconds FPause{0};
  // Wakes a scheduler when a worker has finished.
  std::mutex FWakeLock;
  std::condition_variable FWake;
  mutable std::mutex FErrorLock;
  std::string FLastError;
};

// The file forms: replace a file by its compressed (ACompressStyle = the
// level) or decompressed form, through a hidden temporary file
// AFileName + ".!uc", keeping the last-write time and setting or clearing
// the stage bit 0x1000. Compression acts only on a file without 0x1000 and
// 0x2000, Decompression only on one with 0x1000 and without 0x2000. The
// result is the new size; 0 when nothing was done or the stage failed; -1
// when the file could not be opened or read; -2 when its time, -3 when its
// attributes could not be set; -4 when the replacement failed. The
// temporary file never stays behind. AWhy, when given, tells why.
std::int64_t Compression(TVEXLCompressor& ACompressor, Connection* AConnection, const std::string& AFileName,
                         std::uint8_t ACompressStyle, std::string* AWhy = nullptr);
std::int64_t Decompression(TVEXLCompressor& ACompressor, Connection* AConnection, const std::string& AFileName,
                           std::string* AWhy = nullptr);

}  // namespace vexl
