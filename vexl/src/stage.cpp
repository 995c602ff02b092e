// The payload stages: liblzma's raw LZMA1 coder, zlib, the stream cipher,
// and the pump that runs any of them between two streams.
#include "vexl/stage.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

namespace vexl {

const char* StageStatusName(StageStatus s) {
  switch (s) {
    case StageStatus::Ok: return "Ok";
    case StageStatus::End: return "End";
    case StageStatus::Stopped: return "Stopped";
    case StageStatus::Failed: return "Failed";
  }
  return "?";
}

namespace {

// Turns liblzma's result codes into the text of error messages.
const char* LzmaRetText(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not LZMA data";
    case LZMA_OPTIONS_ERROR: return "unsupported coder options";
    case LZMA_DATA_ERROR: return "the data is corrupt";
    case LZMA_BUF_ERROR: return "the data ends early";
    case LZMA_PROG_ERROR: return "coder misuse";
    default: return "unexpected coder status";
  }
}

// Raw LZMA1 with no container header. The encoder writes no end marker and an unknown size; the
// decoder is given the block's uncompressed size and stops once it has produced exactly that many
// bytes.
class LzmaStage final : public Stage {
 public:
  LzmaStage(bool encoder, std::uint64_t outSize) : FEncoder(encoder), FOutSize(outSize) {}
  ~LzmaStage() override { lzma_end(&FStream); }

  Error Init(const LzmaOptions& o) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return Error::Fail(std::string(Name()) + ": no default options");
    // The properties byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0 and pb 2.
    const unsigned lc = o.LcLpPb % 9, lp = (o.LcLpPb / 9) % 5, pb = o.LcLpPb / 45;
    if (pb > LZMA_PB_MAX || lc + lp > LZMA_LCLP_MAX)
      return Error::Fail(std::string(Name()) + ": properties byte " + std::to_string(o.LcLpPb) +
                         " is not a valid lc/lp/pb");
    // Dictionaries from liblzma's minimum up to 1 GiB are accepted.
    if (o.DictionarySize < LZMA_DICT_SIZE_MIN || o.DictionarySize > (1u << 30))
      return Error::Fail(std::string(Name()) + ": dictionary size " + std::to_string(o.DictionarySize) +
                         " is out of range");
    opt.dict_size = o.DictionarySize;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    if (FEncoder) {
      // FastBytes becomes the match length at which the encoder stops searching; only 8 to 273 is
      // accepted.
      if (o.FastBytes < 8 || o.FastBytes > 273)
        return Error::Fail(std::string(Name()) + ": fast bytes " + std::to_string(o.FastBytes) + " out of range");
      opt.mode = LZMA_MODE_NORMAL;
      opt.nice_len = o.FastBytes;
      opt.mf = LZMA_MF_BT4;
      opt.depth = 0;
      opt.ext_flags = 0;  // no end marker
      // UINT64_MAX marks the size as unknown, so the stream carries no size.
      lzma_set_ext_size(opt, UINT64_MAX);
    } else {
      // The block's size is known; an end marker right after it is allowed.
      opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      lzma_set_ext_size(opt, FOutSize);
    }
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret r = FEncoder ? lzma_raw_encoder(&FStream, filters) : lzma_raw_decoder(&FStream, filters);
    if (r != LZMA_OK) return Error::Fail(std::string(Name()) + ": cannot start: " + LzmaRetText(r));
    return Error::Ok();
  }

