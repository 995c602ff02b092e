// Whether a path lies below a folder, judged on the path's text after a
// lexical normalisation, as Windows resolves a path before it opens it:
//
//   path                        normalised           below the folder C:\App ?
//   C:\App\..\Windows\x.exe      C:\Windows\x.exe     no
//   C:\App\.\bin\\x.exe          C:\App\bin\x.exe     yes
//   C:\..\App\x.exe              C:\App\x.exe         yes: ".." stops at the root
//   \\host\share\..\x            \\host\share\x       no: so does a share's name
//
// Nothing on disk is asked: a link or junction inside the folder is the
// file checks' business (localpath.h). Both "\" and "/" separate folders;
// the result has the local delimiter. Portable, but for SystemFullPath
// (normalpath_win.cpp, normalpath_posix.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexl::engine {

// The path with runs of separators made one, "." dropped and each ".."
// taking away the folder before it. A root ("C:\", "\", "\\host\share\")
// is never climbed out of; a relative path keeps the ".." it starts with.
// A final separator stays; letter case stays.
std::string NormalPath(std::string_view path);

// The path as the system resolves its text before it opens it. Windows:
// GetFullPathNameW for a path that names its drive or share, which also
// drops what Windows drops (a final segment's blanks and dots: "C:\App\.. "
// names no file below C:\App); any other path as it is. POSIX: the path.
// None when the system cannot resolve it.
std::optional<std::string> SystemFullPath(const std::string& path);

// True when the path, resolved by the system and normalised, lies below the
// folder, resolved and normalised (its own name is not below it), ignoring
// the letter case of A-Z; false for an empty folder or a path the system
// cannot resolve.
bool LiesBelow(const std::string& path, const std::string& folder);

}  // namespace vexl::engine
