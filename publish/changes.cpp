/*
 * Decides which files of a publish must be uploaded. ParseSummed turns the summed listing of one
 * server folder into a map from upper-cased file name to size, lowercase MD5 and staged flag.
 * ChangedFiles splits each local file's remote path into folder and name, finds that folder's
 * parsed listing, and keeps the file unless the listing shows it unchanged.
 */
#include "changes.h"

#include "vexl/hex.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl::publish {

Expected<std::map<std::string, RemoteCopy>> ParseSummed(const std::vector<std::string>& lines) {
  std::map<std::string, RemoteCopy> out;
  for (const std::string& line : lines) {
    // Needs 32 hex digits, a blank at index 32 and at least one character after it, so a line of
    // only 33 characters is refused.
    if (line.size() < 34 || line[32] != ' ' || !IsHexText(line.substr(0, 32)))
      return Error::Fail("a summed line without an MD5 digest: \"" + line.substr(0, 120) + "\"");
    TQXPathInfo info;
    info.Parse(std::string_view(line).substr(33));
    if (info.Path.empty()) return Error::Fail("a summed line without a file name: \"" + line.substr(0, 120) + "\"");
    out[UpperAscii(info.Path)] = {std::uint64_t(info.Size), LowerAscii(line.substr(0, 32)),
                                  (info.Attr & (kAttrCompressed | kAttrEnciphered)) != 0};
  }
  return out;
}

std::vector<LocalFile> ChangedFiles(const std::vector<LocalFile>& files,
                                    const std::map<std::string, std::map<std::string, RemoteCopy>>& listings) {
  std::vector<LocalFile> changed;
  for (const LocalFile& f : files) {
    // With no "\" the file lies in folder "" and its whole remote path is its name.
    const std::size_t cut = f.Remote.rfind('\\');
    const std::string folder = cut == std::string::npos ? std::string() : f.Remote.substr(0, cut + 1);
    const std::string name = f.Remote.substr(cut == std::string::npos ? 0 : cut + 1);
    auto listing = listings.begin();
    while (listing != listings.end() && !SameText(listing->first, folder)) ++listing;
    bool same = false;
    if (listing != listings.end()) {
      const auto copy = listing->second.find(UpperAscii(name));
      same = copy != listing->second.end() &&
             (copy->second.Staged || (copy->second.Size == f.Size && copy->second.MD5 == LowerAscii(f.MD5)));
    }
    if (!same) changed.push_back(f);
  }
  return changed;
}

}  // namespace vexl::publish
