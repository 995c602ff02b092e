// The status page for makers: one HTML page with its CSS and one inline
// SVG chart, no script. It shows the catalogues served with their products
// and versions, installs and updates by product, version and day, the
// bytes served each day, the sessions now and, on a replica, how far it is
// behind its primary. It never shows an account name, a password, a
// client's address or a file's content; every text that comes from a file
// is HTML-escaped.
//
// Rows carry their numbers as data attributes too, for whoever reads the
// page by machine:
//   <tr class="run" data-day="DAY" data-catalogue="PATH" data-product="ELEMENT"
//       data-version="VERSION" data-installs="N" data-updates="N">
//   <tr class="served" data-day="DAY" data-bytes="N">
//   <span id="sessions-now" data-sessions="N">
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalogues.h"
#include "server/mirrorstatus.h"
#include "server/tally.h"

namespace vexl {

struct StatusPageData {
  std::time_t Now = 0;
  bool ReadOnly = false;
  std::int64_t PlainSessions = 0, TlsSessions = 0;
  std::uint32_t MaxSessions = 0;
  bool Healthy = true;
  std::string Health;  // the /healthz line
  std::vector<Catalogue> Catalogues;
  bool CataloguesTruncated = false;
  std::optional<TallyView> Counts;
  std::string NoCounts;  // why there are none (no state folder, log level 0)
  std::optional<MirrorPassRecord> Mirror;
  std::string NoMirror;  // why a replica shows no pass
};

// Text for HTML: & < > " ' escaped, bytes that are not UTF-8 and control
// characters (but tab and line feed) replaced by U+FFFD.
std::string HtmlEscape(std::string_view text);
// "0 B", "1.5 KiB", "12.0 MiB", "3.25 GiB".
std::string HumanBytes(std::uint64_t bytes);

std::string RenderStatusPage(const StatusPageData& data);

}  // namespace vexl
