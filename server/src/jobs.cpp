// The payload jobs on the library's payload stages: the block compressor
// and the cipher streams.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/jobs.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"

namespace vexl {

namespace {

// Bits of a file's Attr that mark a finished stage: RunPayloadJob refuses to repeat a stage whose
// bit is set, or to undo one whose bit is clear, and sets or clears the bit once a run succeeds.
constexpr std::uint32_t kCompressedBit = 0x1000;
constexpr std::uint32_t kEncipheredBit = 0x2000;
// Suffix of the sibling file that receives the new form; the sibling replaces the original only
// after the stage succeeds.
constexpr const char* kSuffix = ".!sc";

// A file of the store as a stream, read and written by offset.
class WritableStoreFile final : public StoreFileStream {
 public:
  using StoreFileStream::StoreFileStream;
  std::intptr_t SendableFile() const override { return -1; }
  // Writes at FPosition with pwrite until every byte is out: a short write advances the pointer
  // and position and loops, EINTR retries, and a zero-byte write fails rather than looping
  // forever. FSize grows to the furthest position, e.g. 10 bytes written at 95 into a 100-byte
  // file leave FSize 105.
  Error Write(const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = pwrite(FFile.Handle(), p, size, off_t(FPosition));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::System("cannot write the new form of the file at " + std::to_string(FPosition));
      if (n == 0) return Error::Fail("cannot write the new form of the file at " + std::to_string(FPosition) +
                                     ": nothing was written");
      p += n;
      size -= std::size_t(n);
      FPosition += n;
      FSize = std::max(FSize, FPosition);
    }
    return Error::Ok();
  }
  Error SetSize(std::int64_t size) override {
    if (size < 0) return Error::Fail("cannot set the new form of the file to " + std::to_string(size) + " bytes");
    if (ftruncate(FFile.Handle(), off_t(size)) != 0)
      return Error::System("cannot set the new form of the file to " + std::to_string(size) + " bytes");
    FSize = size;
    // Keeps the position from lying past the new end: a size of 50 with the position at 80 leaves
    // the position at 50.
    FPosition = std::min(FPosition, size);
    return Error::Ok();
  }

};

}  // namespace

Error RunPayloadJob(const FileStore& store, const PayloadJobRequest& request,
                    const std::function<void(const std::string&)>& progress) {
  const std::string& rel = request.Relative;
  OpenedFile source = store.OpenRead(rel);
  if (source.Result != OpenResult::Opened) return Error::Fail(rel + ": " + source.Why.Message());
  const std::uint32_t attr = source.Info.Attr;
  // The check runs before any sibling is created, so a refused request leaves nothing behind.
  switch (request.Kind) {
    case PayloadJob::Compress:
      if (attr & kCompressedBit) return Error::Fail(rel + " is compressed already");
      break;
    case PayloadJob::Decompress:
      if (!(attr & kCompressedBit)) return Error::Fail(rel + " is not compressed");
      break;
    case PayloadJob::Encrypt:
      if (attr & kEncipheredBit) return Error::Fail(rel + " is enciphered already");
      break;
    case PayloadJob::Decrypt:
      if (!(attr & kEncipheredBit)) return Error::Fail(rel + " is not enciphered");
      break;
  }
  store.RemoveBeside(rel, kSuffix);  // what a broken run may have left
  Expected<StoreFile> target = store.CreateBeside(rel, kSuffix);
  if (!target) return target.error();
  StoreFileStream in(source.File);
  WritableStoreFile out(*target);
  TVEXLCompressor compressor;
  // The stage that runs fills ok and why; newAttr starts as attr and is changed only after a stage
  // has been called.
  bool ok = false;
  std::string why;
  std::uint32_t newAttr = attr;
  if (progress) progress("working on " + std::to_string(in.Size()) + " bytes");
  // The stages tell their progress through a connection's work events, about
  // once a second; this connection is never opened and only turns them into
  // progress texts, so that a long job keeps its client waiting.
  Connection events;
  const std::int64_t total = in.Size();
  // Captures total and progress by reference; both outlive the stage calls that fire the event.
  events.Work().OnWork = [&](WorkMode, std::int64_t done) {
    if (progress) progress(std::to_string(done) + " of " + std::to_string(total) + " bytes");
  };
  if (request.Kind == PayloadJob::Compress || request.Kind == PayloadJob::Decompress) {
    const bool compress = request.Kind == PayloadJob::Compress;
    ok = compress ? compressor.StreamCompress(&events, &in, &out, request.Level)
                  : compressor.StreamDecompress(&events, &in, &out);
    why = compressor.LastError();
    newAttr = compress ? (attr | kCompressedBit) : (attr & ~kCompressedBit);
  } else {
    const bool decipher = request.Kind == PayloadJob::Decrypt;
    // Keys given with the request win; otherwise the library's defaults are used.
    const KeyMaterial keys = request.Keys ? *request.Keys : KeyMaterial::Defaults();
    const TQXInitEncryptArrayProc init = [&](PQXEncryptArray array, std::int32_t identity) {
      SetEncryptArray(array, request.Key, identity, keys);
    };
    ok = CipherStream(&compressor, &events, &in, &out, init, decipher, false, &why);
    newAttr = decipher ? (attr & ~kEncipheredBit) : (attr | kEncipheredBit);
  }
  // The partial sibling is removed, so the original file and its bits stay as they were.
  if (!ok) {
    store.RemoveBeside(rel, kSuffix);
    return Error::Fail(rel + ": " + (why.empty() ? std::string("the stage failed") : why));
  }
  // Taken before the replace, for the closing progress text.
  const std::int64_t before = in.Size(), after = out.Size();
  // If the replace fails, the sibling is removed and the original keeps its old bits.
  if (Error e = store.ReplaceFromBeside(rel, kSuffix); e.failed()) {
    store.RemoveBeside(rel, kSuffix);
    return e;
  }
  // Age and Subs are carried over from the source with the new stage bit; the content has already
  // been replaced by now, so a failure here is only reported, with context.
  if (Error e = store.SetInfo(rel, source.Info.Age, newAttr, source.Info.Subs); e.failed())
    return e.Context("keeping the age and stage bits of " + rel);
  if (progress) progress(std::to_string(before) + " bytes became " + std::to_string(after));
  return Error::Ok();
}

}  // namespace vexl
