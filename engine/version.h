// The version rule of an unattended update: which product of the
// catalogue may replace the product installed beside the installer.
//
// A version is a text of parts separated by "."; each part is read as a
// decimal integer of any length (an optional sign, then digits; leading
// zeros do not count), 0 when it is not one. The shorter version is padded
// with 0 parts; the first part that differs decides, and equal versions
// are accepted (an update reinstalls the same version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexl::engine {

// The parts of a version text: none for an empty text.
std::vector<std::string> VersionParts(std::string_view version);

// Negative when candidate is older than installed, 0 when equal, positive
// when newer.
int CompareVersions(std::string_view candidate, std::string_view installed);

// What the decision reads of each catalogue product, in list order.
struct TUpdateCandidate {
  std::string Uninstall;  // "Uninstall"
  std::string Version;    // "Version"
  std::string Reducel;    // "Reducel": "True" (any letter case) allows an older version
};

// The index of the product that updates the installed one: the first whose
// uninstall key equals the installed key (ignoring letter case), if the
// version rule accepts it; none when the installed key is empty, its
// version has no parts, nothing matches or the first match is rejected.
std::optional<std::size_t> ChooseUpdate(const std::vector<TUpdateCandidate>& products,
                                        const std::string& installedKey, const std::string& installedVersion);

}  // namespace vexl::engine
