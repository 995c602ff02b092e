// The file forms of the payload stages: a local file replaced by its
// compressed, decompressed, enciphered or deciphered form through a hidden
// temporary file beside it, with its last-write time and its stage bits.
#include <functional>

#include "vexl/stagebits.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl {

namespace {

constexpr std::uint32_t kStageBits = kAttrCompressed | kAttrEnciphered;

// The outcome of a replacement, as the compressor's file forms count it.
enum : std::int64_t { kNothing = 0, kFailedOpen = -1, kFailedTime = -2, kFailedAttributes = -3, kFailedReplace = -4 };

struct TStageFile {
  TQXPathInfo Info;
  std::uint32_t Attr = 0;  // attributes with the stage bits at rest
};

bool Describe(const std::string& path, TStageFile& f) {
  if (!FileExists(path)) return false;
  f.Info = TQXPathInfo().Init(path);
  f.Attr = (f.Info.Attr & ~kStageBits) | ReadStageBits(path);
  return true;
}

// Runs one stage from the file into AFileName + suffix and puts the result
// in the file's place. Returns the new size or one of the codes above.
std::int64_t ReplaceThroughTemp(const std::string& path, const char* suffix, bool exclusiveRead,
                                const TStageFile& file, std::uint32_t newAttr, bool emptyResultIsFine,
                                const std::function<bool(Stream&, Stream&)>& run, std::string& why) {
  const std::string temp = path + suffix;
  FileStream in, out;
  if (Error e = in.Open(path, FileMode::Read, exclusiveRead); !e) {
    why = e.Message();
    return kFailedOpen;
  }
  // A temporary file left read-only by an earlier run is cleared so that
  // Create can replace it; if that fails, the Open below says why.
  if (FileExists(temp)) (void)SetPathAttributes(temp, faArchive);
  if (Error e = out.Open(temp, FileMode::Create, /*exclusive=*/true); !e) {
    why = e.Message();
    return kFailedOpen;
  }
  // Hiding the temporary file is cosmetic: a visible one works the same and
  // is removed below either way.
  (void)SetPathAttributes(temp, faHidden | faArchive);
  // Whatever happens below, the temporary file goes.
  struct TRemove {
    const std::string& Path;
    FileStream& Stream;
    ~TRemove() {
      Stream.Close();
      // Best effort on the way out (a destructor cannot report): the
      // stage's own outcome is already in hand, and a temporary file that
      // stays is replaced by the next run.
      if (FileExists(Path)) {
        (void)SetPathAttributes(Path, faArchive);
        (void)DeletePath(Path);
      }
    }
  } remove{temp, out};

  bool ok = false;
  try {
    ok = run(in, out);
  } catch (const std::exception& e) {
    why = e.what();
    return kFailedOpen;
  }
  const std::int64_t size = out.Size();
  in.Close();
  out.Close();
  if (!ok) return kNothing;
  if (size == 0 && !emptyResultIsFine) {
    why = "the stage produced nothing";
    return kNothing;
  }
  // The time first: a read-only file could not take it afterwards; the
  // stage bits before the attributes for the same reason.
  if (Error e = SetPathAge(temp, file.Info.Age); !e) {
    why = e.Message();
    return kFailedTime;
  }
  if (!WriteStageBits(temp, newAttr & kStageBits)) {
    why = "cannot set the stage bits of " + temp;
    return kFailedAttributes;
  }
  if (Error e = SetPathAttributes(temp, newAttr); !e) {
    why = e.Message();
    return kFailedAttributes;
  }
  if (Error e = RenamePath(temp, path, /*replace=*/true); !e) {
    why = e.Context("cannot replace " + path).Message();
    return kFailedReplace;
  }
  why.clear();
  return size;
}

void Tell(std::string* AWhy, const std::string& why) {
  if (AWhy) *AWhy = why;
}

}  // namespace

std::int64_t Compression(TVEXLCompressor& ACompressor, Connection* AConnection, const std::string& AFileName,
                         std::uint8_t ACompressStyle, std::string* AWhy) {
  TStageFile file;
  if (ACompressStyle == 0) return Tell(AWhy, "compression: level 0"), kNothing;
  if (!Describe(AFileName, file)) return Tell(AWhy, "compression: no file " + AFileName), kNothing;
  if (file.Attr & kStageBits) return Tell(AWhy, "compression: " + AFileName + " is compressed or enciphered"), kNothing;
  std::string why;
  const std::int64_t r = ReplaceThroughTemp(
      AFileName, ".!uc", true, file, file.Attr | kAttrCompressed, false,
      [&](Stream& in, Stream& out) {
        const bool ok = ACompressor.StreamCompress(AConnection, &in, &out, ACompressStyle);
        if (!ok) why = ACompressor.LastError();
        return ok;
      },
      why);
  Tell(AWhy, why.empty() ? why : "compression of " + AFileName + ": " + why);
  return r;
}

std::int64_t Decompression(TVEXLCompressor& ACompressor, Connection* AConnection, const std::string& AFileName,
                           std::string* AWhy) {
  TStageFile file;
  if (!Describe(AFileName, file)) return Tell(AWhy, "decompression: no file " + AFileName), kNothing;
  if ((file.Attr & kStageBits) != kAttrCompressed)
    return Tell(AWhy, "decompression: " + AFileName + " is not compressed or is enciphered"), kNothing;
  std::string why;
  const std::int64_t r = ReplaceThroughTemp(
      AFileName, ".!uc", true, file, file.Attr & ~kAttrCompressed, true,
      [&](Stream& in, Stream& out) {
        const bool ok = ACompressor.StreamDecompress(AConnection, &in, &out);
        if (!ok) why = ACompressor.LastError();
        return ok;
      },
      why);
  Tell(AWhy, why.empty() ? why : "decompression of " + AFileName + ": " + why);
  return r;
}

bool CipherFile(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                bool Decipher, const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy) {
  TStageFile file;
  const char* what = Decipher ? "deciphering" : "enciphering";
  if (!Describe(AFileName, file)) return Tell(AWhy, std::string(what) + ": no file " + AFileName), false;
  if (bool(file.Attr & kAttrEnciphered) != Decipher)
    return Tell(AWhy, std::string(what) + ": " + AFileName + (Decipher ? " is not enciphered" : " is enciphered")),
           false;
  std::string why;
  const std::uint32_t attr = Decipher ? file.Attr & ~kAttrEnciphered : file.Attr | kAttrEnciphered;
  const std::int64_t r = ReplaceThroughTemp(
      AFileName, ".!ec", false, file, attr, false,
      [&](Stream& in, Stream& out) {
        return CipherStream(ACompressor, AConnection, &in, &out, PInitEArrayProc, Decipher, false, &why);
      },
      why);
  Tell(AWhy, r > 0 ? std::string() : std::string(what) + " " + AFileName + ": " + why);
  return r > 0;
}

bool Encryption(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy) {
  if (!PInitEArrayProc) return Tell(AWhy, "enciphering: no key-schedule callback"), false;
  return CipherFile(ACompressor, AConnection, AFileName, false, PInitEArrayProc, AWhy);
}

bool Decryption(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy) {
  if (!PInitEArrayProc) return Tell(AWhy, "deciphering: no key-schedule callback"), false;
  return CipherFile(ACompressor, AConnection, AFileName, true, PInitEArrayProc, AWhy);
}

}  // namespace vexl
