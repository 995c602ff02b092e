// How the engine's paths meet the local file system. File entries, the
// obsolete list and the uninstall record name files in Windows form, with
// "\" between folders; a local path is what the file utilities take: a
// Windows path in the Windows program, a POSIX path in the native build.
#pragma once

#include <optional>
#include <string>

#include "vexl/error.h"
#include "vexl/stream.h"

namespace vexl::engine {

// True when a path names its own root and needs no base folder in front:
// Windows: it holds a ":" (a drive); POSIX: it starts with "/".
bool IsRootedPath(const std::string& path);

// A path in Windows form as a local path: "\" becomes the local delimiter.
std::string LocalPath(const std::string& path);

// A folder in its full and long form (Windows: no relative part, no short
// 8.3 names), as given where it cannot be resolved.
std::string NormalFolder(const std::string& folder);

// The value of an environment variable; none when it is not set.
std::optional<std::string> EnvironmentValue(const std::string& name);

// Creates a folder with all missing parents.
Error CreateFolders(const std::string& folder);
// Deletes a file even when it is read-only; true when it is gone.
bool ForceDelete(const std::string& path);

// True when something (a file, folder or link, a dangling link too) is at
// path.
bool PathPresent(const std::string& path);

// Ok when path is a regular file, not a link, and no folder on the way to
// it below base (a prefix of path; empty: none) is a link or junction;
// otherwise an error that says which part is what.
Error CheckPlainFile(const std::string& base, const std::string& path);
// Removes an empty folder that is no link or junction; true when removed.
bool RemoveEmptyFolder(const std::string& folder);

// ---- Below the install folder ------------------------------------------------
//
// Every path that a run writes, renames or deletes below its install folder
// is reached folder by folder from that folder, never through a link or a
// junction: each folder on the way is opened as itself (a link is seen as a
// link, not followed), checked, and held open while the operation runs, so
// that none of them can be renamed or swapped for a link meanwhile (on
// Windows the handles share no delete). The last part is opened as itself
// too, and what is checked of a file (its kind, its size and SHA-256) is
// checked on the handle that then deletes or renames it.
//
//   base\                  the install folder: opened as the system resolves it
//   base\sub\              opened as itself: a link or junction here is refused
//   base\subile.dll      opened as itself: a link here is refused, not followed
//
// A path that does not lie below base (a product file in a rooted folder),
// or an empty base, is reached as the system resolves its folder; only its
// last part is opened as itself. Errors name the part that was refused and
// what it is.

// Creates folder with its missing parents; those below base are made and
// checked one by one.
Error CreateFoldersBelow(const std::string& base, const std::string& folder);
// Opens a new file for writing, for exclusive use; a name that is taken (by
// a file, a folder or a link, a dangling one too) is an error.
Error CreateNewFileBelow(const std::string& base, const std::string& path, FileStream& file);
// Deletes the file at path, read-only or not. Nothing there is success; a
// folder, a link or a junction there is an error and stays as it is.
Error DeleteFileBelow(const std::string& base, const std::string& path);
// Renames the file at from to to; never replaces anything at to, and never
// moves a link or a folder.
Error RenameFileBelow(const std::string& base, const std::string& from, const std::string& to);
// Removes folder when it is empty and no link or junction; true when removed.
bool RemoveEmptyFolderBelow(const std::string& base, const std::string& folder);

// What is at a path, seen as itself.
enum class PathKind { Missing, File, Folder, Link, Other };
PathKind KindBelow(const std::string& base, const std::string& path);
// "a file", "a folder", "a link or junction", ... for messages.
const char* PathKindName(PathKind kind);

// The content a file is expected to have: its size and SHA-256 (64
// lowercase hexadecimal digits), each unknown when negative or empty.
struct TExpectedContent {
  std::int64_t Size = -1;
  std::string SHA256;
  bool Known() const { return Size >= 0 || !SHA256.empty(); }
};

enum class CheckedOutcome {
  Done,
  Missing,  // nothing at path
  Changed,  // its content is not the expected one
  Refused,  // not a regular file, or reached through a link (Why says which)
  Held,     // it could not be opened or acted on (Why says why)
};
struct TCheckedResult {
  CheckedOutcome Outcome;
  std::string Why;
};
// Deletes the file at path when its content is the expected one (only what
// is known of it is compared): the check and the delete on one handle.
TCheckedResult DeleteIfContent(const std::string& base, const std::string& path, const TExpectedContent& expected);
// Renames the file at from to to (never replacing) when its content is the
// expected one: the check and the rename on one handle.
TCheckedResult RenameIfContent(const std::string& base, const std::string& from, const std::string& to,
                               const TExpectedContent& expected);

}  // namespace vexl::engine
