#include "version.h"

#include "vexl/text.h"

namespace vexl::engine {
namespace {

std::int64_t PartValue(const std::string& part) {
  std::int64_t value = 0;
  return ParseInt64(part, value) ? value : 0;
}

}  // namespace

std::vector<std::string> VersionParts(std::string_view version) {
  std::vector<std::string> parts;
  if (version.empty()) return parts;
  std::size_t from = 0;
  for (std::size_t at; (at = version.find('.', from)) != std::string_view::npos; from = at + 1)
    parts.emplace_back(version.substr(from, at - from));
  parts.emplace_back(version.substr(from));
  return parts;
}

int CompareVersions(std::string_view candidate, std::string_view installed) {
  const std::vector<std::string> c = VersionParts(candidate), v = VersionParts(installed);
  for (std::size_t i = 0; i < std::max(c.size(), v.size()); ++i) {
    const std::int64_t a = i < c.size() ? PartValue(c[i]) : 0;
    const std::int64_t b = i < v.size() ? PartValue(v[i]) : 0;
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

std::optional<std::size_t> ChooseUpdate(const std::vector<TUpdateCandidate>& products,
                                        const std::string& installedKey, const std::string& installedVersion) {
  if (installedKey.empty() || VersionParts(installedVersion).empty()) return std::nullopt;
  for (std::size_t i = 0; i < products.size(); ++i) {
    if (!SameText(products[i].Uninstall, installedKey)) continue;
    if (SameText(products[i].Reducel, "True") || CompareVersions(products[i].Version, installedVersion) >= 0) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vexl::engine
