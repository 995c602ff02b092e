// The receive engine and the placement of received files.
#include "vexl/core.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kLargeBlock = std::int64_t(1) << 31;
constexpr std::uint32_t kStageBits = kAttrCompressed | kAttrEnciphered;
constexpr std::size_t kMaxTargetLength = 260;

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A local target must be a full path: on Windows with a drive letter and a
// backslash, elsewhere absolute.
bool IsFullTarget(const std::string& path) {
#ifdef _WIN32
  return path.find('\\') != std::string::npos && path.find(':') == 1;
#else
  return !path.empty() && path[0] == '/';
#endif
}

bool ForceFolders(const std::string& folder) {
  if (folder.empty() || DirectoryExists(folder)) return true;
  std::error_code ec;
  std::filesystem::create_directories(FsPath(folder), ec);
  return DirectoryExists(folder);
}

// Opens a temporary file of the engine: hidden and archive, for exclusive
// use.
std::unique_ptr<FileStream> OpenTempFile(const std::string& path, bool create, std::string& error) {
  // A partial file keeps the announced attributes; read-only would stop
  // both resuming and replacing it.
  if (FileExists(path)) SetPathAttributes(path, faHidden | faArchive);
  auto f = std::make_unique<FileStream>();
  if (Error e = f->Open(path, create ? FileMode::Create : FileMode::ReadWrite, /*exclusive=*/true); !e) {
    error = e.Message();
    return nullptr;
  }
  SetPathAttributes(path, faHidden | faArchive);
  return f;
}

// The data of a transfer: in memory or in a temporary file.
struct TData {
  std::unique_ptr<vexl::Stream> Stream;
  std::string TempPath;  // empty for memory

  explicit operator bool() const { return Stream != nullptr; }
  bool IsTemp() const { return Stream && !TempPath.empty(); }
  std::int64_t Size() const { return Stream ? Stream->Size() : 0; }
  FileStream* File() const { return static_cast<FileStream*>(Stream.get()); }

  // Closes the stream; the temporary file stays on disk.
  void CloseKeep() {
    if (IsTemp()) File()->Close();
    Stream.reset();
  }
  // Closes the stream and deletes its temporary file.
  void CloseDelete() {
    const std::string temp = TempPath;
    CloseKeep();
    if (!temp.empty()) DeletePath(temp);
    TempPath.clear();
  }
};

bool SetTimeAndAttributes(const std::string& path, std::uint32_t age, std::uint32_t attr) {
  // The time first: a read-only file could not take it afterwards.
  return SetPathAge(path, age) && SetPathAttributes(path, attr);
}

bool SaveStreamAs(Stream& data, const std::string& path, bool overwrite, std::string& error) {
  FileStream out;
  Error e = out.Open(path, overwrite ? FileMode::Overwrite : FileMode::Create, false);
  if (e) e = data.Seek(0);
  if (e) e = CopyStream(data, out, data.Size());
  if (e) e = out.SetSize(data.Size());
  if (!e) error = e.Message();
  return e.ok();
}

}  // namespace

const char* TransferStateName(TQXTransferState s) {
  static constexpr const char* kNames[] = {"tsUnknown", "tsSuccessed", "tsHistory",   "tsFailed",
                                           "tsCancel",  "tsError",     "tsTimeout",   "tsInexistent",
                                           "tsSpaceFull", "tsLocked",  "tsUnallowed", "tsConnect"};
  return s <= tsConnect ? kNames[s] : "tsUnknown";
}

const char* TransferStateLine(TQXTransferState s) {
  switch (s) {
    case tsSuccessed:
    case tsHistory: return ">SUCCESSED";
    case tsFailed: return ">FAILED";
    case tsCancel: return ">CANCEL";
    case tsTimeout: return ">TIMEOUT";
    case tsSpaceFull: return ">SPACEFULL";
    case tsError: return ">ERROR";
    default: return ">UNKNOWN";
  }
}

