// Windows: entries are local paths already; a drive makes a path rooted.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "localpath.h"
#include "localpath_below.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl::engine {

// A path counts as rooted when it contains a colon anywhere: "C:\app" is rooted, "app\bin" is not.
bool IsRootedPath(const std::string& path) { return path.find(':') != std::string::npos; }

// Entries already use the local form, so nothing is converted.
std::string LocalPath(const std::string& path) { return path; }

// The folder is made absolute, then given its long form; 32768 wide characters is the longest path
// the wide API takes. If either step fails or does not fit, the earlier result is returned, or
// folder itself when the first step fails.
std::string NormalFolder(const std::string& folder) {
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(Wide(folder).c_str(), 32768, full, nullptr);
  // On success n counts characters without the terminator; a value at or above the buffer size is
  // the size needed, so it is treated as failure.
  if (n == 0 || n >= 32768) return folder;
  wchar_t longer[32768];
  const DWORD m = GetLongPathNameW(full, longer, 32768);
  return Narrow(m == 0 || m >= 32768 ? std::wstring(full, n) : std::wstring(longer, m));
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const std::wstring wide = Wide(name);
  // With no buffer, the call returns the size needed including the terminator; zero is taken as
  // unset.
  const DWORD need = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), need);
  // got excludes the terminator, so got >= need means the value grew between the two calls; that
  // case gives nullopt instead of retrying.
  if (got >= need) return std::nullopt;
  value.resize(got);
  return Narrow(value);
}

}  // namespace vexl::engine

