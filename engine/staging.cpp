#include "staging.h"

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl::engine {

StagedContent::StagedContent(std::string target, std::int64_t boundarySize)
    : FTarget(std::move(target)), FBound(boundarySize), FMemory(std::make_unique<MemoryStream>()) {}

StagedContent::~StagedContent() { Clear(); }

Stream& StagedContent::Active() { return FFile ? static_cast<Stream&>(*FFile) : *FMemory; }
const Stream& StagedContent::Active() const { return FFile ? static_cast<const Stream&>(*FFile) : *FMemory; }

std::int64_t StagedContent::Size() const { return Active().Size(); }
std::int64_t StagedContent::Position() const { return Active().Position(); }
bool StagedContent::Seek(std::int64_t position) { return Active().Seek(position); }
std::size_t StagedContent::Read(void* data, std::size_t size) { return Active().Read(data, size); }

bool StagedContent::Write(const void* data, std::size_t size) {
  if (!Spill(Position() + std::int64_t(size))) return false;
  if (Active().Write(data, size)) return true;
  FLastError = Active().LastError();
  return false;
}

bool StagedContent::SetSize(std::int64_t size) {
  if (!Spill(size)) return false;
  if (Active().SetSize(size)) return true;
  FLastError = Active().LastError();
  return false;
}

// Moves the content to the staging file once it would pass the bound.
bool StagedContent::Spill(std::int64_t need) {
  if (FFile || need <= FBound) return true;
  auto file = std::make_unique<FileStream>();
  const std::string staging = StagingPath();
  if (Error e = CreateFolders(ExtractFilePath(staging)); !e.ok()) {
    FLastError = e.Message();
    return false;
  }
  if (!file->Open(staging, FileMode::Create, false)) {
    FLastError = "cannot create the staging file " + staging + ": " + file->LastError();
    return false;
  }
  SetPathAttributes(staging, faHidden | faArchive);
  const std::int64_t position = FMemory->Position();
  if (!file->Write(FMemory->Data().data(), FMemory->Data().size()) || !file->Seek(position)) {
    FLastError = "cannot write the staging file " + staging + ": " + file->LastError();
    file->Close();
    DeletePath(staging);
    return false;
  }
  FFile = std::move(file);
  FMemory = std::make_unique<MemoryStream>();
  return true;
}

Error StagedContent::PlaceAt(const std::string& path) {
  if (FileExists(path)) return Error::Fail("cannot place " + path + ": the file exists");
  if (FFile) {
    const std::string staging = StagingPath();
    FFile->Close();
    FFile.reset();
    if (!RenamePath(staging, path, false)) {
      Error e = FileExists(path) ? Error::Fail("cannot rename " + staging + " to " + path + ": the target exists")
                                 : Error::System("cannot rename " + staging + " to " + path);
      DeletePath(staging);
      return e;
    }
    return Error::Ok();
  }
  FileStream file;
  if (!file.Open(path, FileMode::Create, true)) return Error::Fail("cannot create " + path + ": " + file.LastError());
  const std::string& data = FMemory->Data();
  if (!file.Write(data.data(), data.size())) {
    Error e = Error::Fail("cannot write " + path + ": " + file.LastError());
    file.Close();
    return e;
  }
  file.Close();
  FMemory = std::make_unique<MemoryStream>();
  return Error::Ok();
}

void StagedContent::Clear() {
  if (FFile) {
    FFile->Close();
    FFile.reset();
    DeletePath(StagingPath());
  }
  FMemory = std::make_unique<MemoryStream>();
}

}  // namespace vexl::engine