std::string TailHash(Stream& stream) {
  const std::int64_t p = stream.Position();
  const std::int64_t n = std::min(p, kTailHashSize);
  std::string bytes(std::size_t(n), '\0');
  std::size_t got = 0;
  if (stream.Seek(p - n)) {
    while (got < bytes.size()) {
      const Expected<std::size_t> r = stream.Read(bytes.data() + got, bytes.size() - got);
      if (!r || *r == 0) break;
      got += *r;
    }
  }
  bytes.resize(got);
  stream.Seek(p);
  return MD5Hex(bytes);
}

namespace {
constexpr char kDigits36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
bool IsDigit36(char c) { return std::string_view(kDigits36).find(AsciiUpper(c)) != std::string_view::npos; }

std::string Extension(const std::string& name) {
  const std::string file = ExtractFileName(name);
  const std::size_t dot = file.rfind('.');
  return dot == std::string::npos ? std::string() : file.substr(dot);
}
}  // namespace

bool IsTempFile(const std::string& AFileName) {
  const std::string ext = LowerAscii(Extension(AFileName));
  return ext == ".!sc" || ext == ".!rc" || ext == ".!uc" || ext == ".!ec" || ext == ".!oc";
}

bool IsHistoryFile(const std::string& AFileName) {
  const std::string ext = Extension(AFileName);
  if (ext.size() != 4 || ext[1] != '^') return false;
  if (!IsDigit36(ext[2]) || !IsDigit36(ext[3])) return false;
  return !(ext[2] == '0' && ext[3] == '0');
}

std::string HistoryFileName(const std::string& APath, int n) {
  return APath + ".^" + kDigits36[(n / 36) % 36] + kDigits36[n % 36];
}

bool NotifyPeerWait(Connection* AConnection, std::int64_t APosition) {
  if (!AConnection || !AConnection->Connected()) return false;
  const std::string line = APosition == 0 ? ">WAIT" : ">WAIT::" + std::to_string(APosition);
  if (AConnection->WriteLine(line) != IOStatus::Ok) return AConnection->Connected();
  return true;
}

TQXWorkEvent::TQXWorkEvent(Connection& AConnection, std::int64_t ABreakpoint)
    : FConnection(AConnection), FSaved(AConnection.Work()), FBreakpoint(ABreakpoint) {
  WorkHandlers& w = FConnection.Work();
  const WorkHandlers saved = FSaved;
  const std::int64_t at = FBreakpoint;
  w.OnWorkBegin = [saved, at](WorkMode m, std::int64_t max) {
    if (saved.OnWorkBegin) saved.OnWorkBegin(m, max + at);
  };
  w.OnWork = [saved, at](WorkMode m, std::int64_t count) {
    if (saved.OnWork) saved.OnWork(m, count + at);
  };
  w.OnWorkEnd = [saved](WorkMode m) {
    if (saved.OnWorkEnd) saved.OnWorkEnd(m);
  };
}

TQXWorkEvent::~TQXWorkEvent() { FConnection.Work() = FSaved; }

void TVEXLCore::SetBoundarySize(std::uint16_t mib) { FBoundarySize = std::clamp<std::uint16_t>(mib, 16, 256); }

std::string TVEXLCore::EncryptString(std::string_view AText, std::uint64_t AIdentity) const {
  return vexl::EncryptString(AText, AIdentity, FKeyMaterial);
}

void TVEXLCore::SetEncryptArray(PQXEncryptArray PEncryptArray, std::string_view ACryptogram,
                                std::int32_t AIdentity) const {
  vexl::SetEncryptArray(PEncryptArray, ACryptogram, AIdentity, FKeyMaterial);
}

namespace {

// What a line of the holder's answer to ">SEND" was to the reader.
enum class THolderStep {
  Broken,  // the read failed: the connection is closed
  Silent,  // nothing came within the wait
  Taken,   // read and dealt with (nothing yet, ">WAIT", ">ATTRIBUTE", ">HASH")
  Other,   // a line for the caller
};

// Reads the holder's lines after ">SEND" the way both receivers do: a line
// that is no answer (a read timeout) counts against the wait, which ">WAIT"
// starts again; ">ATTRIBUTE" goes into the path information and ">HASH" is
// kept as the expected digest.
class THolderLines {
 public:
  THolderLines(Connection& c, int AWaitMs)
      : FConnection(c), FWaitMs(AWaitMs), FDeadline(Clock::now() + std::chrono::milliseconds(AWaitMs)) {}

