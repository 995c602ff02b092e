// The send engine: SendFile and SendStream of TVEXLCore, on the holder's
// steps of vexl/holder.h. A unit of its own, so that a program that only
// receives (the installer) links none of it.
//
// SendFile, in the order things happen:
//   1. the local file L is described; the level, the enciphering and the
//      history request are read from the flags;
//   2. ">UPLOAD::" announces L (its size, age and attributes) and the
//      receiver answers;
//   3. the payload is chosen: after a resume offer of the same version the
//      local file itself from the offset, or the kept encoded copy
//      L + ".!sc" when its stage bits, age and attributes match; after a
//      plain ">SEND" the kept copy when it is what the stages would make;
//      either only when its headers agree with L (CheckKeptCopy), else
//      it is deleted;
//      otherwise the local file through the stages (compression, then
//      enciphering; in memory, or ".!uc"/".!ec" above BoundarySize);
//   4. the holder sends it (">ATTRIBUTE::", ">HASH::" from 16 MiB, the
//      position check above 4 MiB, ">RECEIVE::" and the block);
//   5. a broken block of an encoded temporary payload keeps it as L.!sc
//      (L's age, the payload's attributes and stage bits); any other
//      temporary payload is deleted.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/core.h"
#include "vexl/daynumber.h"
#include "vexl/fileutil.h"
#include "vexl/holder.h"
#include "vexl/placement.h"
#include "vexl/stagebits.h"
#include "vexl/text.h"

namespace vexl {

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::uint32_t kStageBits = kAttrCompressed | kAttrEnciphered;
constexpr std::size_t kMaxRemoteName = 252;
constexpr std::uint64_t kFileHashMinimum = 16 * kMiB;     // a file's payload from 16 MiB on
constexpr std::uint64_t kStreamHashMinimum = 16 * kMiB + 1;  // a stream's above 16 MiB
constexpr int kWaitMs = 5000;

// The payload of one send: the caller's data (never deleted), or a
// temporary stream of the engine (memory, or a file it deletes unless the
// payload is kept).
class Payload {
 public:
  Payload() = default;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { Drop(); }

  // The caller's stream or local file: read only, never deleted.
  void UseForeign(Stream& stream) {
    Drop();
    FForeign = &stream;
  }
  Error OpenLocal(const std::string& path) {
    Drop();
    auto file = std::make_unique<FileStream>();
    if (Error e = file->Open(path, FileMode::Read, false); !e) return e;
    FOwnedFile = std::move(file);
    FForeign = FOwnedFile.get();
    return Error::Ok();
  }
  // The kept copy: a temporary file of the engine.
  Error OpenKept(const std::string& path) {
    Drop();
    auto file = std::make_unique<FileStream>();
    if (Error e = file->Open(path, FileMode::Read, true); !e) return e;
    FOwnedFile = std::move(file);
    FForeign = FOwnedFile.get();
    FTempPath = path;
    return Error::Ok();
  }
  // A stage's output becomes the payload; the old payload is closed (and
  // deleted when it was a temporary file of the engine).
  void Replace(ReceivedData&& data) {
    Drop();
    FData = std::move(data);
  }

  Stream& Bytes() { return FData ? FData.Bytes() : *FForeign; }
  bool IsTemp() const { return FData ? FData.IsTemp() : !FTempPath.empty(); }
  std::string TempPath() const { return FData ? FData.TempPath() : FTempPath; }

  // Closes it; a temporary file stays on disk (it is to be kept).
  void CloseKeep() {
    FData.CloseKeep();
    FOwnedFile.reset();
    FForeign = nullptr;
    FTempPath.clear();
  }
  // Closes it and deletes a temporary file of the engine.
  void Drop() {
    if (FData) {
      FData.CloseDelete();
    } else if (!FTempPath.empty()) {
      FOwnedFile.reset();
      (void)SetPathAttributes(FTempPath, faArchive);
      (void)DeletePath(FTempPath);
    }
    FOwnedFile.reset();
    FForeign = nullptr;
    FTempPath.clear();
  }

