// What a client may name below the served root, and the relative paths the
// server works with: parts joined with "/", "" for the root itself. Remote
// paths (on the wire) use "\".
#pragma once

#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl {

// Name of the folder below the root that holds the stored ages and
// attributes; it is never served, listed or named by a client.
inline constexpr std::string_view kMetaFolderName = ".vexl-meta";

// Turns a remote path into a relative path below the served root. "/"
// counts as "\" and one trailing separator is dropped. Refused, with the
// reason as the error's message: text that is not UTF-8, control
// characters, ":" (drive letters, streams), the characters < > " | * ?, a
// leading separator (absolute or UNC path), an empty part ("a\\b"), a part
// made only of dots and blanks ("." "..", "...", ". ."), the server's own
// metadata folder, and over-long paths or parts.
Expected<std::string> NormalizeRemotePath(std::string_view remote);

// FOLDER\MASK split into a relative folder and a name mask.
struct RemoteMask {
  std::string Folder;
  std::string Mask;
};

// Splits FOLDER\MASK: the last part is the mask when it holds "*" or "?",
// else the whole text is the folder and the mask is "*". The folder is then
// normalised as above; a mask may not hold ":" or separators.
Expected<RemoteMask> SplitRemoteMask(std::string_view remote);

// The one way to build and take apart relative paths.
std::string JoinRelative(std::string_view folder, std::string_view name);
std::string LastPart(std::string_view relative);
std::string ParentOf(std::string_view relative);
// A relative path as a remote path ("/" becomes "\").
std::string RemoteFromRelative(std::string_view relative);

// The name an upload of a file named name is received under, in the same
// folder, until it is complete and renamed over the file: the name with
// ".!nc" added, beside the engine's own temporary names (a leading dot
// would mark it hidden, and the resume offer of its partial file would no
// longer match the sender's attributes); a long name is shortened with its
// digest so that the engine's partial file (".!rc" added) still fits.
std::string StagingName(std::string_view name);
// True for names ending in ".!nc" (letter case of A to Z ignored): they are
// the server's own and never the target of an upload.
bool IsStagingName(std::string_view name);

// A name found on disk that can travel in a data line and be asked for
// again: what a client could name, and nothing that reads as a reply word.
bool ServableName(std::string_view name);

// The server's working files: an upload's staging file and the engine's
// temporary files (".!nc", ".!rc", ".!sc", ".!uc", ".!ec", ".!oc"). No
// upload targets them and no listing shows them.
bool IsWorkingName(std::string_view name);

}  // namespace vexl
