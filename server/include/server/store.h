// The file store: the served folder tree. Every open goes through the
// kernel's confined lookup below the root, so no path and no link leads out
// of it, also when the tree changes meanwhile. Paths here are relative
// paths (server/paths.h).
//
// Ages and attributes that a file must keep (what an upload brought) are
// stored in the metadata folder below the root, one small file a served
// file, named by the SHA-256 of its relative path and holding
//   RELATIVE-PATH LF AGE,ATTR,SUBS,SIZE,MTIME-SECONDS,MTIME-NANOSECONDS LF
// They count only while the file still has that size and last-write time,
// so a file changed by other means is described by the file system again.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <functional>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

#include "vexl/error.h"
#include "vexl/pathinfo.h"
#include "vexl/stream.h"

struct stat;

namespace vexl {

// An open file of the store, read by offset.
class StoreFile {
 public:
  StoreFile() = default;
  explicit StoreFile(int fd) : FFd(fd) {}
  ~StoreFile();
  StoreFile(StoreFile&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
  StoreFile& operator=(StoreFile&& other) noexcept;
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  bool IsOpen() const { return FFd >= 0; }
  int Handle() const { return FFd; }
  std::uint64_t Size() const;
  // Reads up to size bytes at offset; the count read (less only at the
  // end), or why the read failed.
  Expected<std::uint64_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

 private:
  int FFd = -1;
};

// An open file of the store as a stream, read by offset: a download's
// payload as it is (the system may send it straight from the file). It is
// not written; a payload job's stream, which is, overrides Write and
// SetSize.
class StoreFileStream : public Stream {
 public:
  explicit StoreFileStream(const StoreFile& file) : FFile(file), FSize(std::int64_t(file.Size())) {}
  std::int64_t Size() const override { return FSize; }
  std::int64_t Position() const override { return FPosition; }
  Error Seek(std::int64_t position) override {
    if (position < 0 || position > FSize)
      return Error::Fail("cannot seek to " + std::to_string(position) + " in a file of " + std::to_string(FSize) +
                         " bytes");
    FPosition = position;
    return Error::Ok();
  }
  Expected<std::size_t> Read(void* data, std::size_t size) override {
    const std::size_t wanted = std::size_t(std::min<std::int64_t>(std::int64_t(size), FSize - FPosition));
    const Expected<std::uint64_t> n = FFile.ReadAt(std::uint64_t(FPosition), static_cast<char*>(data), wanted);
    if (!n) return n.error();
    FPosition += std::int64_t(*n);
    return std::size_t(*n);
  }
  Error Write(const void*, std::size_t) override { return Error::Fail("the file is read-only"); }
  Error SetSize(std::int64_t) override { return Error::Fail("the file is read-only"); }
  std::intptr_t SendableFile() const override { return FFile.Handle(); }

 protected:
  const StoreFile& FFile;
  std::int64_t FSize;
  std::int64_t FPosition = 0;
};

// MD5 of a whole open file, 32 lowercase hexadecimal digits.
Expected<std::string> FileDigest(const StoreFile& file);

// One version of a file's content: when its content changes, so does one
// of these (a rewrite moves the change time, a replacement the inode).
struct FileVersion {
  std::uint64_t Device = 0, Inode = 0, Size = 0;
  std::int64_t ModifiedNs = 0, ChangedNs = 0;
  friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// The version of an open file, with how many nanoseconds ago it changed
// last (negative when its change time lies ahead of the clock).
struct FileVersionAge {
  FileVersion Version;
  std::int64_t ChangedAgoNs = 0;
};
Expected<FileVersionAge> VersionOf(const StoreFile& file);

enum class OpenResult { Opened, Inexistent, Locked, Unallowed };

// What OpenRead gives: the open file and its description, or the kind of
// refusal and why.
struct OpenedFile {
  OpenResult Result = OpenResult::Inexistent;
  Error Why;
  StoreFile File;
  TQXPathInfo Info;
};

// Device and inode: tells when two paths (through links) name the same
// folder.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class FileStore {
 public:
  FileStore() = default;
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Opens the root folder; fails when it is no folder.
  Error Open(const std::string& root);
  const std::string& Root() const { return FRoot; }

  // Describes a file or folder. Path is the entry's name; Age, Attr and
  // Subs are the stored ones when the file has not changed since they were
  // stored, else those of the file system. Fails when it does not exist
  // below the root or is neither a file nor a folder.
  Expected<TQXPathInfo> Describe(const std::string& relative) const;

  // Opens a file for reading. Locked when another process holds an
  // exclusive lock (flock) on it or it cannot be read; the open file then
  // holds a shared lock until it is closed. Folders are Inexistent.
  OpenedFile OpenRead(const std::string& relative) const;

  // Entries of a folder whose names match mask, sorted by name; entries
  // that lead out of the root and the metadata folder are left out. Fails
  // when the folder does not exist below the root.
  Expected<std::vector<TQXPathInfo>> List(const std::string& folder, const std::string& mask) const;

  // Device and inode of an existing file or folder.
  Expected<FileIdentity> Identity(const std::string& relative) const;

  // The BLAKE3 digest of an open file's whole content (what a download
  // announces with ">BLAKE3::"). The digests of files read before are kept in memory
  // while the file stays the same file with the same size, last-write and
  // change times, so a download need not read its file twice; a file
  // changed within the last seconds is never taken from memory.
  // working is called after every MiB read.
  Expected<std::string> WholeDigest(const StoreFile& file, const std::function<void()>& working = {}) const;

