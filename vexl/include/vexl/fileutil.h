// The local file operations of the transfer engines. Paths are UTF-8; on
// Windows they are Windows paths, elsewhere POSIX paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexl {

// One entry of a directory search.
struct SearchRec {
  std::string Name;          // as the file system spells it, without folder
  std::uint64_t Size = 0;
  std::uint32_t Age = 0;     // last-write time as DOS date-time
  std::uint32_t Attr = 0;    // raw attribute bits (Windows values)
};

// The path delimiter of local paths.
#ifdef _WIN32
inline constexpr char kPathDelim = '\\';
#else
inline constexpr char kPathDelim = '/';
#endif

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

// When the file exists, sets its attributes to the mapped value.
bool SetPathAttributes(const std::string& path, std::uint32_t attr);
// DOS date-time of the last write of an existing file, else of an existing
// folder, else 0.
std::uint32_t GetPathAge(const std::string& path);
// Sets the last-write time of an existing file or folder.
bool SetPathAge(const std::string& path, std::uint32_t age);
// False when the source does not exist; with replace the target is deleted
// first; renames only when no target exists then, and reports whether the
// target exists afterwards.
bool RenamePath(const std::string& from, const std::string& to, bool replace);
// True when no file of that name exists afterwards.
bool DeletePath(const std::string& path);
// Free bytes available on the drive (Windows: C to Z) or file system that
// holds the path; -1 when the query fails, 0 when there is no such drive.
std::int64_t FreeSpace(const std::string& path);

// Folder part of a local path, up to and including its last delimiter.
std::string ExtractFilePath(const std::string& path);
std::string ExtractFileName(const std::string& path);

}  // namespace vexl
