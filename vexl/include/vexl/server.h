// The reference file server: accounts, the confined file store it serves,
// the per-client session that answers the command channel, and the listener
// that runs one session a client.
//
// Only the remote-path rules (NormalizeRemotePath, SplitRemoteMask) build
// everywhere; the rest is native (POSIX) code.
//
// Listing lines (the data lines of the answers; remote paths use "\"; the
// numbers are decimal). In FOLDER\MASK the last part is a mask when it holds
// "*" or "?" (matched ignoring the letter case of A to Z), else the whole
// text is the folder and the mask is "*"; a path that names one file lists
// that file. An empty FOLDER is the root.
//
//   ">FILE::" FOLDER\MASK   one line a matching file (never a folder) of
//                           FOLDER: the path-information text
//                           NAME|SIZE,AGE,ATTR[,SUBS].
//   ">LIST::" FOLDER[\MASK] one line a matching entry of FOLDER, folders
//                           first, then files, each sorted by name: folders
//                           as NAME\|0,AGE,16, files as for ">FILE".
//   ">DIR::" FOLDER         one line a folder below FOLDER at any depth,
//                           parents before children: SUB\DEEPER\|0,AGE,16
//                           (the path relative to FOLDER).
//   ">SEARCH::" FOLDER\MASK one line a matching file below FOLDER at any
//                           depth: SUB\NAME|SIZE,AGE,ATTR[,SUBS] (the path
//                           relative to FOLDER).
//   ">SUMMED::" FOLDER\MASK one line a matching file of FOLDER: the MD5 of
//                           the whole file as 32 lowercase hexadecimal
//                           digits, one blank, then its path-information text.
//
// A refused path answers ">UNALLOWED::" with the reason, a folder that does
// not exist ">INEXISTENT"; either way without data lines and, as always,
// ending with ">READY". Names that could not travel in a data line or be
// asked for again (control characters, ":", "|", "\", wildcards, a leading
// ">", not UTF-8), links that lead out of the root and the metadata folder
// are never listed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexl/cipher.h"
#include "vexl/pathinfo.h"

namespace vexl {

// ---------------------------------------------------------------------------
// Remote paths

// Turns a remote path into a relative path below the served root, its parts
// joined with "/" ("" is the root itself). "/" counts as "\" and one
// trailing separator is dropped. Refused, with the reason in why: text that
// is not UTF-8, control characters, ":" (drive letters, streams), the
// characters < > " | * ?, a leading separator (absolute or UNC path), an
// empty part ("a\\b"), a part made only of dots and blanks ("." "..", "...",
// ". ."), the server's own metadata folder, and over-long paths or parts.
bool NormalizeRemotePath(std::string_view remote, std::string& relative, std::string& why);

// Splits FOLDER\MASK: the last part is the mask when it holds "*" or "?",
// else the whole text is the folder and the mask is "*". The folder is then
// normalised as above; a mask may not hold ":" or separators.
bool SplitRemoteMask(std::string_view remote, std::string& folder, std::string& mask, std::string& why);

// Name of the folder below the root that holds the stored ages and
// attributes; it is never served, listed or named by a client.
inline constexpr std::string_view kMetaFolderName = ".vexl-meta";

// ---------------------------------------------------------------------------
// Accounts

enum class AccountClass { Admin, User, Anonymous };

// "ADMIN", "USER", "ANONYMOUS"; FromWord ignores letter case.
std::string AccountClassWord(AccountClass c);
bool AccountClassFromWord(std::string_view word, AccountClass& c);

struct Account {
  std::string Name;
  AccountClass Class = AccountClass::User;
  std::uint32_t Iterations = 0;
  std::string Salt;  // raw bytes
  std::string Hash;  // raw bytes, PBKDF2-HMAC-SHA256
};

// The accounts file: one account a line,
//   NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT-HEX:HASH-HEX
// "#" starts a comment line. Passwords are never stored, only their salted
// hash. User names are matched ignoring the letter case of A to Z.
class Accounts {
 public:
  static constexpr std::uint32_t kDefaultIterations = 310000;

  bool Load(const std::string& path, std::string& error);
  bool Parse(std::string_view text, std::string& error);
  // Writes the file with owner-only permissions, replacing it atomically.
  bool Save(const std::string& path, std::string& error) const;
  std::string Text() const;

  // Adds or replaces an account; a fresh random salt each time.
  bool SetPassword(std::string_view name, AccountClass cls, std::string_view password, std::string& error,
                   std::uint32_t iterations = kDefaultIterations);
  // True and the class when the name has an account and the password is
  // its password. Takes the same time for an unknown name.
  bool Verify(std::string_view name, std::string_view password, AccountClass& cls) const;

