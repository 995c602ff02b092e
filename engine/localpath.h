// How the engine's paths meet the local file system. File entries, the
// obsolete list and the uninstall record name files in Windows form, with
// "\" between folders; a local path is what the file utilities take: a
// Windows path in the Windows program, a POSIX path in the native build.
#pragma once

#include <optional>
#include <string>

#include "vexl/error.h"

namespace vexl::engine {

// True when a path names its own root and needs no base folder in front:
// Windows: it holds a ":" (a drive); POSIX: it starts with "/".
bool IsRootedPath(const std::string& path);

// A path in Windows form as a local path: "\" becomes the local delimiter.
std::string LocalPath(const std::string& path);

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

}  // namespace vexl::engine
