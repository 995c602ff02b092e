// The local file operations of the transfer engines. Paths are UTF-8; on
// Windows they are Windows paths, elsewhere POSIX paths. What differs per
// platform lives in fileutil_win.cpp and fileutil_posix.cpp.
//
// Queries (exists, age, free space) answer with a value; changes report an
// Error that names the path and carries the system's reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl {

// One entry of a directory search.
struct SearchRec {
  std::string Name;          // as the file system spells it, without folder
  std::uint64_t Size = 0;
  std::uint32_t Age = 0;     // last-write time as DOS date-time
  std::uint32_t Attr = 0;    // raw attribute bits (Windows values)
};

// The delimiter of local paths: "\" on Windows, "/" elsewhere.
extern const char kPathDelim;

bool FileExists(const std::string& path);       // an existing file, not a folder
bool DirectoryExists(const std::string& path);
// The entry a search for this exact path finds (the path's own name, all
// attribute classes); false when there is none.
bool FindFile(const std::string& path, SearchRec& sr);
// Entries of a folder whose names match a mask with "*" and "?" (ignoring
// the letter case of A to Z), without "." and "..", sorted by name.
std::vector<SearchRec> ListFolder(const std::string& folder, const std::string& mask = "*");

// True when mask (with "*" and "?") matches the whole name, ignoring the
// letter case of A to Z.
bool MatchesMask(const std::string& name, const std::string& mask);

// A full local path: on Windows with a drive letter and a backslash,
// elsewhere absolute.
bool IsFullLocalPath(const std::string& path);

// Sets the attributes of an existing file to the mapped value.
Error SetPathAttributes(const std::string& path, std::uint32_t attr);
// DOS date-time of the last write of an existing file, else of an existing
// folder, else 0.
std::uint32_t GetPathAge(const std::string& path);
// Sets the last-write time of an existing file or folder.
Error SetPathAge(const std::string& path, std::uint32_t age);
// The time first, then the attributes (a read-only file could not take the
// time afterwards); both must succeed.
Error SetPathAgeAndAttributes(const std::string& path, std::uint32_t age, std::uint32_t attr);
// Renames a file or folder. With replace an existing target is deleted
// first; without it an existing target makes the call fail. Succeeds only
// when the target exists afterwards.
Error RenamePath(const std::string& from, const std::string& to, bool replace);
// Deletes a file. Succeeds when no file of that name exists afterwards (a
// missing file counts as deleted).
Error DeletePath(const std::string& path);
// Creates a folder with all missing parent folders; an existing folder
// succeeds.
Error CreateFolders(const std::string& folder);
// Free bytes available on the drive (Windows: C to Z) or file system that
// holds the path; -1 when the query fails, 0 when there is no such drive.
std::int64_t FreeSpace(const std::string& path);

// The whole content of a file, and a new file with exactly these bytes
// (an existing one is replaced). The error names the file and the reason.
Expected<std::string> ReadFileBytes(const std::string& path);
Error WriteFileBytes(const std::string& path, std::string_view bytes);

// Folder part of a local path, up to and including its last delimiter.
std::string ExtractFilePath(const std::string& path);
std::string ExtractFileName(const std::string& path);

}  // namespace vexl