  const std::vector<Account>& Items() const { return FItems; }

  // Rules for a user name: 1 to 128 bytes of UTF-8, no control character,
  // no ":".
  static bool ValidName(std::string_view name, std::string& why);

 private:
  std::vector<Account> FItems;
};

// ---------------------------------------------------------------------------
// The file store: the served folder tree. Every open goes through the
// kernel's confined lookup below the root, so no path and no link leads out
// of it, also when the tree changes meanwhile.

// An open file of the store, read by offset.
class StoreFile {
 public:
  StoreFile() = default;
  explicit StoreFile(int fd) : FFd(fd) {}
  ~StoreFile();
  StoreFile(StoreFile&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  StoreFile& operator=(StoreFile&& o) noexcept;
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  bool IsOpen() const { return FFd >= 0; }
  int Handle() const { return FFd; }
  std::uint64_t Size() const;
  // Reads up to n bytes at offset; the count read, -1 on error.
  std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t n) const;

 private:
  int FFd = -1;
};

enum class OpenResult { Opened, Inexistent, Locked, Unallowed };

class FileStore {
 public:
  FileStore() = default;
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Opens the root folder; false with the reason when it is no folder.
  bool Open(const std::string& root, std::string& error);
  const std::string& Root() const { return FRoot; }

  // Describes a file or folder by its relative path (from
  // NormalizeRemotePath). Path is the entry's name; Age, Attr and Subs are
  // the stored ones when the file has not changed since they were stored, else
  // those of the file system. False when it does not exist below the root.
  bool Describe(const std::string& relative, TQXPathInfo& info) const;

  // Opens a file for reading. Locked when another process holds an
  // exclusive lock (flock) on it or it cannot be read; the open file then
  // holds a shared lock until it is closed. Folders are Inexistent.
  OpenResult OpenRead(const std::string& relative, StoreFile& file, TQXPathInfo& info,
                         std::string& why) const;

  // Entries of a folder (relative path), names matching mask, sorted by
  // name; entries that lead out of the root and the metadata folder are
  // left out. False when the folder does not exist below the root.
  bool List(const std::string& folder, const std::string& mask, std::vector<TQXPathInfo>& entries) const;

  // Device and inode of an existing file or folder: tells when two paths
  // (through links) name the same folder.
  bool Identity(const std::string& relative, std::uint64_t& device, std::uint64_t& inode) const;

  // Keeps Age, Attr and Subs with an existing file: sets its last-write
  // time from Age and stores all three beside it, so Describe gives them
  // back unchanged. Subs 2 asks every receiver that replaces its copy to
  // keep the old one as a history copy (what an upload with the history
  // flag leaves behind).
  bool SetInfo(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::string& why,
               std::uint16_t subs = 0);

 private:
  int OpenBeneath(const std::string& relative, int flags) const;
  std::string MetaName(const std::string& relative) const;

  std::string FRoot;
  int FRootFd = -1;
};

// MD5 of a whole open file, 32 lowercase hexadecimal digits; empty on a
// read error.
std::string FileDigest(const StoreFile& file);

// ---------------------------------------------------------------------------
// Settings, session and listener

struct ServerSettings {
  std::string Root;
  std::string AccountsFile;  // empty: no accounts
  bool Anonymous = false;
  KeyMaterial Keys = KeyMaterial::Defaults();
  std::string ServerName = "VEXL reference server";
  std::string Version = "1.0";
  std::uint16_t Protocol = 20;
  std::chrono::milliseconds ReadTimeout{1000};   // one read wait inside a transfer
  std::chrono::milliseconds IdleTimeout{600000}; // a session silent this long is closed
  std::chrono::milliseconds FailedLoginDelay{500};
  std::size_t MaxSessions = 64;
};

// Log sink: one line a call (no secret ever reaches it).
using ServerLog = std::function<void(const std::string&)>;

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Loads accounts, opens the root and binds HOST:PORT (port 0 picks a free
  // one). False with the reason.
  bool Start(const ServerSettings& settings, const std::string& host, std::uint16_t port, std::string& error,
             ServerLog log = {});
  // "HOST:PORT" actually bound (IPv6 hosts in brackets).
  std::string LocalAddress() const;
  std::uint16_t LocalPort() const;
  // Serves until Stop; returns then.
  void Run();
  // From any thread or a signal-handling thread: stops accepting, closes
  // every session and makes Run return.
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace vexl
