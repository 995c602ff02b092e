#include "version.h"

#include <algorithm>

#include "vexl/text.h"

namespace vexl::engine {
namespace {

// A part as a signed decimal number of any length: its sign and its digits
// without leading zeros ("" for 0). A part that is not a number (anything
// but an optional sign and digits) reads as 0.
struct PartNumber {
  bool Negative = false;
  std::string_view Digits;
};

PartNumber PartValue(std::string_view part) {
  PartNumber n;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    n.Negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return {};
  n.Digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
  if (n.Digits.empty()) n.Negative = false;  // -0 is 0
  return n;
}

// Negative, 0 or positive as a is below, equal to or above b: the longer
// digit string is the larger magnitude, equal lengths compare as text.
int ComparePart(const PartNumber& a, const PartNumber& b) {
  if (a.Negative != b.Negative) return a.Negative ? -1 : 1;
  int magnitude = a.Digits.size() != b.Digits.size() ? (a.Digits.size() < b.Digits.size() ? -1 : 1)
                                                     : a.Digits.compare(b.Digits);
  magnitude = (magnitude > 0) - (magnitude < 0);
  return a.Negative ? -magnitude : magnitude;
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
    const PartNumber a = i < c.size() ? PartValue(c[i]) : PartNumber{};
    const PartNumber b = i < v.size() ? PartValue(v[i]) : PartNumber{};
    if (const int order = ComparePart(a, b); order != 0) return order;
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
