// The pieces of the server's HTTP address as units: the request parser,
// the metrics text, the mirror's pass record, the catalogues as the page
// reads them, the install count over event logs written in the server's
// own format, and the status page's escaping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server/catalogues.h"
#include "server/http.h"
#include "server/metrics.h"
#include "server/mirrorstatus.h"
#include "server/statuspage.h"
#include "server/tally.h"
#include "testutil.h"

namespace vexl {
namespace {

using test::TempDir;
using test::WriteFile;

// --- the request parser ------------------------------------------------------

TEST(HttpHead, GoodRequestsAndEveryRefusal) {
  // One row per head: Refusal is 0 for a served request and otherwise the HTTP status expected.
  // Path and KeepAlive are checked only for served rows, and WhyHas only for refused rows.
  struct Case {
    const char* Name;
    std::string Head;
    int Refusal;          // 0: served
    std::string Path;     // when served
    bool KeepAlive;       // when served
    std::string WhyHas;   // when refused
  };
  // The 101 header lines, X-0 through X-100, are one more than the 100 that the refusal reason
  // names, so this head must be answered with 431.
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  // Each refused row pins only a fragment of the reason. For the long target, "/" plus 3000
  // letters makes the "3001 bytes" the reason must quote.
  const std::vector<Case> cases = {
      {"HTTP/1.1 keeps the connection", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 0, "/metrics", true, ""},
      {"a query is not the path", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 0, "/metrics", false, ""},
      {"Connection: close", "HEAD / HTTP/1.1\r\nConnection: Close\r\n\r\n", 0, "/", false, ""},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, "/", true, ""},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: a\n\n", 0, "/healthz", true, ""},
      {"an empty line before the request", "\r\nGET / HTTP/1.1\r\n\r\n", 0, "/", true, ""},
      {"Content-Length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "/", true, ""},
      {"nothing", "", 400, "", false, "no request line"},
      {"POST", "POST /metrics HTTP/1.1\r\n\r\n", 405, "", false, "GET and HEAD only"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505, "", false, "HTTP/2.0"},
      {"HTTP/0.9", "GET /\r\n\r\n", 400, "", false, "METHOD TARGET HTTP/1.x"},
      {"a fourth word", "GET / HTTP/1.1 x\r\n\r\n", 400, "", false, "METHOD TARGET HTTP/1.x"},
      {"no version", "GET / HTTX/1.1\r\n\r\n", 400, "", false, "no HTTP version"},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", 400, "", false, "no token"},
      {"an absolute URL", "GET http://h/ HTTP/1.1\r\n\r\n", 400, "", false, "beginning with \"/\""},
      {"a long target", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", 414, "", false, "3001 bytes"},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", 400, "", false, "printable"},
      {"a header without a colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 400, "", false, "NAME: VALUE"},
      {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "", false, "folded"},
      {"a control character", "GET / HTTP/1.1\r\nA: b\x01" "c\r\n\r\n", 400, "", false, "control character"},
      {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400, "", false, "no body"},
      {"a length that is no number", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "", false, "no number"},
      {"two lengths", "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 00\r\n\r\n", 400, "", false,
       "two different"},
      {"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "", false, "Transfer-Encoding"},
      {"too many header lines", manyHeaders + "\r\n", 431, "", false, "more than 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The parser takes the whole head up to and including its blank line, whether lines end in CR
    // LF or bare LF.
    const HttpParsed p = ParseHttpHead(c.Head);
    EXPECT_EQ(p.Refusal, c.Refusal) << p.Why;
    if (c.Refusal == 0) {
      EXPECT_EQ(p.Request.Path, c.Path);
      EXPECT_EQ(p.Request.KeepAlive, c.KeepAlive);
    } else {
      // Only a substring of the reason is required, so the wording around it may change without
      // breaking the table.
      EXPECT_NE(p.Why.find(c.WhyHas), std::string::npos) << p.Why;
      // This holds for every refusal, including the rows whose input carries DEL or \x01, so the
      // reason never passes those bytes through.
      for (const char ch : p.Why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "the reason is printable: " << p.Why;
    }
  }
  // The query is kept apart from the path, without its "?", and '&' and a key with no value
  // survive as they are.
  EXPECT_EQ(ParseHttpHead("GET /metrics?a=b&c HTTP/1.1\r\n\r\n").Request.Query, "a=b&c");
}

// The second argument marks a HEAD answer and the third asks for keep-alive: the GET here keeps
// the connection, and the HEAD closes it.
TEST(HttpHead, ResponsesCarryTheirLengthAlsoForHead) {
  // The fields are status, content type, body and extra headers; "twelve bytes" is 12 bytes long.
  const HttpResponse r{200, "text/plain", "twelve bytes", {{"X-A", "b"}}};
  const std::string get = FormatHttpResponse(r, false, true);
  const std::string head = FormatHttpResponse(r, true, false);
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(get.find("\r\nContent-Length: 12\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nX-A: b\r\n"), std::string::npos);
  // The last 16 characters are the 4 of the blank line plus the 12-byte body, so the body follows
  // the head directly.
  EXPECT_EQ(get.substr(get.size() - 16), "\r\n\r\ntwelve bytes");
  EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
  // HEAD still announces Content-Length 12, the length a GET would carry, but nothing follows the
  // blank line.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body after HEAD";
  // A 405 answer names the methods the parser accepts, the same GET and HEAD that a POST is
  // refused for.
  EXPECT_NE(FormatHttpResponse({405, "text/plain", "", {}}, false, false).find("\r\nAllow: GET, HEAD\r\n"),
            std::string::npos);
}

// --- the metrics text --------------------------------------------------------

TEST(MetricsText, EscapesAndSpellsValuesAsTheFormatSays) {
  // Label values escape backslash, double quote and newline.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  // Help text escapes backslash and newline but leaves the double quote as it is.
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
  // Whole numbers print without a decimal point, large ones in exponent form, and NaN and the
  // infinities as NaN, +Inf and -Inf.
  const std::vector<std::pair<double, std::string>> values = {
      {0, "0"}, {42, "42"}, {1.5, "1.5"}, {-3, "-3"}, {1e20, "1e+20"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}};
  for (const auto& [v, text] : values) EXPECT_EQ(FormatSampleValue(v), text);

  MetricsText out;
  // Family takes name, type, help and samples; each sample is a label list and a value, and the
  // labels are written in the given order with no spaces.
  out.Family("x_total", "counter", "Help with \\ and\nline.", {{{{"a", "q\"uote"}, {"b", "2"}}, 3}});
  // A family prints its HELP line, then its TYPE line, then one line per sample.
  EXPECT_EQ(out.Text(),
            "# HELP x_total Help with \\\\ and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\",b=\"2\"} 3\n");
}

TEST(MetricsText, TheServersCountersUnderTheirNames) {
  ServerMetrics m;
  // Two plain sessions and one TLS session begin and one plain session ends, so each address shows
  // 1 open session.
  m.SessionBegins(SessionDoor::Plain);
  m.SessionBegins(SessionDoor::Plain);
  m.SessionBegins(SessionDoor::Tls);
  m.SessionEnds(SessionDoor::Plain);
  m.CountRefusal(SessionDoor::Tls);
  m.CountLogin(LoginResult::Succeeded);
  m.CountLogin(LoginResult::Failed);
  m.CountLogin(LoginResult::Failed);
  // The state tsSuccessed is spelled "succeeded" in the result label.
  m.CountTransfer(TransferDirection::Download, tsSuccessed);
  m.CountTransfer(TransferDirection::Download, tsSuccessed);
  m.CountTransfer(TransferDirection::Upload, tsHistory);
  m.CountTransfer(TransferDirection::Upload, tsConnect);  // unusual: shown once it happened
  m.SentBytes = 300;
  m.EventLogWriteErrors = 2;
  MetricsText out;
  // The third argument appears as vexl_max_sessions.
  WriteServerMetrics(out, m, 77);
  const std::string& t = out.Text();
  // Zero-valued series such as plain refusals, refused_outside_tls and cancelled downloads are
  // still expected, so these results are written even before anything happens.
  for (const char* line : {
           "vexl_open_sessions{address=\"plain\"} 1\n", "vexl_open_sessions{address=\"tls\"} 1\n",
           "vexl_max_sessions 77\n", "vexl_sessions_refused_total{address=\"plain\"} 0\n",
           "vexl_sessions_refused_total{address=\"tls\"} 1\n", "vexl_logins_total{result=\"succeeded\"} 1\n",
           "vexl_logins_total{result=\"failed\"} 2\n", "vexl_logins_total{result=\"refused_outside_tls\"} 0\n",
           "vexl_transfers_total{direction=\"download\",result=\"succeeded\"} 2\n",
           "vexl_transfers_total{direction=\"download\",result=\"cancelled\"} 0\n",
           "vexl_transfers_total{direction=\"upload\",result=\"history\"} 1\n",
           "vexl_transfers_total{direction=\"upload\",result=\"connect\"} 1\n", "vexl_sent_bytes_total 300\n",
           "vexl_received_bytes_total 0\n", "vexl_tls_handshake_failures_total 0\n",
           "vexl_event_log_write_errors_total 2\n", "# TYPE vexl_transfers_total counter\n",
           "# TYPE vexl_open_sessions gauge\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\nin\n" << t;
  // A result that never occurred for a direction, unlike cancelled, is left out rather than shown
  // as 0.
  EXPECT_EQ(t.find("direction=\"download\",result=\"connect\""), std::string::npos) << "never happened";
  EXPECT_EQ(t.find("direction=\"download\",result=\"history\""), std::string::npos) << "no such download";
  // A counter's name ends in _total; every family has one HELP and one TYPE.
  EXPECT_EQ(test::CountOf(t, "# HELP "), test::CountOf(t, "# TYPE "));
  // Every TYPE line of kind counter belongs to a name ending in _total.
  EXPECT_EQ(test::CountOf(t, " counter\n"), test::CountOf(t, "_total counter\n"));
}

TEST(MetricsText, TheProcessByPrometheusNames) {
  MetricsText out;
  // Reads the figures of the running test process itself.
  WriteProcessMetrics(out);
  for (const char* name : {"process_resident_memory_bytes ", "process_open_fds ", "process_max_fds ",
                           "process_cpu_seconds_total ", "process_start_time_seconds ", "process_virtual_memory_bytes "})
    EXPECT_NE(out.Text().find(std::string("\n") + name), std::string::npos) << name;
  // The offset 31 below is the length of this search string, newline and trailing space included,
  // so the substring starts at the number.
  const std::size_t at = out.Text().find("\nprocess_resident_memory_bytes ");
  ASSERT_NE(at, std::string::npos);
  // The stod call reads the leading number and stops at the line's end.
  EXPECT_GT(std::stod(out.Text().substr(at + 31)), 1024.0 * 1024) << "this test program holds more than 1 MiB";
}

// --- the mirror's pass record --------------------------------------------------

TEST(MirrorPassRecord, ThePrimarysCatalogueTimeMovesOnlyWithAPassThatHeldNothing) {
  // Two copied files plus one staged file make FilesCopied 3.
  MirrorReport ok;
  ok.Copied = {"a", "b"};
  ok.Staged = {"Setup/Setup.xml"};
  ok.BytesReceived = 1234;
  // This copy differs only by one held file.
  MirrorReport held = ok;
  held.Held = {"c"};
  // The message's newline must come back as a space in the record's Error.
  const Expected<MirrorReport> failed = Error::Fail("rsync failed:\nconnection refused");

  // With no previous record, a clean pass from 1000 to 1500 sets CurrentSinceMs to its start and
  // LastSuccessMs to its end.
  MirrorPassRecord r = NextMirrorPassRecord(std::nullopt, 1000, 1500, ok);
  EXPECT_TRUE(r.Succeeded);
  EXPECT_EQ(r.FilesCopied, 3u);
  EXPECT_EQ(r.BytesReceived, 1234u);
  EXPECT_EQ(r.CurrentSinceMs, 1000);
  EXPECT_EQ(r.LastSuccessMs, 1500);
  // A pass that held a file still counts as a success and moves LastSuccessMs to 2500, but
  // CurrentSinceMs stays at 1000.
  r = NextMirrorPassRecord(r, 2000, 2500, held);
  EXPECT_TRUE(r.Succeeded);
  EXPECT_EQ(r.Held, 1u);
  EXPECT_EQ(r.CurrentSinceMs, 1000) << "a held file keeps the catalogues waiting";
  EXPECT_EQ(r.LastSuccessMs, 2500);
  // A failed pass keeps both times from before and raises Passes to 3 and FailedPasses to 1.
  r = NextMirrorPassRecord(r, 3000, 3100, failed);
  EXPECT_FALSE(r.Succeeded);
  EXPECT_EQ(r.Error, "rsync failed: connection refused");
  EXPECT_EQ(r.CurrentSinceMs, 1000);
  EXPECT_EQ(r.LastSuccessMs, 2500);
  EXPECT_EQ(r.Passes, 3u);
  EXPECT_EQ(r.FailedPasses, 1u);
  // The next clean pass with nothing held moves CurrentSinceMs to its own start, 4000.
  r = NextMirrorPassRecord(r, 4000, 4200, ok);
  EXPECT_EQ(r.CurrentSinceMs, 4000);

  // The round trip is checked by comparing formatted texts, which covers every field that Format
  // writes.
  const Expected<MirrorPassRecord> back = ParseMirrorPassRecord(FormatMirrorPassRecord(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(FormatMirrorPassRecord(*back), FormatMirrorPassRecord(r));
  // Each of these is refused: an unknown result, a time that is no number, a line without "=", and
  // a record with no result line.
  for (const char* bad : {"result=maybe\n", "started_ms=x\nresult=ok\n", "passes\nresult=ok\n", "ended_ms=1\n"}) {
    SCOPED_TRACE(bad);
    const Expected<MirrorPassRecord> p = ParseMirrorPassRecord(bad);
    EXPECT_FALSE(p);
  }
  EXPECT_NE(ParseMirrorPassRecord("started_ms=1\nheld=-2\nresult=ok\n").error().Message().find("line 2"),
            std::string::npos);
}

TEST(MirrorPassRecord, WrittenBelowTheRootAndReadBack) {
  TempDir root;
  // Before any pass has been recorded, reading fails.
  EXPECT_FALSE(ReadMirrorPassRecord(root.Path())) << "no pass yet";
  // The mirror folder under the root is created before the first record is written.
  std::filesystem::create_directories(MirrorFolder(root.Path()));
  MirrorReport report;
  report.Copied = {"x"};
  ASSERT_TRUE(RecordMirrorPass(root.Path(), 10, 20, report).ok());
  // The failed pass runs from 30 to 40.
  ASSERT_TRUE(RecordMirrorPass(root.Path(), 30, 40, Expected<MirrorReport>(Error::Fail("down"))).ok());
  const Expected<MirrorPassRecord> r = ReadMirrorPassRecord(root.Path());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Succeeded);
  // A CurrentSinceMs of 10 can only have come from the first pass's stored record, so recording
  // builds on the previous record on disk.
  EXPECT_EQ(r->CurrentSinceMs, 10) << "carried over from the pass before";
  EXPECT_EQ(r->Passes, 2u);
  struct stat st {};
  ASSERT_EQ(stat(MirrorPassFile(root.Path()).c_str(), &st), 0);
  // The record file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- catalogues ----------------------------------------------------------------

std::string CatalogueText(const std::string& version, const std::vector<std::string>& toolFiles,
                          const std::string& extra = {}) {
  // Tool file entries are joined with ';', as the catalogue's Files element lists them.
  std::string files;
  for (const std::string& f : toolFiles) files += (files.empty() ? "" : ";") + f;
  // Tool's package path uses backslashes and Plug's uses forward slashes. The Plug entry has a
  // "|Plugins" suffix, and Other has no Files element; extra goes inside Softwares.
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Setup>\n <Packages>\n"
         "  <Tool><Path>Setup\\Tool\\Tool\\</Path><Files>" + files + "</Files></Tool>\n"
         "  <Plug><Path>Setup/Tool/Plug/</Path><Files>Plugins\\*.dll|Plugins</Files></Plug>\n"
         " </Packages>\n <Softwares>\n"
         "  <Tool><Description><Text lang=\"1031\">Das Werkzeug</Text><Text lang=\"0\">The Tool</Text></Description>"
         "<Version>" + version + "</Version><Architecture>x64</Architecture>"
         "<Files><Package>Tool;Plug</Package><Needs>Extra\\ReadMe.txt</Needs><Exists>Extra\\*.cfg</Exists></Files></Tool>\n"
         "  <Other><Version>3.1</Version></Other>\n" + extra + " </Softwares>\n</Setup>\n";
}

TEST(Catalogues, ReadAsTheInstallerReadsThem) {
  // "2222\\B.dat|bin" checks that the part after '|' is dropped and that names are lowered.
  const Expected<Catalogue> c = ReadCatalogue(CatalogueText("1.0", {"1111\\a.dat", "2222\\B.dat|bin"}), "Setup\\Setup.xml");
  ASSERT_TRUE(c) << c.error().Message();
  // There is no Signature element, so the catalogue is not signed.
  EXPECT_FALSE(c->Signed);
  ASSERT_EQ(c->Products.size(), 2u);
  const CatalogueProduct& tool = c->Products[0];
  EXPECT_EQ(tool.Element, "Tool");
  // In this example the name comes from the Text with lang="0", not the lang="1031" one.
  EXPECT_EQ(tool.Name, "The Tool");
  EXPECT_EQ(tool.Version, "1.0");
  EXPECT_EQ(tool.Architecture, "x64");
  // Files holds the Needs entry and each package entry joined to its package path, in lower case
  // with backslashes, in ascending order.
  EXPECT_EQ(tool.Files, (std::vector<std::string>{"extra\\readme.txt", "setup\\tool\\tool\\1111\\a.dat",
                                                  "setup\\tool\\tool\\2222\\b.dat"}));
  // Masks holds the Exists wildcard and the Plug wildcard joined to Plug's path, its forward
  // slashes turned into backslashes.
  EXPECT_EQ(tool.Masks, (std::vector<std::string>{"extra\\*.cfg", "setup\\tool\\plug\\plugins\\*.dll"}));
  // Names matches exact files and masks; a mask's "*" stays within its folder, so
  // plugins\\sub\\x.dll below is not named.
  for (const char* named : {"setup\\tool\\tool\\2222\\b.dat", "setup\\tool\\plug\\plugins\\x.dll", "extra\\a.cfg"})
    EXPECT_TRUE(tool.Names(named)) << named;
  for (const char* other : {"setup\\tool\\tool\\2222\\c.dat", "setup\\tool\\plug\\plugins\\sub\\x.dll", "extra\\a.txt",
                            "setup\\setup.xml"})
    EXPECT_FALSE(tool.Names(other)) << other;
  // A product with no Files element has an empty list.
  EXPECT_EQ(c->Products[1].Element, "Other");
  EXPECT_TRUE(c->Products[1].Files.empty());

  // Any Signature element sets Signed; its content, "x" here, is not checked by this read.
  const Expected<Catalogue> s =
      ReadCatalogue("<Setup><Softwares/><Signature Algorithm=\"ECDSA-P256-SHA256\">x</Signature></Setup>", "s.xml");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Signed);
  // UTF-16 with its mark, as the installer takes it.
  const std::string text = "<Setup><Softwares><P><Version>2</Version></P></Softwares></Setup>";
  // The UTF-16 text starts with the mark bytes FF FE, and each ASCII character is followed by a
  // zero byte, low byte first.
  std::string utf16 = "\xFF\xFE";
  for (const char ch : text) utf16 += std::string{ch, '\0'};
  const Expected<Catalogue> wide = ReadCatalogue(utf16, "w.xml");
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->Products.at(0).Version, "2");
  // A document with no Softwares element, broken XML and empty text are each refused.
  for (const char* no : {"<Setup><Caption/></Setup>", "not xml <", ""}) EXPECT_FALSE(ReadCatalogue(no, "n.xml")) << no;
}

TEST(Catalogues, TheShelfFindsThemBelowTheRootAndNoticesAChange) {
  TempDir root;
  std::filesystem::create_directories(root.Path("Setup/deep/er"));
  std::filesystem::create_directories(root.Path(".vexl-meta"));
  // These are found: Setup.xml and a nested OTHER.XML with an upper-case extension. These are not:
  // a config.xml whose element is Softwares_, and a file under .vexl-meta.
  WriteFile(root.Path("Setup/Setup.xml"), CatalogueText("1.0", {"1\\a"}));
  WriteFile(root.Path("Setup/deep/er/OTHER.XML"), CatalogueText("2.0", {"2\\a"}));
  WriteFile(root.Path("Setup/config.xml"), "<Config><Softwares_/></Config>");
  WriteFile(root.Path(".vexl-meta/hidden.xml"), CatalogueText("9", {}));
  FileStore store;
  ASSERT_TRUE(store.Open(root.Path()).ok());
  CatalogueShelf shelf(store);
  // The argument is how old the last walk may be: 0 forces a new walk. Catalogues come back with
  // backslash paths relative to the root.
  std::vector<Catalogue> found = shelf.Current(std::chrono::seconds(0));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Path, "Setup\\Setup.xml");
  EXPECT_EQ(found[1].Path, "Setup\\deep\\er\\OTHER.XML");
  EXPECT_FALSE(shelf.Truncated());
  // A publish replaces the catalogue: the next call reads it, with no walk;
  // a new catalogue is found by the next walk; one removed is gone.
  WriteFile(root.Path("Setup/Setup.new"), CatalogueText("1.1", {"1\\b"}));
  // The rename replaces the file under its old name, as a publish does.
  std::filesystem::rename(root.Path("Setup/Setup.new"), root.Path("Setup/Setup.xml"));
  WriteFile(root.Path("Setup/Third.xml"), CatalogueText("3.0", {"3\\a"}));
  std::filesystem::remove(root.Path("Setup/deep/er/OTHER.XML"));
  // Within an hour of the last walk there is no new walk. Known catalogues are read again, so 1.1
  // shows, the removed one is gone and Third is not yet found.
  found = shelf.Current(std::chrono::seconds(3600));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(0).Products.at(0).Version, "1.1");
  // A fresh walk finds Third.xml, listed after Setup.xml.
  found = shelf.Current(std::chrono::seconds(0));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(1).Path, "Setup\\Third.xml");
}

// --- the install count -----------------------------------------------------------

constexpr char kDay[] = "2025-03-10";
// Both days are local calendar days as At reads them.
constexpr char kDayBefore[] = "2025-03-09";

// Builds a local time from "YYYY-MM-DD" and "HH:MM:SS". For example, At("2025-03-10", "23:00:00")
// sets tm_year 125, tm_mon 2, tm_mday 10 and tm_hour 23.
std::time_t At(const std::string& day, const std::string& hms) {
  struct tm lt {};
  lt.tm_year = std::stoi(day.substr(0, 4)) - 1900;
  lt.tm_mon = std::stoi(day.substr(5, 2)) - 1;
  lt.tm_mday = std::stoi(day.substr(8, 2));
  lt.tm_hour = std::stoi(hms.substr(0, 2));
  lt.tm_min = std::stoi(hms.substr(3, 2));
  lt.tm_sec = std::stoi(hms.substr(6, 2));
  // A value of -1 lets mktime settle daylight saving itself, so the hour given is the local
  // wall-clock hour.
  lt.tm_isdst = -1;
  return mktime(&lt);
}

// One line of the event log as the server writes it (state.h).
std::string Download(const std::string& time, const std::string& from, const std::string& path,
                     const std::string& state = "tsSuccessed", std::uint64_t bytes = 100,
                     const std::string& who = "<INSTALL>") {
  // Fields are separated by '|': time, client address, user, then "download PATH: STATE, N bytes";
  // the default user is "<INSTALL>".
  return time + "|" + from + "|" + who + "|download " + path + ": " + state + ", " + std::to_string(bytes) +
         " bytes|\n";
}

class Tally : public ::testing::Test {
 protected:
  // Day logs live at events/<day>.log below the state folder.
  void SetUp() override { std::filesystem::create_directories(state.Path("events")); }
  void Append(const std::string& day, const std::string& lines) {
    // Binary append writes the bytes exactly, so a test can split one log line across two appends.
    std::ofstream out(state.Path("events/" + day + ".log"), std::ios::app | std::ios::binary);
    out << lines;
  }
  // Returns a one-catalogue list at Setup\\Setup.xml that serves Tool at the given version with
  // the given tool files.
  std::vector<Catalogue> Serving(const std::string& version, const std::vector<std::string>& files) {
    std::vector<std::string> entries;
    for (const std::string& f : files) entries.push_back(f);
    Expected<Catalogue> c = ReadCatalogue(CatalogueText(version, entries), "Setup\\Setup.xml");
    EXPECT_TRUE(c);
    return {*c};
  }
  // (day, version) -> "installs/updates"
  std::map<std::string, std::string> Runs(const InstallTally& t, std::time_t now) const {
    std::map<std::string, std::string> out;
    // Flattens the view into text keys such as "2025-03-10 Tool 1.0" with values such as "1/0",
    // installs then updates.
    for (const auto& [key, n] : t.View(now).Runs)
      out[key.first + " " + key.second.Product + " " + key.second.Version] =
          std::to_string(n.Installs) + "/" + std::to_string(n.Updates);
    return out;
  }
  TempDir state;
  // The two versions share 1111\\a.dat and differ only in the folder of b.dat.
  const std::vector<std::string> v10 = {"1111\\a.dat", "2222\\b.dat"};
  const std::vector<std::string> v11 = {"1111\\a.dat", "4444\\b.dat"};
  // The log spells paths in mixed case while the catalogue's Files are lower case, so matching a
  // download to a file cannot depend on case.
  const std::string a = "Setup\\Tool\\Tool\\1111\\a.dat", b10 = "Setup\\Tool\\Tool\\2222\\b.dat",
                    b11 = "Setup\\Tool\\Tool\\4444\\b.dat", cat = "Setup\\Setup.xml";
};

TEST_F(Tally, RunsCountAsInstallsAndUpdatesByTheirOwnDownloads) {
  struct Case {
    const char* Name;
    // Bytes is the day's whole logged byte count. It includes cancelled, failed, unmatched and
    // other clients' downloads, e.g. 100 + 50 + 0 = 150 for the failed row.
    std::string Lines;  // of kDay
    std::map<std::string, std::string> Runs;
    std::uint64_t Bytes;
  };
  // one and other differ only by port and count as one client; elsewhere is another address.
  const std::string one = "10.0.0.1:5000", other = "10.0.0.1:5001", elsewhere = "10.0.0.2:6000";
  // "Two runs": five successful lines of 100 bytes plus one cancelled line give 500 bytes, with
  // one install and one update. "More than an hour": 10:00:00 to 11:00:01 is 3601 seconds.
  const std::vector<Case> cases = {
      {"an install: the catalogue, then every file, on several sessions",
       Download("10:00:00", one, cat) + Download("10:00:01", other, a) + Download("10:00:01", one, b10),
       {{"2025-03-10 Tool 1.0", "1/0"}}, 300},
      {"an update: the current file declined",
       Download("10:00:00", one, cat) + Download("10:00:01", other, a, "tsCancel", 0) + Download("10:00:02", one, b10),
       {{"2025-03-10 Tool 1.0", "0/1"}}, 200},
      {"the catalogue alone is no run", Download("10:00:00", one, cat), {}, 100},
      {"an update that found nothing new is no run",
       Download("10:00:00", one, cat) + Download("10:00:01", one, a, "tsCancel", 0) +
           Download("10:00:01", one, b10, "tsCancel", 0),
       {}, 100},
      {"another client's files are not this run's",
       Download("10:00:00", one, cat) + Download("10:00:01", elsewhere, a) + Download("10:00:01", elsewhere, b10),
       {}, 300},
      {"another user on the same address is another client",
       Download("10:00:00", one, cat) + Download("10:00:01", one, a, "tsSuccessed", 100, "maker"), {}, 200},
      {"failed downloads are no files of a run",
       Download("10:00:00", one, cat) + Download("10:00:01", one, a, "tsFailed", 50) +
           Download("10:00:02", one, b10, "tsTimeout", 0),
       {}, 150},
      {"a file that no product names is no file of a run",
       Download("10:00:00", one, cat) + Download("10:00:01", one, "Setup\\Tool\\Tool\\9999\\x.dat"), {}, 200},
      {"two runs of one client",
       Download("10:00:00", one, cat) + Download("10:00:01", one, a) + Download("10:00:01", one, b10) +
           Download("11:00:00", one, cat) + Download("11:00:01", one, a) + Download("11:00:01", one, b10, "tsCancel", 0),
       {{"2025-03-10 Tool 1.0", "1/1"}}, 500},
      {"files more than an hour after the last are no run's",
       Download("10:00:00", one, cat) + Download("11:00:01", one, a), {}, 200},
      {"a wildcard entry's file", Download("10:00:00", one, cat) + Download("10:00:01", one, "Setup\\Tool\\Plug\\Plugins\\z.dll"),
       {{"2025-03-10 Tool 1.0", "1/0"}}, 200},
      {"lines that are no download, or broken",
       Download("10:00:00", one, cat) + "10:00:01|" + one + "||logged in as ANONYMOUS|\n" + "garbage\n" +
           "10:00:01|" + one + "|x|download " + a + ": tsSuccessed, many bytes|\n" + Download("10:00:02", one, a),
       {{"2025-03-10 Tool 1.0", "1/0"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row starts with no logs and no counts file, so nothing from the row before carries
    // over.
    std::filesystem::remove_all(state.Path("events"));
    std::filesystem::remove(state.Path("status-counts.txt"));
    std::filesystem::create_directories(state.Path("events"));
    Append(kDay, c.Lines);
    InstallTally t(state.Path());
    const std::time_t now = At(kDay, "23:00:00");  // every run has ended
    // Step reads the new log lines against the catalogues now served.
    ASSERT_TRUE(t.Step(Serving("1.0", v10), now).ok());
    EXPECT_EQ(Runs(t, now), c.Runs);
    EXPECT_EQ(t.View(now).BytesByDay[kDay], c.Bytes);
  }
}

TEST_F(Tally, EachRunCountsForTheVersionItFetched) {
  const std::string one = "10.0.0.1:5000", two = "10.0.0.2:5000", three = "10.0.0.3:5000";
  InstallTally t(state.Path());
  // 1.0 served; one client installs it, another begins and fetches only
  // the file both versions share.
  Append(kDay, Download("09:00:00", one, cat) + Download("09:00:01", one, a) + Download("09:00:01", one, b10) +
                   Download("09:30:00", three, cat) + Download("09:30:01", three, a));
  // At 09:30:05 client one has fetched every 1.0 file. Client three has only the catalogue and the
  // shared file, so its run is still open.
  ASSERT_TRUE(t.Step(Serving("1.0", v10), At(kDay, "09:30:05")).ok());
  // 1.1 is published: an update fetches its new file, declining the
  // shared one; the run that began under 1.0 ends with 1.0's file.
  Append(kDay, Download("10:00:00", two, cat) + Download("10:00:01", two, a, "tsCancel", 0) +
                   Download("10:00:01", two, b11) + Download("10:00:02", three, b10));
  const std::time_t now = At(kDay, "23:00:00");
  // Now 1.1 is served. Client two's run, with a declined shared file and b11, is a 1.1 update,
  // while client three's b10, named only by 1.0, finishes a 1.0 install.
  ASSERT_TRUE(t.Step(Serving("1.1", v11), now).ok());
  EXPECT_EQ(Runs(t, now), (std::map<std::string, std::string>{{"2025-03-10 Tool 1.0", "2/0"},
                                                               {"2025-03-10 Tool 1.1", "0/1"}}));
  // Names maps catalogue, product and version to the product's display name.
  EXPECT_EQ(t.View(now).Names.at({cat, "Tool", "1.1"}), "The Tool");
}

TEST_F(Tally, ARunCountsOnTheDayOfItsCatalogueAndOldDaysGo) {
  const std::string one = "10.0.0.1:5000";
  // This run's catalogue comes at 23:59:50 the day before, and its last file, b10, at 00:00:03 on
  // kDay; it counts on the earlier day.
  Append(kDayBefore, Download("23:59:50", one, cat) + Download("23:59:59", one, a));
  Append(kDay, Download("00:00:03", one, b10) + Download("08:00:00", one, cat) + Download("08:00:01", one, a) +
                   Download("08:00:02", one, b10));
  Append("2025-01-01", Download("08:00:00", one, cat) + Download("08:00:01", one, a));  // beyond the 31 days
  InstallTally t(state.Path());
  const std::time_t now = At(kDay, "23:00:00");
  ASSERT_TRUE(t.Step(Serving("1.0", v10), now).ok());
  EXPECT_EQ(Runs(t, now), (std::map<std::string, std::string>{{"2025-03-09 Tool 1.0", "1/0"},
                                                               {"2025-03-10 Tool 1.0", "1/0"}}));
  const TallyView v = t.View(now);
  // The January log is outside the window, so only two days hold bytes: 200 the day before, and
  // 100 + 300 = 400 on kDay.
  EXPECT_EQ(v.BytesByDay.size(), 2u);
  EXPECT_EQ(v.BytesByDay.at(kDayBefore), 200u);
  EXPECT_EQ(v.BytesByDay.at(kDay), 400u);
}

TEST_F(Tally, ALineNotYetEndedIsReadOnceItEnds) {
  const std::string one = "10.0.0.1:5000";
  const std::string line = Download("10:00:01", one, a);
  // Only the first 20 bytes of the second line are written, with no line end yet.
  Append(kDay, Download("10:00:00", one, cat) + line.substr(0, 20));
  InstallTally t(state.Path());
  const std::time_t now = At(kDay, "10:00:05");
  ASSERT_TRUE(t.Step(Serving("1.0", v10), now).ok());
  // The partial line is neither counted nor read; View reports its 20 bytes as Unread.
  EXPECT_TRUE(Runs(t, now).empty());
  EXPECT_EQ(t.View(now).Unread, 20u);
  // Appending the rest completes the line, and the next Step reads it whole.
  Append(kDay, line.substr(20));
  ASSERT_TRUE(t.Step(Serving("1.0", v10), now).ok());
  // At 10:00:05 the run is still within its hour, yet it already counts as an install.
  EXPECT_EQ(Runs(t, now), (std::map<std::string, std::string>{{"2025-03-10 Tool 1.0", "1/0"}})) << "open, as it stands";
  EXPECT_EQ(t.View(now).BytesByDay.at(kDay), 200u);
  EXPECT_EQ(t.View(now).Unread, 0u);
}

TEST_F(Tally, ARestartGoesOnWhereTheCountStoppedWithItsOpenRuns) {
  const std::string one = "10.0.0.1:5000", two = "10.0.0.2:5000";
  Append(kDay, Download("10:00:00", one, cat) + Download("10:00:01", one, a) + Download("10:00:02", one, b10) +
                   Download("10:05:00", two, cat) + Download("10:05:01", two, a, "tsCancel", 0));
  {
    // This instance steps once and is destroyed; the next instance's Load picks up the state it
    // left behind.
    InstallTally t(state.Path());
    ASSERT_TRUE(t.Step(Serving("1.0", v10), At(kDay, "10:06:00")).ok());
  }
  // The second client's run is open across the restart; what it fetches
  // afterwards ends it as an update.
  Append(kDay, Download("10:07:00", two, b10) + Download("11:00:00", one, cat));
  InstallTally t(state.Path());
  // Load comes before Step, so the lines read earlier are not read again.
  ASSERT_TRUE(t.Load().ok());
  const std::time_t now = At(kDay, "23:00:00");
  ASSERT_TRUE(t.Step(Serving("1.0", v10), now).ok());
  EXPECT_EQ(Runs(t, now), (std::map<std::string, std::string>{{"2025-03-10 Tool 1.0", "1/1"}}));
  // There are six successful lines of 100 bytes and one cancelled line of 0 bytes.
  EXPECT_EQ(t.View(now).BytesByDay.at(kDay), 600u) << "no line counted twice";
  // Once more, with nothing new: the same.
  InstallTally again(state.Path());
  ASSERT_TRUE(again.Load().ok());
  ASSERT_TRUE(again.Step(Serving("1.0", v10), now).ok());
  EXPECT_EQ(Runs(again, now), Runs(t, now));
  EXPECT_EQ(again.View(now).BytesByDay.at(kDay), 600u);
}

TEST_F(Tally, ACountsFileThatCannotBeReadIsNamedAndCountingStartsAfresh) {
  WriteFile(state.Path("status-counts.txt"), "# counts\nread|2025-03-10|12\nruns|2025-03-10|x\n");
  InstallTally t(state.Path());
  const Error e = t.Load();
  ASSERT_TRUE(e.failed());
  EXPECT_NE(e.Message().find(state.Path("status-counts.txt") + ": line 3"), std::string::npos) << e.Message();
  Append(kDay, Download("10:00:00", "10.0.0.1:1", cat));
  // After a failed Load, Step still works and counts from the start of the log.
  ASSERT_TRUE(t.Step(Serving("1.0", v10), At(kDay, "10:00:05")).ok());
  EXPECT_EQ(t.View(At(kDay, "10:00:05")).BytesByDay.at(kDay), 100u) << "from the log's start";
}

// --- the status page -------------------------------------------------------------

TEST(StatusPage, EscapesWhatComesFromFiles) {
  // HTML's special characters become entities, and valid UTF-8 passes unchanged. Each bad byte,
  // control byte or surrogate byte becomes one three-byte replacement, e.g. two for C0 AF and
  // three for the surrogate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"Grüße \xE2\x82\xAC", "Grüße \xE2\x82\xAC"},
      {"bad \xC0\xAF utf-8 \xFF", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD"},
      {"ctl\x01\x7F", "ctl\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate \xED\xA0\x80", "a surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HtmlEscape(in), out) << in;

  const std::string hostile = "<img src=x onerror=alert(1)>";
  Catalogue c;
  c.Path = "Setup\\<b>.xml";
  // The version carries a quote and a tag, so the attribute escaping is tested as well as the text
  // escaping.
  c.Products.push_back({"Tool", hostile, "1.0\"><script>", "", false, {"a"}, {}});
  StatusPageData d;
  d.Now = At(kDay, "12:00:00");
  d.Catalogues = {c};
  d.Health = hostile;
  TallyView v;
  // Runs is keyed by day and by catalogue, product and version; the value holds installs 2 and
  // updates 1.
  v.Runs[{kDay, {c.Path, "Tool", "1.0\"><script>"}}] = {2, 1};
  v.Names[{c.Path, "Tool", "1.0\"><script>"}] = hostile;
  // 5 MiB is 5242880 bytes, the figure data-bytes must show.
  v.BytesByDay[kDay] = 5 * 1048576;
  v.LastEvent = std::string(kDay) + " 11:59:00";
  d.Counts = v;
  const std::string page = RenderStatusPage(d);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // Attribute values are escaped with &quot;, &lt; and &gt;, while the backslash in the catalogue
  // path stays as it is.
  EXPECT_NE(page.find("<tr class=\"run\" data-day=\"2025-03-10\" data-catalogue=\"Setup\\&lt;b&gt;.xml\" "
                      "data-product=\"Tool\" data-version=\"1.0&quot;&gt;&lt;script&gt;\" data-installs=\"2\" "
                      "data-updates=\"1\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr class=\"served\" data-day=\"2025-03-10\" data-bytes=\"5242880\">"), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"bytes-chart\""), std::string::npos);
  // Thirty bars are drawn although only one day has bytes.
  EXPECT_EQ(test::CountOf(page, "<rect class=\"bar\""), 30u) << "one bar a day";
  EXPECT_EQ(page.find("<script"), std::string::npos) << "no script at all";
}

}  // namespace
}  // namespace vexl