  // Reads one line into r; Broken and Silent say why in AError.
  THolderStep Next(TQXResponse& r, TQXPathInfo& info, std::string& AError) {
    std::string line;
    const IOStatus s = FConnection.ReadLine(line);
    if (s != IOStatus::Ok && s != IOStatus::Timeout) {
      AError = FConnection.LastError();
      FConnection.Disconnect();
      return THolderStep::Broken;
    }
    r.Parse(line, 0);
    if (r.Protocol.empty()) {
      if (Clock::now() <= FDeadline) return THolderStep::Taken;
      AError = "the sender sent nothing for " + std::to_string(FWaitMs) + " ms";
      return THolderStep::Silent;
    }
    if (r.Protocol == ">WAIT") {
      FDeadline = Clock::now() + std::chrono::milliseconds(FWaitMs);
    } else if (r.Protocol == ">ATTRIBUTE") {
      std::int32_t a;
      info.Attr = ParseInt32(r.Params, a) ? std::uint32_t(a) : 32;
    } else if (r.Protocol == ">HASH") {
      FExpected = r.Params;
    } else {
      return THolderStep::Other;
    }
    return THolderStep::Taken;
  }

  // The digest announced by ">HASH"; empty when none came.
  const std::string& Expected() const { return FExpected; }

 private:
  Connection& FConnection;
  const int FWaitMs;
  Clock::time_point FDeadline;
  std::string FExpected;
};

}  // namespace

TQXTransferState TVEXLCore::ReceiveFile(Connection& AConnection, TQXPathInfo& AFileInfo,
                                        const TQXInitEncryptArrayProc& PInitEArrayProc,
                                        TQXOverExistOption AOverOption) {
  FLastError.clear();
  // The payload stages are not undone by this engine: a payload that
  // carries stage bits is handled as by a receiver without a key-schedule
  // callback.
  const bool withProc = bool(PInitEArrayProc) && (AFileInfo.Attr & kStageBits) == 0;
  return ReceiveFileSteps(AConnection, AFileInfo, withProc, AOverOption);
}