 private:
  Stream* FForeign = nullptr;
  std::unique_ptr<FileStream> FOwnedFile;
  std::string FTempPath;  // the kept copy when it is the payload
  ReceivedData FData;     // a stage's output
};

// A file's description with the stage bits it keeps at rest.
TQXPathInfo Describe(const std::string& path) {
  TQXPathInfo info;
  info.Init(path);
  info.Attr = (info.Attr & ~kStageBits) | ReadStageBits(path);
  return info;
}

// Whether a kept copy can be what the stages in bits make of a local file
// of plainSize bytes, as far as its headers tell without decoding it: an
// enciphered copy as long as its header says, and the plain size that the
// innermost header names equal to the local file's; a compressed copy
// that is not enciphered also has its container's blocks fill it exactly.
// A copy damaged or left by another version of the file fails, saying why.
Error CheckKeptCopy(const std::string& path, std::uint32_t bits, std::uint64_t plainSize,
                    const TQXInitEncryptArrayProc& keys) {
  FileStream kept;
  if (Error e = kept.Open(path, FileMode::Read, false); !e) return e;
  const auto plain = [&](const std::string& which, std::uint64_t named) {
    if (named == plainSize) return Error::Ok();
    return Error::Fail("its " + which + " names " + std::to_string(named) + " plain bytes, the file holds " +
                       std::to_string(plainSize));
  };
  if (bits & kAttrEnciphered) {
    const Expected<CipherHeader> cipher = ReadCipherHeader(kept);
    if (!cipher) return cipher.error();
    if (std::uint64_t(kept.Size() - cipher->Length) != cipher->Size)
      return Error::Fail("it holds " + std::to_string(kept.Size() - cipher->Length) +
                         " enciphered bytes, its header names " + std::to_string(cipher->Size));
    if (!(bits & kAttrCompressed)) return plain("enciphered stream", cipher->Size);
    // The container's header is the first bytes of the enciphered data.
    const Expected<std::string> head = DecipherPrefix(kept, keys, 32);
    if (!head) return head.error();
    MemoryStream container(*head);
    const Expected<ContainerHeader> header = ReadContainerHeader(container);
    if (!header) return header.error().Context("the enciphered container");
    return plain(header->Kind + " container", header->Size);
  }
  const Expected<ContainerHeader> header = ReadContainerHeader(kept);
  if (!header) return header.error();
  if (Error e = plain(header->Kind + " container", header->Size); !e) return e;
  return CheckContainerFrame(kept, *header);
}

// Where a stage writes: a new temporary file above the limit, memory below.
Expected<ReceivedData> StageOutput(bool toFile, const std::string& path, std::int64_t size, std::int64_t limit) {
  if (toFile && size > limit) return ReceivedData::TempFile(path, true);
  return ReceivedData::InMemory();
}

// The stages the flags ask for, each skipped when it fails (its bit is then
// not announced). tempBase: the local file whose name the temporary files
// take; empty keeps everything in memory.
struct Stages {
  TVEXLCore& Core;
  Connection& Conn;
  const TQXInitEncryptArrayProc& Keys;
  std::string TempBase;
  std::int64_t Boundary;
  std::string Notes;  // why a stage was skipped

  // Runs one stage over the payload; true when its output became the payload.
  bool Run(Payload& payload, const std::string& suffix, const char* step,
           const std::function<bool(Stream&, Stream&, std::string&)>& stage) {
    if (Core.OnSendStep) Core.OnSendStep(step);
    Stream& in = payload.Bytes();
    Expected<ReceivedData> out =
        StageOutput(!TempBase.empty(), TempBase + suffix, in.Size(), Boundary);
    std::string why;
    if (!out) {
      why = out.error().Message();
    } else if (in.Seek(0) && stage(in, out->Bytes(), why) && out->Bytes().Seek(0)) {
      payload.Replace(std::move(*out));
      return true;
    } else {
      out->CloseDelete();
    }
    Notes += std::string(Notes.empty() ? "" : "; ") + step + " skipped: " + why;
    (void)payload.Bytes().Seek(0);
    return false;
  }

  // Compression (level > 0), then enciphering; the bits of what succeeded.
  std::uint32_t Apply(Payload& payload, std::uint8_t level, bool encipher) {
    std::uint32_t bits = 0;
    TVEXLCompressor& compressor = Core.ActiveCompressor();
    if (level > 0) {
      if (!TempBase.empty()) (void)DeletePath(TempBase + ".!uc");
      if (Run(payload, ".!uc", "compressing", [&](Stream& in, Stream& out, std::string& why) {
            if (compressor.StreamCompress(&Conn, &in, &out, level)) return true;
            why = compressor.LastError();
            return false;
          }))
        bits |= kAttrCompressed;
    }
    if (encipher) {
      if (Run(payload, ".!ec", "enciphering", [&](Stream& in, Stream& out, std::string& why) {
            return CipherStream(&compressor, &Conn, &in, &out, Keys, /*Decipher=*/false, /*AbortIfPeerLost=*/true,
                                &why);
          }))
        bits |= kAttrEnciphered;
    }
    return bits;
  }
};

}  // namespace

