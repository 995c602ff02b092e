// Payload stages: the coders that turn the bytes of a transfer payload into
// another form and back (LZMA blocks, zlib streams, the stream cipher). They
// all have one call shape, modelled on liblzma's chained coders:
//
//   Code(in, inPos, inSize, out, outPos, outSize, action) -> StageStatus
//
// A call takes what it can from in[inPos, inSize), writes what it can to
// out[outPos, outSize) and moves both positions. Run means more input may
// follow; Finish says the input ends at inSize, so the stage flushes what it
// holds and ends. The status says whether work can go on: Ok (call again,
// with more input or more room), End (all output has been given), or a
// reason to stop (Stopped by the stop flag between steps, Failed with
// LastError telling why). After End or a failure the stage is spent.
//
// RunStage drives a stage between two streams piece by piece, looking at a
// stop flag between pieces and reporting progress after each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vexl/cipher.h"
#include "vexl/error.h"
#include "vexl/stream.h"

namespace vexl {

enum class StageStatus : std::uint8_t {
  Ok,       // progress made or more input or room needed: call again
  End,      // all output has been produced
  Stopped,  // stopped between steps (stop flag, abort)
  Failed,   // the data or the coder failed; LastError says why
};

inline bool CanGoOn(StageStatus s) { return s == StageStatus::Ok; }
const char* StageStatusName(StageStatus s);

// The most bytes a payload of plainSize bytes may take once staged as this
// library stages it: the block container's header, each block's length and
// the largest coded block its decoder accepts (the zlib container stays
// below that), then an enciphered stream's header. A receiver that bounds
// the plain data lets a staged payload come up to this (compressor.cpp).
std::int64_t StagedPayloadBound(std::int64_t plainSize);

enum class StageAction : std::uint8_t {
  Run,     // more input may follow
  Finish,  // the input ends at inSize
};

class Stage {
 public:
  virtual ~Stage() = default;
  virtual StageStatus Code(const std::uint8_t* in, std::size_t& inPos, std::size_t inSize, std::uint8_t* out,
                           std::size_t& outPos, std::size_t outSize, StageAction action) = 0;
  // What the stage is ("LZMA encoder", "zlib decoder", ...).
  virtual const char* Name() const = 0;
  // Why the last call failed (success otherwise).
  const Error& LastError() const { return FError; }

 protected:
  StageStatus Fail(std::string why) {
    FError = Error::Fail(std::string(Name()) + ": " + why);
    return StageStatus::Failed;
  }
  Error FError;
};

// Raw LZMA1 with the properties byte lc + 9 * lp + 45 * pb, the BT4 match
// finder, normal parsing and no end marker. The decoder produces exactly
// outSize bytes and ignores whatever follows them (an end marker too).
struct LzmaOptions {
  std::uint32_t DictionarySize = 1u << 19;
  std::uint32_t FastBytes = 32;  // the nice length; encoder only
  std::uint8_t LcLpPb = 0x5D;
};
Expected<std::unique_ptr<Stage>> NewLzmaEncoder(const LzmaOptions& options);
Expected<std::unique_ptr<Stage>> NewLzmaDecoder(const LzmaOptions& options, std::uint64_t outSize);

// One zlib stream (RFC 1950, window 2^15, memory level 8). level is zlib's
// (1..9, or -1 for its default).
Expected<std::unique_ptr<Stage>> NewZlibEncoder(int level);
// Ends after the stream's end; fails when the output would pass outLimit
// bytes (< 0: no limit).
Expected<std::unique_ptr<Stage>> NewZlibDecoder(std::int64_t outLimit = -1);

// The stream cipher over the plain data of one enciphered stream of
// plainSize bytes (the header is its caller's): every byte through a nibble
// permutation chosen by a running position counter, chained to the previous
// cipher byte. It fails when the input ends before plainSize bytes.
std::unique_ptr<Stage> NewCipher(const TQXEncryptArray& key, bool decipher, std::uint64_t plainSize);

// How RunStage moves the bytes.
struct StagePump {
  std::size_t InPiece = 32768;   // bytes read from the input per piece
  std::size_t OutPiece = 32768;  // room given to the stage per call
  // Bytes of input the stage gets (< 0: up to the end of the input).
  std::int64_t InLimit = -1;
  // Looked at before every call of the stage; set stops the run.
  const std::atomic<bool>* Stop = nullptr;
  // Gives way to other threads after this many pieces (0: never), for
  // Pause (0: only a yield of the time slice).
  std::uint32_t PauseEvery = 0;
  std::chrono::milliseconds Pause{0};
  // After every piece: input bytes used and output bytes written so far.
  // Returning false stops the run.
  std::function<bool(std::int64_t in, std::int64_t out)> OnPiece;
};

// Runs a stage from the input's position to its end (or InLimit bytes) into
// the output at its position, until the stage ends. End on success; any
// other status with why filled in.
StageStatus RunStage(Stage& stage, Stream& in, Stream& out, const StagePump& pump, Error& why);

}  // namespace vexl