TQXTransferState TVEXLCore::ReceiveFileSteps(Connection& c, TQXPathInfo& info, bool withProc,
                                             TQXOverExistOption over) {
  TQXTransferState State = tsUnknown;
  bool Complete = false, KeepPartial = false;
  const std::string path = info.Path;
  const std::string partialPath = path + ".!rc";
  const std::int64_t boundary = std::int64_t(FBoundarySize) * kMiB;

  // 1, 2: the target must be a full local path.
  info.Subs &= 3;
  if (!IsFullTarget(path) || info.Size == 0 || Utf16Length(path) > kMaxTargetLength) {
    FLastError = info.Size == 0 ? "the announced file is empty" : "the target \"" + path + "\" is not a full local path";
    c.WriteLine(">CANCEL");
    return tsCancel;
  }

  TData data;
  try {
    // 3: overwrite decision.
    bool wanted = true;
    const bool forced = over == oeoAlways || (over == oeoNew && (info.Subs & 1));
    if (FileExists(path) && !forced) {
      const std::uint32_t age = GetPathAge(path);
      switch (over) {
        case oeoNone: wanted = false; break;
        case oeoNew: wanted = age < info.Age; break;
        case oeoDisaffinity: wanted = age != info.Age; break;
        case oeoAlways: wanted = true; break;
      }
    }
    if (!wanted || info.Age == 0) {
      FLastError = info.Age == 0 ? "the announced file has no time" : "the local file " + path + " is kept";
      State = tsCancel;
    } else {
      // 4: free space, with working room only when stages will be undone.
      std::string folder = ExtractFilePath(path);
      const std::int64_t free = FreeSpace(folder);
      std::uint64_t need = info.Size;
      if (withProc) {
        if (info.Attr & kAttrCompressed) {
          need += 8 * info.Size;
          if (info.Attr & kAttrEnciphered) need += 8 * info.Size;
        } else if (info.Attr & kAttrEnciphered) {
          need += info.Size;
        }
      }
      if (free >= 0 && need > std::uint64_t(free)) {
        FLastError = "not enough free space for " + path + ": " + std::to_string(need) + " bytes needed, " +
                     std::to_string(free) + " free";
        State = tsSpaceFull;
      }
    }
    if (State != tsUnknown) {
      c.WriteLine(TransferStateLine(State));
      return State;
    }

    // 5: the target's folder.
    if (!ForceFolders(ExtractFilePath(path))) {
      FLastError = "cannot create the folder " + ExtractFilePath(path);
      c.WriteLine(">CANCEL");
      return tsCancel;
    }

    // 6: a partial file of an earlier attempt.
    SearchRec partial;
    bool resume = false;
    if (FindFile(partialPath, partial)) {
      if (partial.Age == info.Age && info.Size > partial.Size) {
        std::string error;
        if (auto f = OpenTempFile(partialPath, false, error)) {
          data.Stream = std::move(f);
          data.TempPath = partialPath;
          resume = true;
        }
      }
      if (!resume) {
        SetPathAttributes(partialPath, faArchive);
        DeletePath(partialPath);
      }
    }
    if (resume) {
      TQXPathInfo offer;
      offer.Size = partial.Size;
      offer.Age = partial.Age;
      offer.Attr = partial.Attr;
      c.WriteLine(">SEND::" + offer.Join());
    } else {
      c.WriteLine(">SEND");
    }

    // 7: the holder's lines.
    THolderLines holder(c, FFileWait);
    const std::string& expected = holder.Expected();
    bool broken = false;
    bool begun = false;
    for (bool reading = true; reading;) {
      TQXResponse r;
      const THolderStep step = holder.Next(r, info, FLastError);
      if (step == THolderStep::Broken) {
        broken = true;
        break;
      }
      if (step == THolderStep::Silent) {
        State = tsTimeout;
        data.CloseKeep();
        break;
      }
      if (step == THolderStep::Taken) continue;
      if (r.Protocol == ">POSITION") {
        if (data) {
          data.Stream->Seek(data.Size());
          if (TailHash(*data.Stream) != r.Params) {
            data.Stream->SetSize(std::max<std::int64_t>(0, data.Size() - kTailHashSize));
          }
          c.WriteLine(">POSITION::" + std::to_string(data.Size()));
        }
      } else if (r.Protocol == ">BEGIN") {
        if (!data) {
          FLastError = "the sender began without a resume";
          break;
        }
        if (r.Value < 0 || data.Size() < r.Value) {
          FLastError = "the sender began at " + std::to_string(r.Value) + ", beyond the " +
                       std::to_string(data.Size()) + " bytes of the partial file";
          data.CloseDelete();
          break;
        }
        data.Stream->SetSize(r.Value);
        data.Stream->Seek(r.Value);
        begun = true;
      } else if (r.Protocol == ">RECEIVE") {
        info.Size = std::uint64_t(std::max<std::int64_t>(r.Value, 0));
        if (data) {
          if (data.Size() > r.Value) {
            FLastError = "the sender announced " + std::to_string(r.Value) + " bytes, fewer than the " +
                         std::to_string(data.Size()) + " bytes of the partial file";
            data.CloseDelete();
            c.Disconnect();
            break;
          }
          if (!begun) {
            // The whole file comes again: none of the partial data stays.
            data.Stream->SetSize(0);
            data.Stream->Seek(0);
          }
          break;
        }
        if (r.Value <= 0) {
          FLastError = "the sender announced no data";
          break;
        }
        if (r.Value > boundary) {
          std::string error;
          auto f = OpenTempFile(partialPath, true, error);
          if (!f) throw std::runtime_error(error);
          data.Stream = std::move(f);
          data.TempPath = partialPath;
        } else {
          data.Stream = std::make_unique<MemoryStream>();
        }
        break;
      } else if (r.Protocol == ">CANCEL") {
        FLastError = "the sender cancelled";
        data.CloseKeep();
        break;
      }
      (void)reading;
    }

    // 8: the data block.
    const std::int64_t size = std::int64_t(info.Size);
    if (size != 0 && data && data.Size() < size) {
      const std::int64_t start = data.Stream->Position();
      if (!broken) {
        TQXWorkEvent work(c, start);
        std::int64_t received = 0, count = 0;
        Stream& out = *data.Stream;
        std::string writeError;
        const IOStatus s = c.ReadBlock(
            [&](const char* p, std::size_t n) {
              Error e = out.Write(p, n);
              if (!e) writeError = e.Message();
              return e.ok();
            },
            size >= kLargeBlock, received, count, size - start);
        if (s != IOStatus::Ok) FLastError = writeError.empty() ? c.LastError() : writeError;
      }
      const std::int64_t length = data.Size();
      if (length == size) {
        if (expected.size() == 32) {
          data.Stream->Seek(length);
          Complete = TailHash(*data.Stream) == expected;
          if (!Complete) FLastError = "the digest of the received data does not match " + expected;
        } else {
          Complete = true;
        }
      } else if (length < size) {
        if (FLastError.empty())
          FLastError = "the data ended after " + std::to_string(length) + " of " + std::to_string(size) + " bytes";
        if (data.IsTemp() && length > kTailHashSize) {
          KeepPartial = true;
          if (withProc) {
            const std::string ready = EncodeLine(c.Encoding(), ">READY");
            if (length >= std::int64_t(ready.size())) {
              std::string tail(ready.size(), '\0');
              data.Stream->Seek(length - std::int64_t(ready.size()));
              if (data.Stream->Read(tail.data(), tail.size()).value_or(0) == tail.size() && tail == ready)
                data.Stream->SetSize(length - std::int64_t(ready.size()));
            }
          }
        }
        c.Disconnect();
      } else {
        FLastError = "more data than announced";
        c.Disconnect();
      }
    }

    // 9: payload stages are not undone here; Attr keeps their bits.
    // 10, 11
    if (data) {
      if (!Complete) {
        if (KeepPartial) {
          data.CloseKeep();
          if (!SetTimeAndAttributes(partialPath, info.Age, info.Attr)) DeletePath(partialPath);
        } else {
          data.CloseDelete();
        }
        State = tsFailed;
      } else {
        // 12: put the data in place.
        State = tsUnknown;
        bool HistoryMade = false;
        std::string aside;  // the replaced file until the new one is in place
        if (FileExists(path)) {
          if (withProc) {
            if (!HasRecycleBin() && RenamePath(path, path + ".!oc", false)) aside = path + ".!oc";
            if (FileExists(path)) RecyclePath(path);
            if (FileExists(path)) DeletePath(path);
          } else if (over == oeoNew && info.Subs >= 2) {
            int n = 1;
            while (n < 1295 && FileExists(HistoryFileName(path, n))) ++n;
            const std::string history = HistoryFileName(path, n);
            DeletePath(history);
            RenamePath(path, history, false);
            HistoryMade = FileExists(history);
          }
        }
        if (FileExists(path)) {
          if (data.IsTemp() && data.Size() > boundary) {
            const std::string old = path + ".!oc";
            if (!RenamePath(path, old, false)) {
              FLastError = "cannot move " + path + " aside: " + old + " is in the way";
              data.CloseDelete();
            } else {
              data.CloseKeep();
              if (RenamePath(data.TempPath, path, false)) {
                if (SetTimeAndAttributes(path, info.Age, info.Attr)) {
                  State = tsSuccessed;
                  DeletePath(old);
                } else {
                  FLastError = "cannot set the time and attributes of " + path;
                  RenamePath(old, path, true);
                }
              } else {
                FLastError = "cannot move the received data to " + path;
              }
              data.TempPath.clear();
            }
          } else {
            std::string error;
            if (SaveStreamAs(*data.Stream, path, true, error)) {
              if (SetTimeAndAttributes(path, info.Age, info.Attr))
                State = tsSuccessed;
              else
                FLastError = "cannot set the time and attributes of " + path;
            } else {
              FLastError = error;
            }
            data.CloseDelete();
          }
        } else if (!data.IsTemp()) {
          std::string error;
          if (SaveStreamAs(*data.Stream, path, false, error) && SetTimeAndAttributes(path, info.Age, info.Attr)) {
            State = HistoryMade ? tsHistory : tsSuccessed;
          } else {
            FLastError = error.empty() ? "cannot set the time and attributes of " + path : error;
            DeletePath(path);
          }
          data.CloseDelete();
        } else {
          const std::string temp = data.TempPath;
          data.CloseKeep();
          data.TempPath.clear();
          if (RenamePath(temp, path, false) && SetTimeAndAttributes(path, info.Age, info.Attr)) {
            State = HistoryMade ? tsHistory : tsSuccessed;
          } else {
            FLastError = "cannot put the received data in place as " + path;
            DeletePath(temp);
            DeletePath(path);
          }
        }
        if (!aside.empty()) {
          if (State == tsSuccessed || State == tsHistory)
            DeletePath(aside);
          else
            RenamePath(aside, path, true);
        }
      }
    }
  } catch (const std::exception& e) {
    FLastError = std::string("receiving ") + path + " failed: " + e.what();
    data.CloseDelete();
    State = tsError;
  }
  if (State == tsSuccessed || State == tsHistory) FLastError.clear();
  if (c.Connected()) c.WriteLine(TransferStateLine(State));
  return State;
}

