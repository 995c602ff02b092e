// What an elevated run may believe of the files it finds in an install
// folder. An ordinary user may be able to write there (a folder such as
// C:\Apps\Widget inherits "Users: Modify" from C:\), so the uninstall record
// and the undo journal it finds may be forged: a run trusts what they name
// outside the install folder (rooted files, registry keys, services, the
// uninstall entry to delete) only when an administrator's run wrote them.
//
//   the key       32 random bytes, kept where only administrators can read
//                 or write (Windows: HKEY_LOCAL_MACHINE\SOFTWARE\Vexl\Setup,
//                 value "SealKey", a key readable by administrators and
//                 SYSTEM alone), made by the first run that needs it
//   a record      sealed by its last line: <!-- vexl-seal HEX -->, HEX the
//                 HMAC-SHA-256 under the key of "vexl record", the install
//                 folder and every byte before that line
//   a journal     each line sealed by a tab and the first 32 digits of the
//                 HMAC of "vexl journal", the folder, the run's id and the
//                 line; the run at work marked beside the key ("Runs": its
//                 id and whether it passed its commit), so that no journal of
//                 an earlier run can be put back and replayed
//
// A record or journal written before seals (by an earlier installer) is
// trusted when the file system says that nobody but administrators and the
// system could have written it (Windows: its owner and its access list);
// a seal that does not match is never trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl::engine {

// The install folder as it is compared and sealed: its full, long form,
// with a trailing delimiter, letters A to Z in upper case.
std::string FolderKey(const std::string& installDir);

// What keeps the key and the runs' marks, and judges a file written before
// seals.
class TTrustStore {
 public:
  virtual ~TTrustStore() = default;
  // The key; made when there is none and create is set. Empty when there is
  // none (or it cannot be read: Why says so).
  virtual Expected<std::string> Key(bool create) = 0;
  // The mark of the run at work in a folder ("ID placing" or "ID committed"),
  // empty when none.
  virtual std::string RunMark(const std::string& folderKey) = 0;
  virtual Error SetRunMark(const std::string& folderKey, const std::string& mark) = 0;
  virtual void ClearRunMark(const std::string& folderKey) = 0;
  // True when nobody but administrators and the system could have written
  // the file at path (checked as the file itself, never through a link).
  virtual bool OnlyAdministratorsCanWrite(const std::string& path) = 0;
};

// Windows: the registry and the files' security; elsewhere: a folder of
// files (the native build and its tests), whose ownership rules stand in
// for administrators.
class TFolderTrustStore final : public TTrustStore {
 public:
  explicit TFolderTrustStore(std::string folder) : FFolder(std::move(folder)) {}
  Expected<std::string> Key(bool create) override;
  std::string RunMark(const std::string& folderKey) override;
  Error SetRunMark(const std::string& folderKey, const std::string& mark) override;
  void ClearRunMark(const std::string& folderKey) override;
  bool OnlyAdministratorsCanWrite(const std::string& path) override;

 private:
  std::string MarkPath(const std::string& folderKey) const;
  std::string FFolder;
};
// Windows only (trust_win.cpp): the machine's store, in the registry.
std::unique_ptr<TTrustStore> MachineTrustStore();

// True when nobody but administrators and the system could have written
// the file at path (Windows: its owner and access list; POSIX: root owns it,
// only its owner may write it, it has one name and is no link).
bool OnlyAdministratorsCanWriteFile(const std::string& path);

// Makes the install folder (its parents as they come) with the access of
// the program folders: administrators and the system may change it, users
// may read and run what is in it; what is made inside inherits that.
Error CreateProtectedFolder(const std::string& folder);
// Gives a file the same access, whatever its folder allows (the record and
// the journal in a folder that others may write).
Error ProtectFile(const std::string& path);

// The part of a Windows file's security that decides whether anybody but
// administrators could have written it: its owner and its access entries,
// each with whether its SID is an administrator's (BUILTIN\Administrators,
// SYSTEM, TrustedInstaller).
struct TAccessEntry {
  bool Allow = true;
  bool Administrator = false;
  std::uint32_t Mask = 0;
  bool InheritOnly = false;  // applies to children only, not to the file
};
struct TFileSecurity {
  bool OwnerIsAdministrator = false;
  bool HasAccessList = true;  // none (a null list) lets everybody do anything
  std::vector<TAccessEntry> Entries;
  std::uint32_t Links = 1;    // names of the file: another name may be somebody else's
  bool Reparse = false;       // a link or junction
};
// The rights that change a file's content or who may change it.
inline constexpr std::uint32_t kWriteRights = 0x2 /* write data */ | 0x4 /* append */ | 0x40000 /* write DAC */ |
                                              0x80000 /* write owner */ | 0x40000000 /* generic write */ |
                                              0x10000000 /* generic all */;
// True when only administrators could have written the file: an
// administrator owns it (an owner may always change the access list), no
// entry allows a write right to anybody else, it has one name and it is no
// link.
bool OnlyAdministratorsMayWrite(const TFileSecurity& security);

// ---- Seals --------------------------------------------------------------------

inline constexpr char kSealLineStart[] = "<!-- vexl-seal ";
// The record's bytes with their seal line.
std::string SealRecord(const std::string& key, const std::string& folderKey, std::string_view bytes);
enum class SealState { Sealed, Forged, Unsealed };
// Whether bytes end with a seal line that matches (an empty key matches
// nothing).
SealState CheckRecordSeal(const std::string& key, const std::string& folderKey, std::string_view bytes);
// The bytes without their seal line.
std::string_view WithoutSeal(std::string_view bytes);

// The seal of one journal line.
std::string JournalSeal(const std::string& key, const std::string& folderKey, const std::string& run,
                        const std::string& line);

// Whether a record found in an install folder may be believed beyond the
// folder, and why not.
struct TTrust {
  bool Trusted = true;
  std::string Why;  // when not trusted: why, for the memo and the log
};
// The trust of the record at path with these bytes. No store: the native
// build's runs, where there is no boundary to keep: trusted.
TTrust RecordTrust(TTrustStore* store, const std::string& installDir, const std::string& path,
                   std::string_view bytes);

}  // namespace vexl::engine