  StageStatus Code(const std::uint8_t* in, std::size_t& inPos, std::size_t inSize, std::uint8_t* out,
                   std::size_t& outPos, std::size_t outSize, StageAction action) override {
    // Once the whole block is out the decoder reports End without touching further input.
    if (!FEncoder && FProduced >= FOutSize) return StageStatus::End;
    FStream.next_in = in + inPos;
    FStream.avail_in = inSize - inPos;
    // The decoder never writes past the block's size.
    std::size_t room = outSize - outPos;
    // The output room is clamped to what remains of the block, so a longer stream cannot overrun
    // it.
    if (!FEncoder) room = std::size_t(std::min<std::uint64_t>(room, FOutSize - FProduced));
    FStream.next_out = out + outPos;
    FStream.avail_out = room;
    const lzma_ret r = lzma_code(&FStream, action == StageAction::Finish ? LZMA_FINISH : LZMA_RUN);
    // Progress is the drop in avail_in and avail_out, added to the caller's positions and to the
    // running output count.
    const std::size_t used = (inSize - inPos) - FStream.avail_in, made = room - FStream.avail_out;
    inPos += used;
    outPos += made;
    FProduced += made;
    // Reaching the block's size is the end even when liblzma has not reported one yet.
    if (!FEncoder && FProduced >= FOutSize) return StageStatus::End;
    if (r == LZMA_STREAM_END) {
      if (FEncoder) return StageStatus::End;
      // For the decoder a stream end before the block's size means truncated data.
      return Fail("the data ends after " + std::to_string(FProduced) + " of " + std::to_string(FOutSize) +
                  " bytes");
    }
    if (r == LZMA_OK) return StageStatus::Ok;
    // Under Run, LZMA_BUF_ERROR only means no progress yet; under Finish, for the decoder, it
    // means the input ran out early.
    if (r == LZMA_BUF_ERROR && action == StageAction::Run) return StageStatus::Ok;
    if (r == LZMA_BUF_ERROR && !FEncoder)
      return Fail("the data ends after " + std::to_string(FProduced) + " of " + std::to_string(FOutSize) +
                  " bytes");
    return Fail(LzmaRetText(r));
  }
  const char* Name() const override { return FEncoder ? "LZMA encoder" : "LZMA decoder"; }

 private:
  bool FEncoder;
  std::uint64_t FOutSize;
  std::uint64_t FProduced = 0;
  lzma_stream FStream = LZMA_STREAM_INIT;
};

// zlib format with a 15-bit window; a decoder may be given a limit on its output, and -1 means
// none.
class ZlibStage final : public Stage {
 public:
  ZlibStage(bool encoder, std::int64_t limit) : FEncoder(encoder), FLimit(limit) {}
  ~ZlibStage() override {
    // Only a stream whose Init succeeded is ended.
    if (FOpen) FEncoder ? deflateEnd(&FStream) : inflateEnd(&FStream);
  }
  Error Init(int level) {
    const int r = FEncoder ? deflateInit2(&FStream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY)
                           : inflateInit2(&FStream, 15);
    if (r != Z_OK) return Error::Fail(std::string(Name()) + ": cannot start (zlib error " + std::to_string(r) + ")");
    FOpen = true;
    return Error::Ok();
  }
  StageStatus Code(const std::uint8_t* in, std::size_t& inPos, std::size_t inSize, std::uint8_t* out,
                   std::size_t& outPos, std::size_t outSize, StageAction action) override {
    if (FEnded) return StageStatus::End;
    // zlib counts in uInt, so one call offers at most UINT_MAX bytes each way; the rest goes in
    // later calls.
    const std::size_t avIn = std::min<std::size_t>(inSize - inPos, UINT_MAX);
    const std::size_t avOut = std::min<std::size_t>(outSize - outPos, UINT_MAX);
    FStream.next_in = const_cast<Bytef*>(in + inPos);
    FStream.avail_in = uInt(avIn);
    FStream.next_out = out + outPos;
    FStream.avail_out = uInt(avOut);
    const bool finish = action == StageAction::Finish;
    // inflate always gets Z_NO_FLUSH, since it finds the stream's end in the data itself.
    const int r = FEncoder ? deflate(&FStream, finish ? Z_FINISH : Z_NO_FLUSH) : inflate(&FStream, Z_NO_FLUSH);
    const std::size_t used = avIn - FStream.avail_in, made = avOut - FStream.avail_out;
    inPos += used;
    outPos += made;
    FProduced += std::int64_t(made);
    // The limit is checked after the output is counted, so going over it fails even when zlib
    // reports success.
    if (FLimit >= 0 && FProduced > FLimit)
      return Fail("the stream holds more than the " + std::to_string(FLimit) + " bytes announced");
    if (r == Z_STREAM_END) {
      FEnded = true;
      return StageStatus::End;
    }
    if (r == Z_OK) return StageStatus::Ok;
    if (r == Z_BUF_ERROR) {
      // No progress possible: fine while more input may come or room is
      // missing, an early end otherwise.
      if (!finish || made == avOut) return StageStatus::Ok;
      return Fail("the stream ends early");
    }
    // zlib's own message if it gave one, else the bare code.
    return Fail(FStream.msg ? FStream.msg : "zlib error " + std::to_string(r));
  }
  const char* Name() const override { return FEncoder ? "zlib encoder" : "zlib decoder"; }

 private:
  bool FEncoder;
  std::int64_t FLimit;
  std::int64_t FProduced = 0;
  bool FOpen = false;
  bool FEnded = false;
  z_stream FStream{};
};

