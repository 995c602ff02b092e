// Which files of a publish have to travel: a file goes up unless the
// server's listing with digests (">SUMMED") shows a file of that name with
// the same size and MD5. A copy kept compressed or enciphered on the
// server lists the size and MD5 of what travelled, not of the file: it
// counts as the same by its name alone, which a publish derives from the
// content (catalogueedit.h), and which names only complete data on a server
// that renames an upload into place once it has arrived.
//
//   summed line:  32 hex digits (MD5), one blank, the path information of
//                 the file (its name within the listed folder)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vexl/error.h"

namespace vexl::publish {

struct RemoteCopy {
  std::uint64_t Size = 0;
  std::string MD5;      // lowercase
  bool Staged = false;  // kept compressed or enciphered: Size and MD5 are the payload's
};

// The files of one summed listing by name (letter case of A to Z ignored
// when looking up); a malformed line is an error that quotes it.
Expected<std::map<std::string, RemoteCopy>> ParseSummed(const std::vector<std::string>& lines);

struct LocalFile {
  std::string Remote;  // the remote path it goes to
  std::uint64_t Size = 0;
  std::string MD5;     // lowercase
};

// The files whose remote copy is missing or differs; listings maps each
// remote folder (ending in "\", letter case of A to Z ignored) to its
// parsed summed listing (a folder missing from the map has no files yet).
std::vector<LocalFile> ChangedFiles(const std::vector<LocalFile>& files,
                                    const std::map<std::string, std::map<std::string, RemoteCopy>>& listings);

}  // namespace vexl::publish
