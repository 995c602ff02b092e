/*
 * Content bound for one target file is held in a memory stream, charged against a budget that
 * several contents can share, and moved to a hidden staging file once it would pass its byte bound
 * or the budget has no room left. Reads, writes and seeks go through Active(), which is the
 * staging file once one exists and the memory stream before that. A running SHA-256 is kept while
 * writes arrive in order from the start. Otherwise the digest reads the content back. PlaceAt
 * writes everything under the staging name and renames it to the target, while Clear and the
 * destructor delete a staging file and return the budget.
 */
#include "staging.h"

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/pathinfo.h"
#include "vexl/stage.h"

namespace vexl::engine {

// All or nothing under the lock: with a limit of 100 and 80 used, Take(30) fails and leaves 80,
// while Take(20) succeeds and leaves 100.
bool MemoryBudget::Take(std::int64_t bytes) {
  std::lock_guard lock(FLock);
  if (FUsed + bytes > FLimit) return false;
  FUsed += bytes;
  return true;
}

void MemoryBudget::Give(std::int64_t bytes) {
  std::lock_guard lock(FLock);
  FUsed -= bytes;
}

std::int64_t MemoryBudget::Used() const {
  std::lock_guard lock(FLock);
  return FUsed;
}

// Only the memory stream exists at first; a staging file is made later by Spill or PlaceAt.
StagedContent::StagedContent(std::string target, std::int64_t boundarySize, MemoryBudget* budget, std::string base)
    : FTarget(std::move(target)),
      FBase(std::move(base)),
      FBound(boundarySize),
      FBudget(budget),
      FMemory(std::make_unique<MemoryStream>()) {}

// The whole charge goes back at once and is then zeroed, so a second call returns nothing more.
void StagedContent::Release() {
  if (FBudget && FCharged > 0) FBudget->Give(FCharged);
  FCharged = 0;
}

StagedContent::~StagedContent() { Clear(); }

Stream& StagedContent::Active() { return FFile ? static_cast<Stream&>(*FFile) : *FMemory; }
const Stream& StagedContent::Active() const { return FFile ? static_cast<const Stream&>(*FFile) : *FMemory; }

std::int64_t StagedContent::Size() const { return Active().Size(); }
std::int64_t StagedContent::Position() const { return Active().Position(); }
Error StagedContent::Seek(std::int64_t position) { return Active().Seek(position); }
Expected<std::size_t> StagedContent::Read(void* data, std::size_t size) { return Active().Read(data, size); }

// The limit and the spill are judged by where this write ends, not by the current size. The digest
// follows only a write that starts exactly where the hashed bytes end: at 100 hashed, 50 bytes
// written at 100 make 150, while a write at 40 turns the running hash off until Digest reads the
// content back.
Error StagedContent::Write(const void* data, std::size_t size) {
  if (Error e = CheckLimit(Position() + std::int64_t(size)); e.failed()) return e;
  if (Error e = Spill(Position() + std::int64_t(size)); e.failed()) return e;
  const std::int64_t at = Position();
  if (Error e = Active().Write(data, size); e.failed()) return e;
  FDigestHex.clear();
  if (FDigested >= 0 && at == FDigested) {
    FDigest.Update(data, size);
    FDigested += std::int64_t(size);
  } else if (size > 0) {
    FDigested = -1;
  }
  return Error::Ok();
}

// Shrinking below the hashed bytes drops the running hash. Growing keeps it, but Digest then finds
// it short of Size and reads the content back.
Error StagedContent::SetSize(std::int64_t size) {
  if (Error e = CheckLimit(size); e.failed()) return e;
  if (Error e = Spill(size); e.failed()) return e;
  if (size < FDigested) FDigested = -1;
  FDigestHex.clear();
  return Active().SetSize(size);
}

// The running hash is used only when it covers the whole content, and finishing consumes it. The
// hex string stays cached until the next Write or SetSize clears it. Otherwise SHA256Of reads all
// of the content, the old position is restored, and a failed seek is reported ahead of a failed
// digest.
Expected<std::string> StagedContent::Digest() {
  if (FDigestHex.empty() && FDigested >= 0 && FDigested == Size()) {
    FDigestHex = FDigest.FinishHex();  // empty when the platform cannot take it
    FDigested = -1;
  }
  if (!FDigestHex.empty()) return FDigestHex;
  // Written out of order: read back.
  const std::int64_t position = Position();
  Expected<SHA256Digest> digest = SHA256Of(*this);
  if (Error e = Seek(position); e.failed()) return e;
  if (!digest) return digest.error().Context("taking the SHA-256 of the content of " + FTarget);
  FDigestHex = ToHex(digest->data(), digest->size());
  return FDigestHex;
}

// A negative FLimit means no limit. Once a size is refused, FPassedLimit stays set.
Error StagedContent::CheckLimit(std::int64_t size) {
  if (FLimit < 0) return Error::Ok();
  const std::int64_t bound = FStaged ? StagedPayloadBound(FLimit) : FLimit;
  if (size <= bound) return Error::Ok();
  FPassedLimit = true;
  return Error::Fail("the content of " + FTarget + " would pass " + std::to_string(bound) + " bytes, the most " +
                     (FStaged ? "a staged payload of " + std::to_string(FLimit) + " bytes of plain data may take"
                              : "its file may have"));
}

// Moves the content to the staging file once it would pass the bound or
// the run's budget.
Error StagedContent::Spill(std::int64_t need) {
  if (FFile) return Error::Ok();
  // Within the bound, only growth past what is already charged is taken from the budget. With 4096
  // charged and 6000 needed, 1904 is taken. A refused charge or a need beyond the bound moves the
  // content to the file.
  if (need <= FBound) {
    if (!FBudget || need <= FCharged) return Error::Ok();
    if (FBudget->Take(need - FCharged)) {
      FCharged = need;
      return Error::Ok();
    }
  }
  auto file = std::make_unique<FileStream>();
  const std::string staging = StagingPath();
  if (FBeforeStaging)
    if (Error e = FBeforeStaging(staging); e.failed()) return e.Context("cannot create the staging file " + staging);
  if (Error e = MakeStagingFile(*file); e.failed()) return e;
  // Hidden is a courtesy to whoever looks into the folder; the content is
  // right without it.
  (void)SetPathAttributes(staging, faHidden | faArchive);
  const std::int64_t position = FMemory->Position();
  Error written = file->Write(FMemory->Data().data(), FMemory->Data().size());
  // The file keeps the stream's position, so the next write lands where it would have in memory.
  if (written.ok()) written = file->Seek(position);
  // On failure the memory stream is untouched, so the content is still whole in memory.
  if (written.failed()) {
    file->Close();
    (void)DeleteFileBelow(FBase, staging);
    return written.Context("cannot write the staging file " + staging);
  }
  FFile = std::move(file);
  // The memory is freed and its charge returned only once the file holds the content.
  FMemory = std::make_unique<MemoryStream>();
  Release();
  return Error::Ok();
}

Error StagedContent::MakeStagingFile(FileStream& file) {
  const std::string staging = StagingPath();
  if (Error e = CreateFoldersBelow(FBase, ExtractFilePath(staging)); e.failed())
    return e.Context("cannot create the staging file " + staging);
  // A leftover of a killed run goes first; a link or folder of that name
  // stays, and the file is not made.
  Error e = DeleteFileBelow(FBase, staging);
  // A new file is made only when nothing stood in the way; creating a new file never opens an
  // existing one.
  if (e.ok()) e = CreateNewFileBelow(FBase, staging, file);
  if (e.failed()) return e.Context("cannot create the staging file " + staging);
  return Error::Ok();
}

// Any existing target, whether a file or another kind of path, refuses the placement. Whether the
// rename succeeds or not, the object holds no content afterwards, since the file is closed and
// released or the memory is replaced before the rename.
Error StagedContent::PlaceAt(const std::string& path) {
  if (const PathKind kind = KindBelow(FBase, path); kind != PathKind::Missing)
    return Error::Fail("cannot place " + path + ": " + (kind == PathKind::File ? std::string("the file exists")
                                                                              : std::string("it is ") +
                                                                                    PathKindName(kind)));
  const std::string staging = StagingPath();
  if (FFile) {
    FFile->Close();
    FFile.reset();
  } else {
    // Written under the staging name first: the target's name appears
    // only with the whole content behind it.
    FileStream file;
    Error e = MakeStagingFile(file);
    if (e.ok()) {
      (void)SetPathAttributes(staging, faHidden | faArchive);
      const std::string& data = FMemory->Data();
      e = file.Write(data.data(), data.size());
      file.Close();
    }
    if (e.failed()) {
      (void)DeleteFileBelow(FBase, staging);
      return e.Context("cannot write " + path);
    }
    FMemory = std::make_unique<MemoryStream>();
    Release();
  }
  if (Error e = RenameFileBelow(FBase, staging, path); e.failed()) {
    (void)DeleteFileBelow(FBase, staging);
    return e;
  }
  // The staging file's hidden mark does not travel to the target.
  (void)SetPathAttributes(path, faArchive);
  return Error::Ok();
}

// The destructor also ends here, so content that is never placed leaves no staging file behind and
// no charge on the budget.
void StagedContent::Clear() {
  if (FFile) {
    FFile->Close();
    FFile.reset();
    (void)DeleteFileBelow(FBase, StagingPath());
  }
  FMemory = std::make_unique<MemoryStream>();
  Release();
}

}  // namespace vexl::engine
