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
// the result has the local delimiter. Portable.
#pragma once

#include <string>
#include <string_view>

namespace vexl::engine {

// The path with runs of separators made one, "." dropped and each ".."
// taking away the folder before it. A root ("C:\", "\", "\\host\share\")
// is never climbed out of; a relative path keeps the ".." it starts with.
// A final separator stays; letter case stays.
std::string NormalPath(std::string_view path);

// True when the normalised path lies below the normalised folder (its own
// name is not below it), ignoring the letter case of A-Z; false for an
// empty folder.
bool LiesBelow(std::string_view path, std::string_view folder);

}  // namespace vexl::engine