TQXTransferState TVEXLCore::SendFile(Connection& AConnection, const std::string& LocalFileName,
                                     const std::string& ToFileName, const TQXInitEncryptArrayProc& PInitEArrayProc,
                                     std::uint8_t AFlags, HolderReport* AReport) {
  FLastError.clear();
  HolderReport local;
  HolderReport& report = AReport ? *AReport : local;
  report = HolderReport();
  if (!FileExists(LocalFileName)) {
    FLastError = "no local file " + LocalFileName;
    return tsInexistent;
  }
  if (IsTempFile(LocalFileName)) {
    FLastError = LocalFileName + " is a temporary file of the transfer engine";
    return tsCancel;
  }

  // The local file and what the flags ask for. A file that is compressed
  // at rest is not compressed again.
  TQXPathInfo L = Describe(LocalFileName);
  // An empty file travels as it is: no stage.
  const bool encipher = (AFlags & kSendEncipher) && PInitEArrayProc && L.Size > 0;
  const std::uint8_t level = (L.Attr & kAttrCompressed) || L.Size == 0 ? 0 : std::uint8_t(AFlags % 8);
  if (PInitEArrayProc) L.Attr &= 0xFF;
  const std::string to = ToFileName.empty() ? LocalFileName : ToFileName;
  if (Utf16Length(to) > kMaxRemoteName) {
    FLastError = "the name " + to.substr(0, 64) + "... is longer than 252 characters";
    return tsCancel;
  }
  TQXPathInfo announced = L;
  announced.Path = to;
  announced.Subs = (AFlags & kSendHistory) ? 2 : 0;

  HolderOptions options;
  options.HashMinimum = kFileHashMinimum;
  options.ReplyWaitMs = kWaitMs;
  options.FinalWaitMs = kWaitMs;
  Holder holder(AConnection, options, report);
  const std::string kept = LocalFileName + ".!sc";
  Payload payload;
  TQXTransferState state = tsUnknown;
  try {
    if (!holder.Announce(announced, state)) {
      FLastError = report.Error;
      return state;
    }

    // The payload: resumed, kept from an earlier attempt, or staged now.
    std::uint64_t resumeAt = 0;
    bool chosen = false;
    const auto resumeFrom = [](std::uint64_t partial) { return partial > std::uint64_t(kPartialMinimum) ? partial : 0; };
    const std::uint32_t wanted = (level > 0 ? kAttrCompressed : 0) | (encipher ? kAttrEnciphered : 0);
    // A kept copy whose date and attributes fit is still checked against
    // the local file (as it is at rest) before it is sent; one that fails
    // goes.
    std::string keptWhy;
    const auto sound = [&] {
      const Error e = CheckKeptCopy(kept, wanted, L.Size, PInitEArrayProc);
      if (!e) keptWhy = "the kept copy " + kept + " was not sent: " + e.Message();
      return e.ok();
    };
    if (holder.HasOffer()) {
      const TQXPathInfo& P = holder.Offer();
      if (P.Age != L.Age) {
        // Another version's partial data: nothing is resumed.
      } else if (P.Attr == L.Attr && L.Size > P.Size) {
        if (Error e = payload.OpenLocal(LocalFileName); !e) throw std::runtime_error(e.Message());
        resumeAt = resumeFrom(P.Size);
        chosen = true;
      } else if (FileExists(kept)) {
        const TQXPathInfo K = Describe(kept);
        const bool fits = (P.Attr & kStageBits) == wanted && K.Age == P.Age && K.Attr == P.Attr && K.Size > P.Size &&
                          sound();
        if (fits && payload.OpenKept(kept)) {
          L.Attr = P.Attr;
          resumeAt = resumeFrom(P.Size);
          chosen = true;
          report.KeptCopy = true;
        } else {
          (void)SetPathAttributes(kept, faArchive);
          (void)DeletePath(kept);
        }
      }
    } else if (FileExists(kept) && wanted != 0) {
      const TQXPathInfo K = Describe(kept);
      if (K.Age == L.Age && K.Attr == (L.Attr | wanted) && sound() && payload.OpenKept(kept)) {
        L.Attr |= wanted;
        chosen = true;
        report.KeptCopy = true;
      } else {
        (void)SetPathAttributes(kept, faArchive);
        (void)DeletePath(kept);
      }
    }
    std::string notes = keptWhy;
    if (!chosen) {
      if (Error e = payload.OpenLocal(LocalFileName); !e) throw std::runtime_error(e.Message());
      Stages stages{*this, AConnection, PInitEArrayProc, LocalFileName, std::int64_t(FBoundarySize) * kMiB, {}};
      L.Attr |= stages.Apply(payload, level, encipher);
      if (!stages.Notes.empty()) notes += (notes.empty() ? "" : "; ") + stages.Notes;
    }
    report.StageBits = L.Attr & kStageBits;

    if (OnSendStep) OnSendStep("sending");
    state = holder.Send(payload.Bytes(), resumeAt, (L.Attr & kStageBits) ? L.Attr : 0);
    const HolderReport sent = report;
    if (state != tsSuccessed) FLastError = report.Error + (notes.empty() ? "" : " (" + notes + ")");

    // A broken exchange (the block, or the lines before it, also a
    // connection lost or a receiver gone silent during the position check):
    // an encoded temporary payload stays for the next attempt as the kept
    // copy, with L's age and the payload's attributes, so that the
    // receiver's partial data can be resumed from it. A kept copy that was
    // the payload is never lost to a failed attempt.
    const bool broken = sent.BlockBroken || state == tsFailed || state == tsError || state == tsConnect ||
                        state == tsTimeout || (state != tsSuccessed && !AConnection.Connected());
    if (broken && payload.IsTemp()) {
      const std::string temp = payload.TempPath();
      payload.CloseKeep();
      Error e = SetPathAgeAndAttributes(temp, L.Age, L.Attr);
      const std::uint32_t bits = L.Attr & kStageBits;
      if (e && !(WriteStageBits(temp, bits) && ReadStageBits(temp) == bits))
        e = Error::Fail("cannot record the stage bits of " + temp);
      if (e && temp != kept) e = RenamePath(temp, kept, true);
      if (!e) {
        (void)SetPathAttributes(temp, faArchive);
        (void)DeletePath(temp);
        (void)DeletePath(kept);
      }
    }
    // Once the file has arrived no kept copy of it is of use any more.
    if (state == tsSuccessed && FileExists(kept)) {
      payload.Drop();
      (void)SetPathAttributes(kept, faArchive);
      (void)DeletePath(kept);
    }
    return state;
  } catch (const std::exception& e) {
    FLastError = std::string("sending ") + LocalFileName + " failed: " + e.what();
    payload.Drop();
    holder.Cancel();
    return tsError;
  }
}

