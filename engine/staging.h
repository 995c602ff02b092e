// The content of one download on its way to its target: in memory up to a
// bound, beyond it in a hidden staging file beside the target, so that
// placing a large file is a rename on the same volume. The contents of one
// run also share a memory budget: a content that would take the run past
// it goes to its staging file too, so that an update of many files below
// the bound holds no more than the budget in memory either.
//
//   target                 the file the content is for
//   target + ".!is"        its staging file (hidden), only beyond the bound
//
// The stream is what a download writes into; PlaceAt then puts the content
// under the target's name. A staging file that was not placed is deleted
// when the content goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vexl/error.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"

namespace vexl::engine {

// Content up to this many bytes is held in memory (64 MiB).
inline constexpr std::int64_t kBoundarySize = 64 * 1024 * 1024;
inline constexpr char kStagingSuffix[] = ".!is";

// What the contents of one run may hold in memory together, in bytes.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t limit) : FLimit(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // False, taking nothing, when bytes more would pass the limit.
  bool Take(std::int64_t bytes);
  void Give(std::int64_t bytes);
  std::int64_t Used() const;

 private:
  const std::int64_t FLimit;
  mutable std::mutex FLock;
  std::int64_t FUsed = 0;
};

class StagedContent final : public Stream {
 public:
  // budget, when given, must outlive the content. base is the install
  // folder, below which the staging file and the target are reached without
  // following links (localpath.h); empty: only their last parts are checked.
  StagedContent(std::string target, std::int64_t boundarySize = kBoundarySize, MemoryBudget* budget = nullptr,
                std::string base = {});
  ~StagedContent() override;
  StagedContent(const StagedContent&) = delete;
  StagedContent& operator=(const StagedContent&) = delete;

  std::int64_t Size() const override;
  std::int64_t Position() const override;
  Error Seek(std::int64_t position) override;
  Expected<std::size_t> Read(void* data, std::size_t size) override;
  Error Write(const void* data, std::size_t size) override;
  Error SetSize(std::int64_t size) override;

  // Called with the staging file's path before it is first made, so that
  // the run lists it where a killed run's leftovers are found; an error
  // keeps the file from being made (the write then fails with it).
  void SetBeforeStaging(std::function<Error(const std::string& staging)> hook) { FBeforeStaging = std::move(hook); }
  // Bounds the content by the size its file may have: a write or size
  // beyond limit bytes of plain data, or beyond StagedPayloadBound(limit)
  // while the bytes are a staged payload, is refused with an error that
  // names the target and the bound, and nothing of it is kept. -1: none.
  void SetLimit(std::int64_t limit) { FLimit = limit; }
  // True once a write or size was refused for passing the bound.
  bool PassedLimit() const { return FPassedLimit; }
  void SetStagedPayload(bool staged) override { FStaged = staged; }

  const std::string& Target() const { return FTarget; }
  std::string StagingPath() const { return FTarget + kStagingSuffix; }
  // True once the content has gone to the staging file.
  bool InFile() const { return FFile != nullptr; }
  // Puts the content under path, which must not exist: the staging file
  // (written now from memory when the content is there) renamed to it, so
  // that a run killed or a disk filled while writing leaves no short file
  // under the target's name. The content is gone afterwards.
  Error PlaceAt(const std::string& path);
  // The SHA-256 of the content as 64 lowercase hexadecimal digits: taken as
  // the bytes were written in order, else by reading the content back.
  Expected<std::string> Digest();
  // Drops the content and deletes the staging file.
  void Clear();

 private:
  Error Spill(std::int64_t need);
  // Makes the staging file anew, for exclusive use.
  Error MakeStagingFile(FileStream& file);
  // Refuses a content of size bytes beyond the bound.
  Error CheckLimit(std::int64_t size);
  Stream& Active();
  const Stream& Active() const;

  // Gives back what the memory content took from the budget.
  void Release();

  std::string FTarget;
  std::string FBase;
  std::function<Error(const std::string&)> FBeforeStaging;
  std::int64_t FBound;
  MemoryBudget* FBudget;
  std::int64_t FCharged = 0;  // taken from FBudget for the memory content
  std::unique_ptr<MemoryStream> FMemory;  // reset (not emptied) so that its memory goes back
  std::unique_ptr<FileStream> FFile;
  Sha256 FDigest;               // of the bytes written in order from the start
  std::int64_t FDigested = 0;   // how many; -1 once a write went elsewhere
  std::string FDigestHex;       // the digest once taken
  std::int64_t FLimit = -1;     // SetLimit
  bool FStaged = false;         // the bytes written now are a staged payload
  bool FPassedLimit = false;
};

}  // namespace vexl::engine
