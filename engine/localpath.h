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

}  // namespace vexl::engine