TQXTransferState TVEXLCore::SendStream(Connection& AConnection, Stream* SENDStream, const std::string& ToFileName,
                                       std::uint32_t AFileAge, const TQXInitEncryptArrayProc& PInitEArrayProc,
                                       std::uint8_t AFlags, HolderReport* AReport) {
  FLastError.clear();
  HolderReport local;
  HolderReport& report = AReport ? *AReport : local;
  report = HolderReport();
  if (!SENDStream || ToFileName.empty() || Utf16Length(ToFileName) > kMaxRemoteName) {
    FLastError = !SENDStream ? "no stream to send" : "the name to send under is empty or longer than 252 characters";
    return tsCancel;
  }
  Stream& source = *SENDStream;
  if (Error e = source.Seek(0); !e) {
    FLastError = "cannot rewind the stream to send: " + e.Message();
    return tsCancel;
  }
  TQXPathInfo announced;
  announced.Path = ToFileName;
  announced.Size = std::uint64_t(std::max<std::int64_t>(source.Size(), 0));
  announced.Age = AFileAge ? AFileAge : NowDosAge();
  announced.Attr = faArchive;
  announced.Subs = (AFlags & kSendHistory) ? 3 : 1;
  const std::uint8_t level = announced.Size == 0 ? 0 : std::uint8_t(AFlags % 8);
  const bool encipher = (AFlags & kSendEncipher) && PInitEArrayProc && announced.Size > 0;

  HolderOptions options;
  options.HashMinimum = kStreamHashMinimum;
  options.ReplyWaitMs = kWaitMs;
  options.FinalWaitMs = kWaitMs;
  options.SendInAnyCase = true;
  options.OtherOutcome = tsUnknown;
  Holder holder(AConnection, options, report);
  TQXTransferState state = tsUnknown;
  try {
    Payload payload;
    payload.UseForeign(source);
    if (holder.Announce(announced, state)) {
      // A stream is always sent whole; after a resume offer ">BEGIN::0"
      // says so.
      const bool offered = holder.HasOffer() && holder.Offer().Size > 0;
      Stages stages{*this, AConnection, PInitEArrayProc, {}, 0, {}};
      const std::uint32_t bits = stages.Apply(payload, level, encipher);
      report.StageBits = bits;
      if (OnSendStep) OnSendStep("sending");
      state = holder.Send(payload.Bytes(), 0, bits ? announced.Attr | bits : 0, offered);
      if (state != tsSuccessed)
        FLastError = report.Error + (stages.Notes.empty() ? "" : " (" + stages.Notes + ")");
    } else {
      FLastError = report.Error;
    }
  } catch (const std::exception& e) {
    FLastError = std::string("sending ") + ToFileName + " failed: " + e.what();
    holder.Cancel();
    state = tsError;
  }
  (void)source.Seek(0);
  return state;
}

}  // namespace vexl