// Per row s of the key array a byte table: T[s][x] is x with both nibbles
// put through row s of the working table.
class CipherStage final : public Stage {
 public:
  // Builds a 16 by 16 table w from the low nibbles of the key: enciphering maps column c of row r
  // to key[r*16+c] & 15, deciphering stores the inverse, c at the key's nibble. FTable then
  // applies one row to both nibbles of a byte. FP starts at (size + size / 256) mod 256, so 300
  // bytes start it at 45, and the key is cut to nibbles so FKey[p] picks a row.
  CipherStage(const TQXEncryptArray& key, bool decipher, std::uint64_t size)
      : FDecipher(decipher), FKey(key), FLeft(size) {
    std::uint8_t w[256];
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        if (decipher)
          w[r * 16 + (key[r * 16 + c] & 15)] = std::uint8_t(c);
        else
          w[r * 16 + c] = key[r * 16 + c] & 15;
      }
    for (int s = 0; s < 16; ++s)
      for (int x = 0; x < 256; ++x) FTable[s][x] = std::uint8_t(w[s * 16 + (x >> 4)] << 4 | w[s * 16 + (x & 15)]);
    FP = std::uint8_t(size + size / 256);
    for (auto& v : FKey) v &= 15;
  }
  StageStatus Code(const std::uint8_t* in, std::size_t& inPos, std::size_t inSize, std::uint8_t* out,
                   std::size_t& outPos, std::size_t outSize, StageAction action) override {
    // Each call moves the same count in and out, never past the bytes still owed.
    std::size_t n = std::min(inSize - inPos, outSize - outPos);
    if (std::uint64_t(n) > FLeft) n = std::size_t(FLeft);
    const std::uint8_t* src = in + inPos;
    std::uint8_t* dst = out + outPos;
    std::uint8_t p = FP, q = FQ;
    if (FDecipher) {
      // p counts positions and q is the last ciphertext byte; both carry over between calls
      // through FP and FQ, so pieces of any size give the same result as one pass.
      for (std::size_t i = 0; i < n; ++i) {
        ++p;
        const std::uint8_t c = src[i];
        dst[i] = std::uint8_t(FTable[FKey[p]][c] - p - q);
        q = c;
      }
    } else {
      // Each plain byte is shifted by p and the previous ciphertext byte before substitution, so
      // equal plain bytes at different positions encipher differently.
      for (std::size_t i = 0; i < n; ++i) {
        ++p;
        const std::uint8_t y = FTable[FKey[p]][std::uint8_t(src[i] + p + q)];
        dst[i] = y;
        q = y;
      }
    }
    FP = p;
    FQ = q;
    inPos += n;
    outPos += n;
    FLeft -= n;
    // After exactly size bytes the stage ends, leaving any extra input unread.
    if (FLeft == 0) return StageStatus::End;
    // Finishing with all input used but bytes still owed means truncated data.
    if (action == StageAction::Finish && inPos == inSize)
      return Fail("the data ends " + std::to_string(FLeft) + " bytes early");
    return StageStatus::Ok;
  }
  const char* Name() const override { return FDecipher ? "decipherer" : "encipherer"; }

 private:
  bool FDecipher;
  TQXEncryptArray FKey;
  std::uint64_t FLeft;
  std::uint8_t FP = 0, FQ = 0;
  std::uint8_t FTable[16][256];
};

}  // namespace

// Each factory returns the stage only if its Init succeeded, else that Init's error.
Expected<std::unique_ptr<Stage>> NewLzmaEncoder(const LzmaOptions& options) {
  auto s = std::make_unique<LzmaStage>(true, 0);
  if (Error e = s->Init(options); e.failed()) return e;
  return std::unique_ptr<Stage>(std::move(s));
}

Expected<std::unique_ptr<Stage>> NewLzmaDecoder(const LzmaOptions& options, std::uint64_t outSize) {
  auto s = std::make_unique<LzmaStage>(false, outSize);
  if (Error e = s->Init(options); e.failed()) return e;
  return std::unique_ptr<Stage>(std::move(s));
}

Expected<std::unique_ptr<Stage>> NewZlibEncoder(int level) {
  auto s = std::make_unique<ZlibStage>(true, -1);
  if (Error e = s->Init(level); e.failed()) return e;
  return std::unique_ptr<Stage>(std::move(s));
}

