// The status page: HTML, its CSS inline, one SVG bar chart.
#include "server/statuspage.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace vexl {

namespace {

// The page covers this many local days ending with the day of d.Now. It sets the day list, the
// chart's slot width and the 30-day totals.
constexpr int kDays = 30;

std::string Day(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &lt);
  return text;
}

std::string Stamp(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

// A coarse duration, with negative values shown as 0. The unit changes at 2 minutes, 2 hours and 2
// days, and integer division truncates: 7199 gives "119 min", 7200 gives "2 h".
std::string Seconds(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

// The length of the UTF-8 sequence at s (1 to 4), or 0 when it is none.
std::size_t Utf8Sequence(std::string_view s) {
  // Reads s[0] without a size check, so s must not be empty; HtmlEscape calls it only while text
  // is non-empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // The lead byte sets the length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte or a byte from 0xF8 up gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                                    // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;                    // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;                   // a surrogate
  // A four-byte sequence is refused when it is overlong (F0 followed by a byte below 0x90) or
  // above U+10FFFF (a lead byte above F4, or F4 followed by 0x90 or more). Example: F4 90 80 80
  // gives 0.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

// Collects the page in Out. operator<< appends markup as given, while Text escapes it first. Both
// return *this, so a chain can mix the two, as in h.Text(x) << "</td>".
struct Html {
  std::string Out;
  Html& operator<<(std::string_view raw) {
    Out += raw;
    return *this;
  }
  // Text from outside the program.
  Html& Text(std::string_view text) {
    Out += HtmlEscape(text);
    return *this;
  }
};

const char* kStyle = R"css(
:root { --ink: #1d2733; --muted: #5b6b7c; --line: #d9e0e7; --paper: #f5f7fa; --accent: #2f6fb5; --good: #23845a; --bad: #b33a3a; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color: var(--ink); background: var(--paper); }
header { background: #fff; border-bottom: 1px solid var(--line); padding: 18px 32px; }
header h1 { margin: 0; font-size: 22px; font-weight: 600; }
header p { margin: 4px 0 0; color: var(--muted); }
main { padding: 24px 32px 40px; max-width: 1100px; }
section { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 16px 20px; margin-bottom: 20px; }
h2 { font-size: 17px; margin: 0 0 12px; font-weight: 600; }
h3 { font-size: 15px; margin: 16px 0 8px; font-weight: 600; }
.catalogue h3 { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 16px; background: none; border: 0; padding: 0; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 14px 16px; }
.card .label { display: block; color: var(--muted); font-size: 13px; text-transform: uppercase; letter-spacing: .04em; }
.card .value { display: block; font-size: 26px; font-weight: 600; margin: 4px 0 2px; }
.card .detail { color: var(--muted); font-size: 13px; }
.ok { color: var(--good); } .bad { color: var(--bad); }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: 13px; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; font-weight: 600; margin-left: 8px; }
.signed { background: #e3f3ea; color: var(--good); } .unsigned { background: #f3e9e3; color: #8a5a2b; }
.none { color: var(--muted); font-style: italic; }
svg { max-width: 100%; height: auto; } svg .bar { fill: var(--accent); } svg .axis { stroke: var(--line); } svg text { fill: var(--muted); font-size: 11px; }
footer { color: var(--muted); font-size: 13px; padding: 0 32px 32px; max-width: 1100px; }
)css";

void Chart(Html& h, const std::vector<std::string>& days, const std::map<std::string, std::uint64_t>& bytes) {
  constexpr int kWidth = 780, kHeight = 180, kLeft = 70, kRight = 20, kBottom = 24, kTop = 10;
  // most starts at 1, so the division below never divides by zero; when every day is 0, the bars
  // have zero height. The top line is labelled with the largest day's bytes.
  std::uint64_t most = 1;
  for (const std::string& d : days)
    if (const auto it = bytes.find(d); it != bytes.end()) most = std::max(most, it->second);
  // Each of the 30 days gets (780 - 70 - 20) / 30 = 23 px. Each bar is inset 2 px on both sides,
  // so it is 19 px wide.
  const double slot = double(kWidth - kLeft - kRight) / kDays;
  h << "<svg id=\"bytes-chart\" role=\"img\" aria-labelledby=\"bytes-chart-title\" viewBox=\"0 0 " +
           std::to_string(kWidth) + " " + std::to_string(kHeight) + "\" width=\"" + std::to_string(kWidth) +
           "\" height=\"" + std::to_string(kHeight) + "\" xmlns=\"http://www.w3.org/2000/svg\">";
  h << "<title id=\"bytes-chart-title\">Bytes served per day, last 30 days</title>";
  const int base = kHeight - kBottom;
  h << "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(base) + "\" x2=\"" +
           std::to_string(kWidth - kRight) + "\" y2=\"" + std::to_string(base) + "\"/>";
  h << "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" +
           std::to_string(kWidth - kRight) + "\" y2=\"" + std::to_string(kTop) + "\"/>";
  h << "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + 4) + "\" text-anchor=\"end\">" +
           HumanBytes(most) + "</text>";
  h << "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(base) + "\" text-anchor=\"end\">0</text>";
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto it = bytes.find(days[i]);
    const std::uint64_t n = it == bytes.end() ? 0 : it->second;
    // Bars scale against the 146 px between base (156) and kTop (10). Example: with most 2 MiB, a
    // 1 MiB day is 73 px high and starts at y = 83.
    const double height = double(n) / double(most) * (base - kTop);
    char bar[256];
    std::snprintf(bar, sizeof bar,
                  "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>", kLeft + slot * i + 2,
                  base - height, slot - 4, height);
    h << bar << days[i] << ": " << HumanBytes(n) << "</title></rect>";
    // A label goes under every fifth day, counting from the oldest, and under the last day. It
    // shows MM-DD; the days come from Day, so they hold only digits and dashes.
    if (i % 5 == 0 || i + 1 == days.size()) {
      char label[128];
      std::snprintf(label, sizeof label, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">", kLeft + slot * i + slot / 2,
                    kHeight - 6);
      h << label << days[i].substr(5) << "</text>";
    }
  }
  h << "</svg>";
}

}  // namespace

// Walks the text one UTF-8 sequence at a time. A byte that starts no valid sequence becomes U+FFFD
// (EF BF BD), and the walk moves one byte, so it picks up again at the next byte. The five HTML
// specials, both quotes included, become entities, so the output also fits inside attribute
// values. Example: "a\xFFb<" gives "a", U+FFFD, "b&lt;".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = Utf8Sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    const char c = text[0];
    if (n == 1) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // Control bytes other than tab and newline, and DEL, also become U+FFFD.
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) out += "\xEF\xBF\xBD";
          else out += c;
      }
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// Below 1024, the exact count in B. Otherwise the value is divided by 1024 until it is below 1024
// or reaches PiB. It shows 2 decimals below 10, 1 below 100, and none above. Example: 1536 gives
// "1.50 KiB"; 150000 gives 146.48, shown as "146 KiB".
std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = double(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

std::string RenderStatusPage(const StatusPageData& d) {
  Html h;
  std::vector<std::string> days;  // oldest first
  // Days are built oldest first by stepping d.Now back in 86400-second steps and formatting each
  // as a local date.
  for (int i = kDays - 1; i >= 0; --i) days.push_back(Day(d.Now - std::time_t(i) * 86400));
  std::uint64_t served = 0, installs = 0, updates = 0;
  if (d.Counts) {
    for (const std::string& day : days)
      if (const auto it = d.Counts->BytesByDay.find(day); it != d.Counts->BytesByDay.end()) served += it->second;
    // Runs count when their day is not before the oldest day in the window. YYYY-MM-DD strings
    // compare in date order, so a string comparison is enough.
    for (const auto& [key, n] : d.Counts->Runs)
      if (key.first >= days.front()) {
        installs += n.Installs;
        updates += n.Updates;
      }
  }

  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>vexl-server status</title><style>"
    << kStyle << "</style></head><body>\n";
  h << "<header><h1>vexl-server status</h1><p>" << (d.ReadOnly ? "Read-only replica" : "Primary server")
    << " &middot; made " << Stamp(d.Now) << "</p></header>\n<main>\n";

  // The cards.
  h << "<section class=\"cards\">";
  // The number is both written into a data- attribute and shown as text, so a script can read it
  // without parsing the visible label.
  h << "<div class=\"card\"><span class=\"label\">Sessions now</span><span class=\"value\" id=\"sessions-now\" "
       "data-sessions=\""
    << std::to_string(d.PlainSessions + d.TlsSessions) << "\">" << std::to_string(d.PlainSessions + d.TlsSessions)
    << "</span><span class=\"detail\">plain " << std::to_string(d.PlainSessions) << " &middot; TLS "
    << std::to_string(d.TlsSessions) << " &middot; at most " << std::to_string(d.MaxSessions) << "</span></div>";
  h << "<div class=\"card\"><span class=\"label\">Health</span><span class=\"value " << (d.Healthy ? "ok" : "bad")
    << "\" id=\"health\">" << (d.Healthy ? "Serving" : "Unavailable") << "</span><span class=\"detail\">";
  // The health text comes from outside the page, so it goes through Text.
  h.Text(d.Health);
  h << "</span></div>";
  h << "<div class=\"card\"><span class=\"label\">Served, 30 days</span><span class=\"value\" id=\"served-30\" "
       "data-bytes=\""
    << std::to_string(served) << "\">" << HumanBytes(served) << "</span><span class=\"detail\">in downloads</span></div>";
  h << "<div class=\"card\"><span class=\"label\">Installs, 30 days</span><span class=\"value\" id=\"installs-30\">"
    << std::to_string(installs) << "</span><span class=\"detail\">and " << std::to_string(updates)
    << (updates == 1 ? " update" : " updates") << "</span></div>";
  if (d.ReadOnly) {
    h << "<div class=\"card\"><span class=\"label\">Behind the primary</span>";
    // A CurrentSinceMs of 0 means no pass has put the primary's catalogues in place. The lag is
    // d.Now minus CurrentSinceMs in whole seconds. Example: Now 1000 and CurrentSinceMs 940000
    // give a lag of 60, shown as "60 s". The data- attribute is clamped at 0, and Seconds clamps
    // the shown text too.
    if (d.Mirror && d.Mirror->CurrentSinceMs > 0) {
      const std::int64_t lag = std::int64_t(d.Now) - d.Mirror->CurrentSinceMs / 1000;
      h << "<span class=\"value\" id=\"replica-lag\" data-seconds=\"" << std::to_string(std::max<std::int64_t>(0, lag))
        << "\">" << Seconds(lag) << "</span><span class=\"detail\">last pass "
        << (d.Mirror->Succeeded ? "<span class=\"ok\">ok</span>" : "<span class=\"bad\">failed</span>") << ", "
        << Seconds(std::int64_t(d.Now) - d.Mirror->EndedMs / 1000) << " ago</span>";
    } else {
      h << "<span class=\"value bad\" id=\"replica-lag\">unknown</span><span class=\"detail\">";
      // When there is no mirror status at all, d.NoMirror gives the reason.
      h.Text(d.Mirror ? "no pass has put the primary's catalogues in place yet" : d.NoMirror);
      h << "</span>";
    }
    h << "</div>";
  }
  h << "</section>\n";

  // Bytes served per day.
  h << "<section id=\"served\"><h2>Bytes served per day</h2>";
  // Without counts, this section and the runs section both show d.NoCounts instead.
  if (!d.Counts) {
    h << "<p class=\"none\">";
    h.Text(d.NoCounts);
    h << "</p>";
  } else {
    Chart(h, days, d.Counts->BytesByDay);
    h << "<table><thead><tr><th>Day</th><th class=\"n\">Bytes</th></tr></thead><tbody>";
    bool any = false;
    // The table lists the newest day first and leaves out days with no entry or with 0 bytes. If
    // none is left, a single placeholder row is shown instead.
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
      const auto found = d.Counts->BytesByDay.find(*it);
      if (found == d.Counts->BytesByDay.end() || found->second == 0) continue;
      any = true;
      h << "<tr class=\"served\" data-day=\"" << *it << "\" data-bytes=\"" << std::to_string(found->second) << "\"><td>"
        << *it << "</td><td class=\"n\">" << HumanBytes(found->second) << "</td></tr>";
    }
    if (!any) h << "<tr><td colspan=\"2\" class=\"none\">nothing served in the last 30 days</td></tr>";
    h << "</tbody></table>";
  }
  h << "</section>\n";

  // Installs and updates.
  h << "<section id=\"runs\"><h2>Installs and updates, last 30 days</h2>";
  if (!d.Counts) {
    h << "<p class=\"none\">";
    h.Text(d.NoCounts);
    h << "</p>";
  } else {
    // The shown name comes from Names, falling back to the product when there is no entry or the
    // entry is empty.
    const auto name = [&](const TallyVersion& v) {
      const auto it = d.Counts->Names.find(v);
      return it == d.Counts->Names.end() || it->second.empty() ? v.Product : it->second;
    };
    // Sums every run in the window per version. Days from outside the 30 are left out, matching
    // the totals on the cards.
    std::map<TallyVersion, TallyRuns> totals;
    for (const auto& [key, n] : d.Counts->Runs)
      if (key.first >= days.front()) {
        totals[key.second].Installs += n.Installs;
        totals[key.second].Updates += n.Updates;
      }
    h << "<table id=\"runs-by-version\"><thead><tr><th>Product</th><th>Version</th><th>Catalogue</th>"
         "<th class=\"n\">Installs</th><th class=\"n\">Updates</th></tr></thead><tbody>";
    if (totals.empty()) h << "<tr><td colspan=\"5\" class=\"none\">no install or update in the last 30 days</td></tr>";
    for (const auto& [v, n] : totals) {
      h << "<tr class=\"version\" data-catalogue=\"";
      h.Text(v.Catalogue) << "\" data-product=\"";
      h.Text(v.Product) << "\" data-version=\"";
      h.Text(v.Version) << "\" data-installs=\"" << std::to_string(n.Installs) << "\" data-updates=\""
                        << std::to_string(n.Updates) << "\"><td>";
      h.Text(name(v)) << "</td><td>";
      h.Text(v.Version) << "</td><td><code>";
      h.Text(v.Catalogue) << "</code></td><td class=\"n\">" << std::to_string(n.Installs) << "</td><td class=\"n\">"
                          << std::to_string(n.Updates) << "</td></tr>";
    }
    h << "</tbody></table>";
    h << "<h3>By day</h3><table id=\"runs-by-day\"><thead><tr><th>Day</th><th>Product</th><th>Version</th>"
         "<th class=\"n\">Installs</th><th class=\"n\">Updates</th></tr></thead><tbody>";
    bool any = false;
    // Runs are walked from the end and skip entries older than the window. Each remaining entry
    // gets its own row.
    for (auto it = d.Counts->Runs.rbegin(); it != d.Counts->Runs.rend(); ++it) {
      const auto& [key, n] = *it;
      if (key.first < days.front()) continue;
      any = true;
      h << "<tr class=\"run\" data-day=\"" << key.first << "\" data-catalogue=\"";
      h.Text(key.second.Catalogue) << "\" data-product=\"";
      h.Text(key.second.Product) << "\" data-version=\"";
      h.Text(key.second.Version) << "\" data-installs=\"" << std::to_string(n.Installs) << "\" data-updates=\""
                                 << std::to_string(n.Updates) << "\"><td>" << key.first << "</td><td>";
      h.Text(name(key.second)) << "</td><td>";
      h.Text(key.second.Version) << "</td><td class=\"n\">" << std::to_string(n.Installs) << "</td><td class=\"n\">"
                                 << std::to_string(n.Updates) << "</td></tr>";
    }
    if (!any) h << "<tr><td colspan=\"5\" class=\"none\">none</td></tr>";
    h << "</tbody></table>";
  }
  h << "</section>\n";

  // Catalogues.
  h << "<section id=\"catalogues\"><h2>Catalogues served</h2>";
  if (d.Catalogues.empty()) h << "<p class=\"none\">No setup catalogue below the root.</p>";
  for (const Catalogue& c : d.Catalogues) {
    h << "<div class=\"catalogue\" data-path=\"";
    h.Text(c.Path) << "\" data-signed=\"" << (c.Signed ? "yes" : "no") << "\"><h3>";
    h.Text(c.Path) << (c.Signed ? "<span class=\"badge signed\">signed</span>"
                                : "<span class=\"badge unsigned\">not signed</span>")
                   << "</h3>";
    h << "<table><thead><tr><th>Product</th><th>Element</th><th>Version</th><th>Architecture</th>"
         "<th class=\"n\">Files</th><th>Digests</th></tr></thead><tbody>";
    // Files counts both the listed files and the masks. An empty architecture is shown as 32-bit.
    if (c.Products.empty()) h << "<tr><td colspan=\"6\" class=\"none\">no product</td></tr>";
    for (const CatalogueProduct& p : c.Products) {
      h << "<tr class=\"product\" data-product=\"";
      h.Text(p.Element) << "\" data-version=\"";
      h.Text(p.Version) << "\"><td>";
      h.Text(p.Name.empty() ? p.Element : p.Name) << "</td><td><code>";
      h.Text(p.Element) << "</code></td><td>";
      h.Text(p.Version) << "</td><td>";
      h.Text(p.Architecture.empty() ? "32-bit" : p.Architecture)
          << "</td><td class=\"n\">" << std::to_string(p.Files.size() + p.Masks.size()) << "</td><td>"
          << (p.Digests ? "listed" : "&mdash;") << "</td></tr>";
    }
    h << "</tbody></table></div>";
  }
  // Set when the walk of the served tree hit CatalogueShelf::kMaxEntries, so the list above may be
  // incomplete.
  if (d.CataloguesTruncated)
    h << "<p class=\"none\">The walk of the served tree stopped after "
      << std::to_string(CatalogueShelf::kMaxEntries) << " entries; catalogues further on are not shown.</p>";
  h << "</section>\n</main>\n";

  h << "<footer><p>A run is a client's download of a catalogue followed by its downloads of one product's files "
       "(from the event log, --log-level 1 or more). It counts as an update when the installer declined a file "
       "because its own copy was current, else as an install. Days are the server's local days.";
  if (d.Counts) {
    h << " Counted up to ";
    // An empty LastEvent reads as "the start". Unread bytes of the event log, and any Problem
    // text, are added after it.
    h.Text(d.Counts->LastEvent.empty() ? std::string("the start") : d.Counts->LastEvent);
    if (d.Counts->Unread > 0) h << "; " << HumanBytes(d.Counts->Unread) << " of the event log still to read";
    h << ".";
    if (!d.Counts->Problem.empty()) {
      h << " <span class=\"bad\">";
      h.Text(d.Counts->Problem);
      h << "</span>";
    }
  }
  h << "</p></footer>\n</body></html>\n";
  return h.Out;
}

}  // namespace vexl
