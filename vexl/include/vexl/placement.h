// Where the receive engine keeps received data and how finished data
// reaches its target: the overwrite decision, the free-space check, the
// partial file of a broken download, history copies, the swap through
// ".!oc" and the aside copy of a replaced file.
//
// Names the engine derives from a target path P:
//   P.!rc   the received payload (data above the boundary); the partial
//           file of a broken download, resumed by the next attempt
//   P.!ec   the deciphered payload      } written by the payload stages
//   P.!uc   the decompressed payload    }
//   P.!oc   the old target while large new data is swapped in; without a
//           Recycle Bin also the replaced file until the new one stands
//   P.!sc   the sender's encoded copy (send engine)
//   P.^NN   history copy NN (two base-36 digits, 01..ZZ)
//
// Putting complete data in place, in this order:
//   1. an existing target goes to the Recycle Bin (receiver with a key
//      schedule; without a Recycle Bin it is set aside as P.!oc first), or
//      becomes the next history copy (oeoNew, Subs 2 or more);
//   2. a target still there is replaced: large data in a temporary file is
//      swapped in through P.!oc, other data is written over it in place;
//   3. otherwise the data becomes the target (memory saved, a temporary
//      file renamed);
//   4. the time and attributes are set; the aside copy goes on success and
//      comes back on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexl/error.h"
#include "vexl/pathinfo.h"
#include "vexl/stream.h"

namespace vexl {

enum TQXTransferState : std::uint8_t;

// Policy for an existing download target.
enum TQXOverExistOption : std::uint8_t {
  oeoNone,         // never replace
  oeoNew,          // replace when older than the announced age (or forced)
  oeoDisaffinity,  // replace when its age differs
  oeoAlways,       // always replace
};

// The engine's own file names: temporary files (".!sc", ".!rc", ".!uc",
// ".!ec", ".!oc", any letter case) and history copies (".^" and two base-36
// digits other than "00").
bool IsTempFile(const std::string& fileName);
bool IsHistoryFile(const std::string& fileName);
// Name of history copy n (1..1295) of a path: path + ".^" + two digits.
std::string HistoryFileName(const std::string& path, int n);

// Moves a file to the Recycle Bin (the shell's file operation on Windows;
// elsewhere the file is deleted). True when no file of that name exists
// afterwards.
bool RecyclePath(const std::string& path);
// Whether RecyclePath keeps the old file somewhere the user can get it back.
bool HasRecycleBin();

// A broken download into a temporary file keeps it as partial file once
// more than this many bytes have arrived.
inline constexpr std::int64_t kPartialMinimum = 4194304;  // 4 MiB

// The data of one transfer: a memory stream or a temporary file of the
// engine. Closing it either keeps the temporary file on disk or deletes it.
class ReceivedData {
 public:
  ReceivedData() = default;
  static ReceivedData InMemory();
  // Opens a temporary file for exclusive use, hidden and archive; create
  // starts a new one (an existing file is deleted first), otherwise an
  // existing file is opened (or a missing one created).
  static Expected<ReceivedData> TempFile(const std::string& path, bool create);

  explicit operator bool() const { return FStream != nullptr; }
  Stream& Bytes() { return *FStream; }
  bool IsTemp() const { return FStream && !FTempPath.empty(); }
  const std::string& TempPath() const { return FTempPath; }
  std::int64_t Size() const { return FStream ? FStream->Size() : 0; }

  // Closes the stream; the temporary file stays on disk.
  void CloseKeep();
  // Closes the stream and deletes its temporary file.
  void CloseDelete();

 private:
  std::unique_ptr<Stream> FStream;
  std::string FTempPath;  // empty for memory
};

// The placement rules of one download. It refers to the transfer's path
// information, which the exchange updates (Size, Attr) while it runs.
class Placement {
 public:
  // keySchedule: the receiver works with a key schedule (a replaced target
  // goes to the Recycle Bin, never into a history copy). boundary: data up
  // to this many bytes is held in memory.
  Placement(const TQXPathInfo& info, TQXOverExistOption over, bool keySchedule, std::int64_t boundary);

  const std::string& Target() const { return FInfo.Path; }
  // Target + ".!rc".
  std::string PartialPath() const { return FInfo.Path + ".!rc"; }

  // Whether the target may be written: fails, saying why, when an existing
  // target is kept by the overwrite option or the file has no time.
  Error Wanted() const;
  // Whether the drive holding the target has room for the announced size
  // (plus working room for the payload stages of a receiver with a key
  // schedule).
  Error CheckFreeSpace() const;

  // The partial file of an earlier attempt when it is usable for this
  // version (same time, shorter than the announced size): opened as data,
  // with its description in offer. An unusable one is deleted; without one
  // the result is empty.
  ReceivedData TakePartial(TQXPathInfo& offer) const;
  // Fresh data for size bytes: a new temporary file above the boundary,
  // memory otherwise.
  Expected<ReceivedData> NewData(std::int64_t size) const;
  // Keeps the data of a broken download as partial file with the announced
  // time and attributes (stage bits included); deletes it when either
  // cannot be set.
  Error KeepPartial(ReceivedData& data) const;
  // The same with other stage bits: partial data of an earlier attempt that
  // this attempt has not written to keeps the bits it was written with.
  Error KeepPartial(ReceivedData& data, std::uint32_t stageBits) const;

  // Puts complete data in place (steps above). The result is tsSuccessed or
  // tsHistory; a failure says why, and the transfer's state stays unknown.
  // The data is closed either way.
  Expected<TQXTransferState> Place(ReceivedData& data) const;

 private:
  std::string SetAside() const;
  Error SwapIn(ReceivedData& data) const;
  Error WriteOver(ReceivedData& data) const;
  Error SaveNew(ReceivedData& data) const;

  const TQXPathInfo& FInfo;
  TQXOverExistOption FOver;
  bool FKeySchedule;
  std::int64_t FBoundary;
};

}  // namespace vexl