// The level passed to Init is unused for a decoder.
Expected<std::unique_ptr<Stage>> NewZlibDecoder(std::int64_t outLimit) {
  auto s = std::make_unique<ZlibStage>(false, outLimit);
  if (Error e = s->Init(0); e.failed()) return e;
  return std::unique_ptr<Stage>(std::move(s));
}

std::unique_ptr<Stage> NewCipher(const TQXEncryptArray& key, bool decipher, std::uint64_t plainSize) {
  return std::make_unique<CipherStage>(key, decipher, plainSize);
}

// Pumps one stage between streams: check for a stop, refill input once it is used, run Code with
// Finish once a read returns nothing, write what came out, then report progress and pause. It
// returns on End, on failure or stop, or when finishing makes no progress.
StageStatus RunStage(Stage& stage, Stream& in, Stream& out, const StagePump& pump, Error& why) {
  std::vector<std::uint8_t> inBuf(std::max<std::size_t>(pump.InPiece, 1));
  std::vector<std::uint8_t> outBuf(std::max<std::size_t>(pump.OutPiece, 1));
  std::size_t inPos = 0, inSize = 0;
  // A negative InLimit means no limit; reads never ask for more than what is left.
  std::int64_t left = pump.InLimit < 0 ? INT64_MAX : pump.InLimit;
  std::int64_t usedTotal = 0, madeTotal = 0;
  std::uint32_t pieces = 0;
  bool inputEnded = false;
  for (;;) {
    if (pump.Stop && pump.Stop->load(std::memory_order_relaxed)) {
      why = Error::Fail(std::string(stage.Name()) + ": stopped");
      return StageStatus::Stopped;
    }
    if (inPos == inSize && !inputEnded) {
      inPos = 0;
      inSize = 0;
      // With the limit used up nothing is read, so input ends without asking the stream.
      if (left > 0) {
        Expected<std::size_t> got =
            in.Read(inBuf.data(), std::size_t(std::min<std::int64_t>(left, std::int64_t(inBuf.size()))));
        if (!got) {
          why = got.error().Context(std::string(stage.Name()) + ": cannot read its input");
          return StageStatus::Failed;
        }
        inSize = *got;
      }
      left -= std::int64_t(inSize);
      // A read of zero bytes is the end of input, and from then on every Code call gets Finish.
      if (inSize == 0) inputEnded = true;
    }
    // Output is written out right after each Code call, so the output buffer starts empty every
    // time.
    std::size_t outPos = 0;
    const std::size_t before = inPos;
    const StageStatus s = stage.Code(inBuf.data(), inPos, inSize, outBuf.data(), outPos, outBuf.size(),
                                     inputEnded ? StageAction::Finish : StageAction::Run);
    usedTotal += std::int64_t(inPos - before);
    if (outPos > 0) {
      if (Error e = out.Write(outBuf.data(), outPos); !e) {
        why = e.Context(std::string(stage.Name()) + ": cannot write its output");
        return StageStatus::Failed;
      }
      madeTotal += std::int64_t(outPos);
    }
    if (s == StageStatus::Failed || s == StageStatus::Stopped) {
      why = stage.LastError().failed() ? stage.LastError() : Error::Fail(std::string(stage.Name()) + ": stopped");
      return s;
    }
    // A piece is done when the input chunk is used up, the output buffer is full, or the stage has
    // ended.
    const bool pieceDone = (inPos == inSize && !inputEnded) || outPos == outBuf.size() || s == StageStatus::End;
    if (pieceDone) {
      if (pump.OnPiece && !pump.OnPiece(usedTotal, madeTotal)) {
        why = Error::Fail(std::string(stage.Name()) + ": stopped");
        return StageStatus::Stopped;
      }
      // Every PauseEvery-th piece sleeps for Pause, or just yields when Pause is zero.
      if (pump.PauseEvery && ++pieces % pump.PauseEvery == 0) {
        if (pump.Pause.count() > 0)
          std::this_thread::sleep_for(pump.Pause);
        else
          std::this_thread::yield();
      }
    }
    if (s == StageStatus::End) return s;
    // Without this check a stage that wants more input than exists would spin here forever.
    if (inputEnded && outPos == 0 && inPos == inSize) {
      // Finishing made no progress: the stage needs input that never comes.
      why = stage.LastError().failed() ? stage.LastError()
                                       : Error::Fail(std::string(stage.Name()) + ": the input ends early");
      return StageStatus::Failed;
    }
  }
}

}  // namespace vexl