namespace vexl::engine {

namespace {
std::string Kind(DWORD attr) {
  // Reparse points cover both symbolic links and junctions, so one message names both.
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return "a link or junction";
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return "no regular file";
}
}  // namespace

// GetFileAttributesW reports a reparse point's own attributes, so a dangling link still counts as
// present.
bool PathPresent(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Path-based check: the entry must be no reparse point, folder or device. When path begins with
// base, compared through SameText, each folder after base must be a real folder and not a reparse
// point.
Error CheckPlainFile(const std::string& base, const std::string& path) {
  DWORD attr = GetFileAttributesW(Wide(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return Error::System("cannot look at " + path);
  if (attr & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return Error::Fail(path + " is " + Kind(attr));
  if (!base.empty() && path.size() > base.size() && SameText(path.substr(0, base.size()), base)) {
    // Both "\" and "/" split folders; a folder no longer than base is skipped, so base itself is
    // not checked.
    for (std::size_t at = path.find_first_of("\\/", base.size()); at != std::string::npos;
         at = path.find_first_of("\\/", at + 1)) {
      const std::string folder = path.substr(0, at);
      if (folder.size() <= base.size()) continue;
      attr = GetFileAttributesW(Wide(folder).c_str());
      if (attr == INVALID_FILE_ATTRIBUTES) return Error::System("cannot look at " + folder);
      if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return Error::Fail(path + " lies in " + folder + ", which is " + Kind(attr));
    }
  }
  return Error::Ok();
}

bool RemoveEmptyFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 3 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  const DWORD attr = GetFileAttributesW(Wide(f).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) || (attr & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return RemoveDirectoryW(Wide(f).c_str()) != 0;
}

}  // namespace vexl::engine

// ---- Below the install folder: handles opened at their folder's handle
// (NtCreateFile with a root directory) as themselves
// (FILE_OPEN_REPARSE_POINT), checked by their attribute tag and, for a
// system that follows links on open, by the path's own attributes too; the
// folders on the way stay open without delete sharing while an operation
// runs, so that none of them can be renamed or replaced meanwhile.


namespace vexl::engine {
namespace {

// This share mode, with no delete sharing, is what every held folder is opened with.
constexpr ULONG kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Owns one HANDLE and can only be moved. Both null and INVALID_HANDLE_VALUE count as empty and are
// never closed, since CreateFileW reports failure with the latter while OpenAt leaves null.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : FHandle(h) {}
  Handle(Handle&& o) noexcept : FHandle(o.FHandle) { o.FHandle = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      FHandle = o.FHandle;
      o.FHandle = nullptr;
    }
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return FHandle; }
  HANDLE release() {
    HANDLE h = FHandle;
    FHandle = nullptr;
    return h;
  }
  explicit operator bool() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }

 private:
  void Reset() {
    if (FHandle && FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
    FHandle = nullptr;
  }
  HANDLE FHandle = nullptr;
};

bool SamePrefix(const std::string& path, const std::string& base) {
  // Compares only the first base.size() characters, through SameText; a path shorter than base
  // compares as a whole.
  return SameText(path.substr(0, base.size()), base);
}

// NT status codes are mapped to Win32 error codes, so errors from NtCreateFile carry the same kind
// of code as those from CreateFileW.
DWORD ErrorOf(NTSTATUS status) { return RtlNtStatusToDosError(status); }

// Opens name at the folder dir, as itself.
NTSTATUS OpenAt(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, Handle& out) {
  std::wstring wide = Wide(name);
  UNICODE_STRING us;
  us.Buffer = wide.data();
  // UNICODE_STRING lengths count bytes, not characters, and include no terminator; wide must
  // outlive the call, which it does as a local.
  us.Length = us.MaximumLength = USHORT(wide.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  // With dir as the root directory, name is resolved relative to that handle; OBJ_CASE_INSENSITIVE
  // matches names as Windows usually does.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // FILE_OPEN_REPARSE_POINT opens a link or junction as itself. SYNCHRONIZE with
  // FILE_SYNCHRONOUS_IO_NONALERT makes reads on the handle synchronous, and
  // FILE_OPEN_FOR_BACKUP_INTENT is what lets a folder be opened.
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                   nullptr, 0);
  // out changes only on success; a failed call leaves it as it was.
  if (NT_SUCCESS(status)) out = Handle(h);
  return status;
}

PathKind KindOfAttributes(DWORD attr) {
  // Order matters: a junction is both a reparse point and a folder and comes out as Link. Anything
  // that is not a reparse point, folder or device is File.
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
  if (attr & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
  return PathKind::File;
}

// What an open handle is, and what the path says it is where the system
// followed a link on open.
PathKind KindOfHandle(HANDLE h, const std::string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The tag info describes the opened object itself; if it cannot be read, the result is Other.
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return PathKind::Other;
  const PathKind kind = KindOfAttributes(tag.FileAttributes);
  if (kind == PathKind::Link) return kind;
  const DWORD attr = GetFileAttributesW(Wide(path).c_str());
  // When the object is no reparse point but the path's own entry is one, the system followed a
  // link on open, so the result is Link.
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) return PathKind::Link;
  return kind;
}

// What is at name in dir, opened as itself.
PathKind KindAt(HANDLE dir, const std::string& name, const std::string& path) {
  Handle h;
  // Opened with full sharing and attribute access only, so looking does not clash with other
  // openers.
  if (NT_SUCCESS(OpenAt(dir, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_OPEN, 0, h)))
    return KindOfHandle(h.get(), path);
  // Something that cannot be opened as itself (a link some systems will
  // not open so) is still something.
  const DWORD attr = GetFileAttributesW(Wide(path).c_str());
  // Invalid attributes mean nothing is at path, which gives Missing.
  return attr == INVALID_FILE_ATTRIBUTES ? PathKind::Missing : KindOfAttributes(attr);
}

// Held[0] is the starting folder opened by path, followed by one handle per folder walked; Dir()
// is the innermost.
struct TParent {
  std::vector<Handle> Held;
  std::string Name;
  std::string Path;
  HANDLE Dir() const { return Held.back().get(); }
};

// Each folder is opened relative to the previous handle, as itself. FILE_DIRECTORY_FILE makes a
// file in the way fail, and with create, FILE_OPEN_IF makes a missing folder in the same call.
Expected<TParent> OpenParent(const std::string& base, const std::string& path, bool create) {
  const TBelow b = SplitBelow(base, path, SamePrefix);
  TParent parent;
  parent.Name = b.Name;
  parent.Path = path;
  if (b.Name.empty() || b.Name == "." || b.Name == "..")
    return Error::Fail("cannot reach " + path + ": it names no file");
  const std::string first = b.Below ? b.Base : b.Parent;
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The starting folder is opened
  // by path, following links, and is held without delete sharing.
  Handle root(CreateFileW(Wide(first).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return Error::System("cannot open the folder " + first);
  parent.Held.push_back(std::move(root));
  std::string walked = first;
  for (const std::string& part : b.Folders) {
    walked += "\\" + part;
    if (part == "." || part == "..") return Error::Fail("cannot reach " + path + ": " + walked + " climbs");
    Handle next;
    const NTSTATUS status = OpenAt(parent.Dir(), part, FILE_READ_ATTRIBUTES, kShareNoDelete,
                                   create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, next);
    if (!NT_SUCCESS(status)) {
      // After a failed open, KindAt tells a link or file in the way, which fails as such, from a
      // folder that is missing or will not open, which reports the mapped NT status.
      const PathKind kind = KindAt(parent.Dir(), part, walked);
      if (kind != PathKind::Missing && kind != PathKind::Folder)
        return Error::Fail("cannot reach " + path + ": " + walked + " is " + PathKindName(kind));
      return Error::System(std::string(create ? "cannot create the folder " : "cannot open the folder ") + walked,
                           std::int32_t(ErrorOf(status)));
    }
    // A successful open may still have followed a link; KindOfHandle rejects that, so only real
    // folders are held.
    if (const PathKind kind = KindOfHandle(next.get(), walked); kind != PathKind::Folder)
      return Error::Fail("cannot reach " + path + ": " + walked + " is " + PathKindName(kind));
    parent.Held.push_back(std::move(next));
  }
  return parent;
}

// Clears the read-only mark on an open handle, so that it can be deleted.
void ClearReadOnly(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return;
  basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  // A FileAttributes value of zero would mean "leave unchanged", so FILE_ATTRIBUTE_NORMAL stands
  // in when clearing the mark leaves no other bit.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times in FILE_BASIC_INFO leave those timestamps unchanged.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
      basic.ChangeTime.QuadPart = 0;
  SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

Error DeleteHandle(HANDLE h, const std::string& path) {
  // The file is marked for deletion and goes when its last handle closes. A read-only file refuses
  // the first try, so the mark is cleared and the delete tried once more; clearing it needs
  // FILE_WRITE_ATTRIBUTES, which the callers request.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return Error::Ok();
  ClearReadOnly(h);
  if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return Error::Ok();
  return Error::System("cannot delete " + path);
}

// The rename request of NtSetInformationFile (class FileRenameInformation).
struct TRenameRequest {
  // The field order and types follow the system's rename request, with FileName[1] marking where
  // the variable-length name starts.
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
constexpr int kFileRenameInformation = 10;

NTSTATUS Rename(HANDLE h, HANDLE root, const std::wstring& name) {
  // The buffer holds the struct plus the name's bytes. No terminator is needed because
  // FileNameLength gives the length in bytes, and the FileName[1] slot leaves spare room.
  std::vector<BYTE> buffer(sizeof(TRenameRequest) + name.size() * sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<TRenameRequest*>(buffer.data());
  // FALSE makes an existing target fail instead of being replaced.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = root;
  info->FileNameLength = ULONG(name.size() * sizeof(wchar_t));
  memcpy(info->FileName, name.c_str(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, info, ULONG(buffer.size()), FILE_INFORMATION_CLASS(kFileRenameInformation));
}

// Renames an open file into the folder to (held open) under name: named
// relative to that folder's handle; where the system takes no handle for
// the new name, by its whole path, which resolves through the same held
// folders.
Error RenameHandle(HANDLE h, const TParent& to, const std::string& from) {
  NTSTATUS status = Rename(h, to.Dir(), Wide(to.Name));
  if (status == NTSTATUS(0xC000000DL) /* STATUS_INVALID_PARAMETER */) {
    std::string whole = to.Path;
    if (whole.rfind("\\", 0) == 0) whole = "UNC" + whole.substr(1);
    status = Rename(h, nullptr, L"\\??\\" + Wide(whole));
  }
  if (NT_SUCCESS(status)) return Error::Ok();
  const DWORD code = ErrorOf(status);
  // Either code means the name is taken; KindAt then describes what is there for the message.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
    return Error::Fail("cannot rename " + from + " to " + to.Path + ": " +
                       PathKindName(KindAt(to.Dir(), to.Name, to.Path)) + " of that name is there");
  return Error::System("cannot rename " + from + " to " + to.Path, std::int32_t(code));
}

// Opens the file at parent's name as itself for access (DELETE added) and
// checks its kind and content; Done with the handle open, else the outcome
// that ends the operation.
TCheckedResult CheckContent(const TParent& parent, const TExpectedContent& expected, Handle& file) {
  // With read sharing only, no other handle can write to, rename or delete the file while this one
  // is open. DELETE access lets the same handle delete or rename the file later, and
  // FILE_NON_DIRECTORY_FILE fails on a folder.
  const NTSTATUS status =
      OpenAt(parent.Dir(), parent.Name, DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
             FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
  if (!NT_SUCCESS(status)) {
    const PathKind kind = KindAt(parent.Dir(), parent.Name, parent.Path);
    if (kind == PathKind::Missing) return {CheckedOutcome::Missing, {}};
    if (kind != PathKind::File) return {CheckedOutcome::Refused, parent.Path + " is " + PathKindName(kind)};
    return {CheckedOutcome::Held,
            Error::System("cannot open " + parent.Path, std::int32_t(ErrorOf(status))).Message()};
  }
  // A handle that reached its file through a followed link is refused here.
  if (const PathKind kind = KindOfHandle(file.get(), parent.Path); kind != PathKind::File)
    return {CheckedOutcome::Refused, parent.Path + " is " + PathKindName(kind)};
  // With no expected content known, the kind check is all that is needed.
  if (!expected.Known()) return {CheckedOutcome::Done, {}};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size))
    return {CheckedOutcome::Held, Error::System("cannot look at " + parent.Path).Message()};
  // Comparing sizes first avoids hashing a file whose size already differs; a negative Size skips
  // the size tests.
  if (expected.Size >= 0 && size.QuadPart != expected.Size)
    return {CheckedOutcome::Changed, "its content is not the one that was installed"};
  Sha256 digest;
  std::int64_t read = 0;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &n, nullptr))
      return {CheckedOutcome::Held, Error::System("cannot read " + parent.Path).Message()};
    if (n == 0) break;
    digest.Update(buffer.data(), n);
    read += n;
  }
  // The byte count read is checked again, which catches a file that changed length while it was
  // read; an empty SHA256 skips the hash comparison.
  if ((expected.Size >= 0 && read != expected.Size) ||
      (!expected.SHA256.empty() && digest.FinishHex() != expected.SHA256))
    return {CheckedOutcome::Changed, "its content is not the one that was installed"};
  return {CheckedOutcome::Done, {}};
}

}  // namespace

// Same plan as on POSIX: by path outside base, otherwise base by path and the rest through the
// held walk. FILE_OPEN_IF creates the last folder or opens an existing one, and KindOfHandle
// refuses a link found there.
Error CreateFoldersBelow(const std::string& base, const std::string& folder) {
  const TBelow b = SplitBelow(base, folder, SamePrefix);
  if (!b.Below) return vexl::CreateFolders(folder);
  if (Error e = vexl::CreateFolders(b.Base); e.failed()) return e;
  Expected<TParent> parent = OpenParent(base, folder, true);
  if (!parent) return parent.error();
  Handle made;
  const NTSTATUS status =
      OpenAt(parent->Dir(), parent->Name, FILE_READ_ATTRIBUTES, kShareNoDelete, FILE_OPEN_IF, FILE_DIRECTORY_FILE, made);
  if (!NT_SUCCESS(status)) {
    const PathKind kind = KindAt(parent->Dir(), parent->Name, folder);
    if (kind != PathKind::Missing && kind != PathKind::Folder)
      return Error::Fail("cannot create the folder " + folder + ": it is " + PathKindName(kind));
    return Error::System("cannot create the folder " + folder, std::int32_t(ErrorOf(status)));
  }
  if (const PathKind kind = KindOfHandle(made.get(), folder); kind != PathKind::Folder)
    return Error::Fail("cannot create the folder " + folder + ": it is " + PathKindName(kind));
  return Error::Ok();
}

Error CreateNewFileBelow(const std::string& base, const std::string& path, FileStream& file) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) return parent.error().Context("cannot create " + path);
  Handle h;
  // FILE_CREATE fails when anything is at the name, and share mode 0 keeps every other opener out
  // while the stream holds the handle. The stream adopts the handle as an integer.
  const NTSTATUS status = OpenAt(parent->Dir(), parent->Name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                                 FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(status)) {
    const PathKind kind = KindAt(parent->Dir(), parent->Name, path);
    if (kind != PathKind::Missing)
      return Error::Fail("cannot create " + path + ": " + std::string(PathKindName(kind)) + " of that name is there");
    return Error::System("cannot create " + path, std::int32_t(ErrorOf(status)));
  }
  file.Adopt(reinterpret_cast<std::intptr_t>(h.release()), path);
  return Error::Ok();
}

PathKind KindBelow(const std::string& base, const std::string& path) {
  Expected<TParent> parent = OpenParent(base, path, false);
  // Any failure to reach the folder reads as Missing.
  if (!parent) return PathKind::Missing;
  return KindAt(parent->Dir(), parent->Name, path);
}

Error DeleteFileBelow(const std::string& base, const std::string& path) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) {
    // Any walk failure counts as deleted when nothing is at path, whatever the error was.
    if (!PathPresent(path)) return Error::Ok();
    return parent.error().Context("cannot delete " + path);
  }
  Handle h;
  // Full sharing lets this open succeed beside other handles that allow deletion;
  // FILE_WRITE_ATTRIBUTES is there for ClearReadOnly.
  const NTSTATUS status = OpenAt(parent->Dir(), parent->Name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(status)) {
    const PathKind kind = KindAt(parent->Dir(), parent->Name, path);
    if (kind == PathKind::Missing) return Error::Ok();
    // A file that exists but will not open is reported with the mapped NT status.
    return Error::System("cannot delete " + path, std::int32_t(ErrorOf(status)));
  }
  if (const PathKind kind = KindOfHandle(h.get(), path); kind != PathKind::File)
    return Error::Fail("cannot delete " + path + ": it is " + PathKindName(kind));
  // The delete goes through the handle whose kind was just checked, so the entry removed is the
  // one that was checked.
  return DeleteHandle(h.get(), path);
}

Error RenameFileBelow(const std::string& base, const std::string& from, const std::string& to) {
  Expected<TParent> source = OpenParent(base, from, false);
  if (!source) return source.error().Context("cannot rename " + from);
  Expected<TParent> target = OpenParent(base, to, false);
  if (!target) return target.error().Context("cannot rename " + from + " to " + to);
  Handle h;
  // DELETE access is what the rename needs; leaving out delete sharing keeps anyone else from
  // renaming or deleting the file meanwhile.
  const NTSTATUS status = OpenAt(source->Dir(), source->Name, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(status)) {
    const PathKind kind = KindAt(source->Dir(), source->Name, from);
    // A missing source is a system error with ERROR_FILE_NOT_FOUND, as ENOENT is on POSIX.
    if (kind == PathKind::Missing) return Error::System("cannot rename " + from + " to " + to, ERROR_FILE_NOT_FOUND);
    return Error::System("cannot rename " + from + " to " + to, std::int32_t(ErrorOf(status)));
  }
  if (const PathKind kind = KindOfHandle(h.get(), from); kind != PathKind::File)
    return Error::Fail("cannot rename " + from + ": it is " + PathKindName(kind));
  return RenameHandle(h.get(), *target, from);
}

bool RemoveEmptyFolderBelow(const std::string& base, const std::string& folder) {
  Expected<TParent> parent = OpenParent(base, folder, false);
  if (!parent) return false;
  Handle h;
  if (!NT_SUCCESS(OpenAt(parent->Dir(), parent->Name, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_DIRECTORY_FILE, h)))
    return false;
  if (KindOfHandle(h.get(), folder) != PathKind::Folder) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  // Setting the disposition fails for a folder that is not empty. Closing the handle carries out
  // the delete, and the result is true only if the folder is gone afterwards; another handle that
  // shares delete can keep it in place until that handle closes.
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition)) return false;
  h = Handle();
  return GetFileAttributesW(Wide(folder).c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Keeps the held folders and the checked file's handle alive together until Delete or RenameTo.
struct TBelowFile::Impl {
  TParent Parent;
  Handle File;
};

TBelowFile::TBelowFile() = default;
TBelowFile::~TBelowFile() = default;

TCheckedResult TBelowFile::Open(const std::string& base, const std::string& path, const TExpectedContent& expected) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) return NotReached(path, parent.error());
  // FImpl is set only once the folder is reached, and it keeps the held parent whatever
  // CheckContent returns.
  FImpl = std::make_unique<Impl>();
  FImpl->Parent = std::move(*parent);
  return CheckContent(FImpl->Parent, expected, FImpl->File);
}

Error TBelowFile::Delete() {
  // Deletes through the handle CheckContent opened, so the file removed is the one that was
  // checked.
  return DeleteHandle(FImpl->File.get(), FImpl->Parent.Path);
}

Error TBelowFile::RenameTo(const std::string& base, const std::string& to) {
  Expected<TParent> target = OpenParent(base, to, false);
  if (!target) return target.error().Context("cannot rename " + FImpl->Parent.Path + " to " + to);
  // Renames the held handle into the target's held folder, and fails when anything is at to.
  return RenameHandle(FImpl->File.get(), *target, FImpl->Parent.Path);
}

}  // namespace vexl::engine
