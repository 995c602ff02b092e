// Placement of received files: where the data is held, partial files,
// history copies and putting finished data in place.
#include "vexl/placement.h"

#include <string_view>

#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/stagebits.h"
#include "vexl/text.h"

namespace vexl {

namespace {

constexpr char kDigits36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kLastHistory = 1295;  // "ZZ"

bool IsDigit36(char c) { return std::string_view(kDigits36).find(AsciiUpper(c)) != std::string_view::npos; }

std::string Extension(const std::string& name) {
  const std::string file = ExtractFileName(name);
  const std::size_t dot = file.rfind('.');
  return dot == std::string::npos ? std::string() : file.substr(dot);
}

}  // namespace

bool IsTempFile(const std::string& fileName) {
  const std::string ext = LowerAscii(Extension(fileName));
  return ext == ".!sc" || ext == ".!rc" || ext == ".!uc" || ext == ".!ec" || ext == ".!oc";
}

bool IsHistoryFile(const std::string& fileName) {
  const std::string ext = Extension(fileName);
  if (ext.size() != 4 || ext[1] != '^') return false;
  if (!IsDigit36(ext[2]) || !IsDigit36(ext[3])) return false;
  return !(ext[2] == '0' && ext[3] == '0');
}

std::string HistoryFileName(const std::string& path, int n) {
  return path + ".^" + kDigits36[(n / 36) % 36] + kDigits36[n % 36];
}

// --- received data ------------------------------------------------------------

ReceivedData ReceivedData::InMemory() {
  ReceivedData d;
  d.FStream = std::make_unique<MemoryStream>();
  return d;
}

Expected<ReceivedData> ReceivedData::TempFile(const std::string& path, bool create) {
  // A partial file keeps the announced attributes; read-only would stop
  // both resuming and replacing it.
  if (FileExists(path)) (void)SetPathAttributes(path, faHidden | faArchive);
  auto file = std::make_unique<FileStream>();
  if (Error e = file->Open(path, create ? FileMode::Create : FileMode::ReadWrite, /*exclusive=*/true); !e) return e;
  // Hidden is a courtesy to the user's folder view; the file works without.
  (void)SetPathAttributes(path, faHidden | faArchive);
  ReceivedData d;
  d.FStream = std::move(file);
  d.FTempPath = path;
  return d;
}

void ReceivedData::CloseKeep() {
  if (IsTemp()) static_cast<FileStream&>(*FStream).Close();
  FStream.reset();
  FTempPath.clear();
}

void ReceivedData::CloseDelete() {
  const std::string temp = FTempPath;
  CloseKeep();
  // A temporary file that cannot be deleted is only clutter: the next
  // attempt deletes or reuses it.
  if (!temp.empty()) (void)DeletePath(temp);
}

// --- placement ----------------------------------------------------------------

Placement::Placement(const TQXPathInfo& info, TQXOverExistOption over, bool keySchedule, std::int64_t boundary)
    : FInfo(info), FOver(over), FKeySchedule(keySchedule), FBoundary(boundary) {}

Error Placement::Wanted() const {
  if (FInfo.Age == 0) return Error::Fail("the announced file " + Target() + " has no time");
  const bool forced = FOver == oeoAlways || (FOver == oeoNew && (FInfo.Subs & 1));
  if (forced || !FileExists(Target())) return Error::Ok();
  const std::uint32_t age = GetPathAge(Target());
  bool wanted = true;
  switch (FOver) {
    case oeoNone: wanted = false; break;
    case oeoNew: wanted = age < FInfo.Age; break;
    case oeoDisaffinity: wanted = age != FInfo.Age; break;
    case oeoAlways: wanted = true; break;
  }
  if (wanted) return Error::Ok();
  return Error::Fail("the local file " + Target() + " is kept");
}

Error Placement::CheckFreeSpace() const {
  const std::int64_t free = FreeSpace(ExtractFilePath(Target()));
  std::uint64_t need = FInfo.Size;
  if (FKeySchedule) {
    // Working room of the payload stages.
    if (FInfo.Attr & kAttrCompressed) {
      need += 8 * FInfo.Size;
      if (FInfo.Attr & kAttrEnciphered) need += 8 * FInfo.Size;
    } else if (FInfo.Attr & kAttrEnciphered) {
      need += FInfo.Size;
    }
  }
  if (free < 0 || need <= std::uint64_t(free)) return Error::Ok();  // unknown free space counts as unlimited
  return Error::Fail("not enough free space for " + Target() + ": " + std::to_string(need) + " bytes needed, " +
                     std::to_string(free) + " free");
}

ReceivedData Placement::TakePartial(TQXPathInfo& offer) const {
  const std::string partialPath = PartialPath();
  SearchRec partial;
  if (!FindFile(partialPath, partial)) return {};
  if (partial.Age == FInfo.Age && FInfo.Size > partial.Size) {
    if (Expected<ReceivedData> data = ReceivedData::TempFile(partialPath, false)) {
      offer = TQXPathInfo();
      offer.Size = partial.Size;
      offer.Age = partial.Age;
      // The stage bits of partial data are kept at rest with it.
      offer.Attr = MapFileAttributes(partial.Attr & ~(kAttrCompressed | kAttrEnciphered)) | ReadStageBits(partialPath);
      return std::move(*data);
    }
  }
  // Another version's partial data, or one that cannot be opened: it goes.
  (void)SetPathAttributes(partialPath, faArchive);
  (void)DeletePath(partialPath);
  return {};
}

Expected<ReceivedData> Placement::NewData(std::int64_t size) const {
  if (size > FBoundary) return ReceivedData::TempFile(PartialPath(), true);
  return ReceivedData::InMemory();
}

Error Placement::KeepPartial(ReceivedData& data) const {
  return KeepPartial(data, FInfo.Attr & (kAttrCompressed | kAttrEnciphered));
}

Error Placement::KeepPartial(ReceivedData& data, std::uint32_t stageBits) const {
  const std::string path = data.TempPath();
  data.CloseKeep();
  stageBits &= kAttrCompressed | kAttrEnciphered;
  Error e = SetPathAgeAndAttributes(path, FInfo.Age, (FInfo.Attr & ~(kAttrCompressed | kAttrEnciphered)) | stageBits);
  // Whether the partial data is compressed or enciphered is recorded also
  // where the file system has no such attributes (an extended attribute),
  // so that the resume offer tells. Where nothing records it, the offer
  // goes without the bits: a holder then sends the whole file, or its
  // position check finds the data differ.
  if (e) (void)WriteStageBits(path, stageBits);
  if (!e) {
    (void)DeletePath(path);
    return e.Context("keeping the partial file");
  }
  return Error::Ok();
}

// Large data in a temporary file replaces the target through ".!oc": the
// old file comes back when the new one cannot be completed.
Error Placement::SwapIn(ReceivedData& data) const {
  const std::string old = Target() + ".!oc";
  if (Error e = RenamePath(Target(), old, false); !e) {
    data.CloseDelete();
    return e.Context("moving " + Target() + " aside");
  }
  const std::string temp = data.TempPath();
  data.CloseKeep();
  if (Error e = RenamePath(temp, Target(), false); !e) return e.Context("swapping in the received data");
  if (Error e = SetPathAgeAndAttributes(Target(), FInfo.Age, FInfo.Attr); !e) {
    (void)RenamePath(old, Target(), true);
    return e;
  }
  (void)DeletePath(old);
  return Error::Ok();
}

// Other data is written over the target, which is cut to the new length.
Error Placement::WriteOver(ReceivedData& data) const {
  FileStream out;
  Error e = out.Open(Target(), FileMode::Overwrite, false);
  if (e) e = data.Bytes().Seek(0);
  if (e) e = CopyStream(data.Bytes(), out, data.Size());
  if (e) e = out.SetSize(data.Size());
  out.Close();
  data.CloseDelete();
  if (!e) return e.Context("writing over " + Target());
  return SetPathAgeAndAttributes(Target(), FInfo.Age, FInfo.Attr);
}

// The data becomes the missing target: memory is saved as a new file, a
// temporary file is renamed. Nothing stays behind on failure.
Error Placement::SaveNew(ReceivedData& data) const {
  Error e;
  if (!data.IsTemp()) {
    FileStream out;
    e = out.Open(Target(), FileMode::Create, false);
    if (e) e = data.Bytes().Seek(0);
    if (e) e = CopyStream(data.Bytes(), out, data.Size());
    out.Close();
    data.CloseDelete();
  } else {
    const std::string temp = data.TempPath();
    data.CloseKeep();
    e = RenamePath(temp, Target(), false);
    if (!e) (void)DeletePath(temp);
  }
  if (e) e = SetPathAgeAndAttributes(Target(), FInfo.Age, FInfo.Attr);
  if (!e) (void)DeletePath(Target());
  return e.Context("saving " + Target());
}

// Without a Recycle Bin a replaced target is first moved aside, so that a
// failed placement can bring it back. A ".!oc" left by an earlier run is
// stale (the target is newer): it goes, and when it cannot, a free name is
// taken. Empty when the target could not be moved aside.
std::string Placement::SetAside() const {
  std::string aside = Target() + ".!oc";
  (void)DeletePath(aside);
  const auto taken = [](const std::string& name) { return FileExists(name) || DirectoryExists(name); };
  for (int n = 1; taken(aside) && n < 100; ++n) aside = Target() + "." + std::to_string(n) + ".!oc";
  return RenamePath(Target(), aside, false) ? aside : std::string();
}

Expected<TQXTransferState> Placement::Place(ReceivedData& data) const {
  const std::string& target = Target();
  bool historyMade = false;
  std::string aside;  // the replaced file until the new one stands
  if (FileExists(target)) {
    if (FKeySchedule) {
      if (!HasRecycleBin()) aside = SetAside();
      if (FileExists(target)) RecyclePath(target);
      if (FileExists(target)) (void)DeletePath(target);
    } else if (FOver == oeoNew && FInfo.Subs >= 2) {
      int n = 1;
      while (n < kLastHistory && FileExists(HistoryFileName(target, n))) ++n;
      const std::string history = HistoryFileName(target, n);
      (void)DeletePath(history);
      (void)RenamePath(target, history, false);
      historyMade = FileExists(history);
    }
  }
  Error placed;
  bool replaced = false;
  if (FileExists(target)) {
    replaced = true;
    placed = data.IsTemp() && data.Size() > FBoundary ? SwapIn(data) : WriteOver(data);
  } else {
    placed = SaveNew(data);
  }
  if (!aside.empty()) {
    if (placed)
      (void)DeletePath(aside);
    else
      (void)RenamePath(aside, target, true);
  }
  if (!placed) return placed;
  return historyMade && !replaced ? tsHistory : tsSuccessed;
}

}  // namespace vexl