TQXTransferState TVEXLCore::ReceiveStream(Connection& c, Stream* RCVStream, TQXPathInfo& info,
                                          const TQXInitEncryptArrayProc& PInitEArrayProc) {
  FLastError.clear();
  if (!RCVStream || info.Path.empty() || info.Size == 0) {
    FLastError = !RCVStream ? "no stream to receive into" : "the announced file is empty";
    c.WriteLine(">CANCEL");
    return tsCancel;
  }
  Stream& out = *RCVStream;
  // The name only: the announced folders mean nothing here.
  {
    const std::size_t cut = info.Path.find_last_of("\\/:");
    if (cut != std::string::npos) info.Path = info.Path.substr(cut + 1);
  }
  out.SetSize(0);
  out.Seek(0);
  TQXTransferState State = tsFailed;
  try {
    c.WriteLine(">SEND");
    THolderLines holder(c, FStreamWait);
    const std::string& expected = holder.Expected();
    bool broken = false;
    for (;;) {
      TQXResponse r;
      const THolderStep step = holder.Next(r, info, FLastError);
      if (step == THolderStep::Broken) {
        broken = true;
        break;
      }
      if (step == THolderStep::Silent) {
        c.WriteLine(">TIMEOUT");
        return tsTimeout;
      }
      if (step == THolderStep::Taken) continue;
      if (r.Protocol == ">RECEIVE") {
        info.Size = std::uint64_t(std::max<std::int64_t>(r.Value, 0));
        break;
      } else if (r.Protocol == ">CANCEL") {
        FLastError = "the sender cancelled";
        return tsCancel;
      }
    }
    bool Complete = false;
    const std::int64_t size = std::int64_t(info.Size);
    if (size != 0 && !broken) {
      std::int64_t received = 0, count = 0;
      const IOStatus s = c.ReadBlock([&](const char* p, std::size_t n) { return out.Write(p, n).ok(); },
                                        size >= kLargeBlock, received, count, size);
      if (s != IOStatus::Ok) {
        FLastError = c.LastError();
        out.SetSize(0);
        c.Disconnect();
      } else if (out.Size() == size) {
        out.Seek(size);
        Complete = expected.size() != 32 || TailHash(out) == expected;
        if (!Complete) FLastError = "the digest of the received data does not match " + expected;
      } else {
        FLastError = "the data block holds " + std::to_string(out.Size()) + " of " + std::to_string(size) + " bytes";
        c.Disconnect();
      }
    } else if (size == 0 && !broken) {
      FLastError = "the sender announced no data";
    }
    // Payload stages are not undone here; Attr keeps their bits.
    (void)PInitEArrayProc;
    State = Complete ? tsSuccessed : tsFailed;
  } catch (const std::exception& e) {
    FLastError = std::string("receiving ") + info.Path + " failed: " + e.what();
    State = tsError;
  }
  if (State != tsSuccessed) out.SetSize(0);
  if (c.Connected()) c.WriteLine(TransferStateLine(State));
  out.Seek(0);
  return State;
}

}  // namespace vexl
