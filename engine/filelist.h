// The product file list: a product names packages, each package a remote
// folder, a local folder and its files; this unit turns a product element
// into the flat list of file entries that the request and the engine work
// on, and an entry into its local path.
//
// A file entry is a remote path on the file server ("\" between folders,
// wildcards "*" and "?" allowed in its last part), optionally followed by
// "|" and a local folder:
//
//   Soft\App\bin\app.exe|bin      remote Soft\App\bin\app.exe, local bin\app.exe
//   Soft\App\readme.txt           local readme.txt
//   Plugins\*.dll|Plugins         expanded by a remote listing
//   Sys\x.dll|%WINDIR%            local folder outside the install folder
//
// The local file name is always the remote file name; the local folder is
// relative to the install folder unless it names its own root once its
// %NAME% words are expanded.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "vexl/error.h"

namespace vexl::engine {

// Reads an environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The items of a list value: the element's text split at ";" and line
// breaks, runs of separators counting as one; an empty text has no items,
// a leading or trailing separator gives an empty first or last item.
std::vector<std::string> ReadNodeList(const setup::TCatalogueLookup& lookup, pugi::xml_node node,
                                      std::string_view path);

// The file list of a product: for each package of "Files/Package" its
// remote folder and file joined, with the package's local folder and the
// file's local subfolder joined behind "|" when not empty; then the items
// of "Files/Needs" as they are. root is the document element that holds
// "Packages".
std::vector<std::string> LoadPackageFiles(const setup::TCatalogueLookup& lookup, pugi::xml_node root,
                                          pugi::xml_node product);

// The remote part of an entry: the text before its first "|".
std::string EntryRemotePath(const std::string& entry);
// The local path of an entry relative to the install folder (or rooted when
// its local folder is): local folder, "\", remote file name.
std::string EntryLocalPath(const std::string& entry);
// The folder part of a path in entry form: up to and including its last
// "\" or ":".
std::string EntryFolder(const std::string& path);
// True when an entry or path holds "*" or "?".
bool HasWildcard(std::string_view text);

// The local path of a path in entry form: every %NAME% whose variable is
// set, not empty and no list (no ";") replaced by its value, then base in
// front unless the path names its own root.
std::string ExpandPath(const std::string& path, const std::string& base);
std::string ExpandPath(const std::string& path, const std::string& base, const EnvironmentLookup& environment);

// The entries of a file list that exist on disk below base, as paths
// relative to it: a plain entry when its file exists, a wildcard entry as
// one path per matching file (folders left out).
std::vector<std::string> CollectInstalledFiles(const std::vector<std::string>& fileList, const std::string& base);

// A file name that a remote listing returned must be a name and nothing
// else: no "\" or "/", no drive or stream ":", not "." or "..", no wildcard
// and no "|" (which would cut the entry), no "%" (which would expand an
// environment variable: "%SystemRoot%x.dll" is C:\Windowsx.dll), no control
// character, no final dot or blank (which Windows drops, so "..." would name
// the folder), and no device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1-9, LPT1-9 and COM or LPT with a superscript 1, 2 or 3, with or
// without an extension).
Error CheckListingName(const std::string& name);
// True for a device name of Windows, with or without an extension.
bool IsDeviceName(std::string_view name);

}  // namespace vexl::engine