  // Keeps Age, Attr and Subs with an existing file: sets its last-write
  // time from Age and stores all three beside it, so Describe gives them
  // back unchanged. Subs 2 asks every receiver that replaces its copy to
  // keep the old one as a history copy (what an upload with the history
  // flag leaves behind).
  Error SetInfo(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::uint16_t subs = 0) const;

  // --- changes -------------------------------------------------------------
  // They never follow a symbolic link (not even one inside the root), so a
  // write cannot land outside the folder it names. History copies
  // ("NAME.^XX", two base-36 digits) and kept attributes go with their file.
  //
  // Creates a folder and its missing parents; an existing folder is fine.
  Error MakeFolder(const std::string& relative) const;
  // Erases a file, or a folder with everything in it.
  Error Erase(const std::string& relative) const;
  // Copies a file to a path that does not exist yet; the copy keeps the
  // last-write time and the kept attributes.
  Error Copy(const std::string& from, const std::string& to) const;
  // Moves a file or folder to a path that does not exist yet.
  Error Move(const std::string& from, const std::string& to) const;
  // Erases the history copies older than the given number of days of the
  // files in folder whose names match mask (below it too when recursive);
  // each erased copy is reported. The number erased, or why it failed.
  Expected<std::size_t> Clean(const std::string& folder, const std::string& mask, std::uint32_t days,
                              bool recursive, const std::function<void(const std::string&)>& erased) const;
  // True when relative names an existing folder.
  bool IsFolder(const std::string& relative) const;
  // A new file beside relative (its name + suffix), open for reading and
  // writing; fails when it exists or the path goes through a link.
  Expected<StoreFile> CreateBeside(const std::string& relative, const std::string& suffix) const;
  // Syncs the file beside relative and renames it over relative.
  Error ReplaceFromBeside(const std::string& relative, const std::string& suffix) const;
  void RemoveBeside(const std::string& relative, const std::string& suffix) const;

  // For code that writes by path (the receive engine): makes the folder of
  // relative (never through a link) and gives the full local path of the
  // file. Fails when the folder, the file or the engine's partial file
  // (".!rc") is a link, or the file is a folder.
  Expected<std::string> PrepareLocalWrite(const std::string& relative) const;

  // An upload replaces its file in one step. It is received under the
  // staging name beside the file (paths.h), and only complete data is
  // renamed over the file, so that a reader opens the old file whole or the
  // new one whole and never finds the file missing.
  //
  // The full local path of the staging file for the receive engine, its
  // folder made as for PrepareLocalWrite; a staging file left by an earlier
  // run goes (its partial file, the staging name + ".!rc", stays for the
  // resume). Fails when the file, the staging file or its partial file is a
  // link, or the file is a folder.
  Expected<std::string> PrepareStagedWrite(const std::string& relative) const;
  // Syncs the complete staging file of relative, keeps Age, Attr and Subs
  // with it and renames it over relative in one step. When history is not
  // empty, the replaced file stays under that name (another name of the
  // same file, made before the rename) with its own description. The
  // stored descriptions of both versions stand before the rename, so that
  // a reader describes whichever it opened correctly. True when a history
  // copy was made; on failure relative is as it was.
  Expected<bool> ReplaceFromStaging(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::uint16_t subs,
                           const std::string& history) const;

  // --- devices: additional roots ---------------------------------------------
  // A top-level name served from another local folder, confined like the
  // root. Refused when the name is taken or no valid name.
  Error AddDevice(const std::string& name, const std::string& local) const;
  Error RemoveDevice(const std::string& name) const;
  struct Device {
    std::string Name, Local;
  };
  std::vector<Device> Devices() const;

 private:
  int OpenBeneath(const std::string& relative, int flags, bool noLinks = false) const;
  Expected<TQXPathInfo> DescribeStat(const std::string& relative, const struct stat& st) const;
  // The folder that holds relative, opened without following links, and
  // the last part's name.
  int OpenParent(const std::string& relative, std::string& name) const;
  void DropInfo(const std::string& relative) const;
  void MoveInfo(const std::string& from, const std::string& to, bool keepOld) const;

  std::string FRoot;
  int FRootFd = -1;
  struct OpenDevice {
    std::string Name, Local;
    int Fd = -1;
  };
  mutable std::mutex FDeviceLock;
  mutable std::vector<OpenDevice> FDevices;
  struct KeptDigest {
    std::uint64_t Device = 0, Inode = 0, Size = 0;
    std::int64_t Written = 0, Changed = 0;  // nanoseconds since 1970
    std::string Digest;
  };
  mutable std::mutex FDigestLock;
  mutable std::vector<KeptDigest> FDigests;  // the most recent last
};

// A replica takes over the descriptions (age, attributes, subs) that a
// primary's store recorded for its files: record is the text of one of the
// primary's records, files the stat records of the local files it may
// describe (the served file and the one about to replace it). The lines that
// fit one of them by size and last-write time are stored for the path the
// record names, bound to the local inode, beside the local lines that still
// fit. Fails when the text is no record or cannot be stored. The path the
// record names, checked by the caller, is RecordPath's.
std::string RecordPath(std::string_view record);
Error AdoptRecord(int rootFd, std::string_view record, const std::vector<struct stat>& files);
// Whether one of a record's descriptions is for a file of this size and
// last-write time (whatever inode the record names: AdoptRecord binds it to
// the local one).
bool RecordDescribes(std::string_view record, const struct stat& st);
// Drops the record of a removed file.
void ForgetRecord(int rootFd, const std::string& relative);

}  // namespace vexl
