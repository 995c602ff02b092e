// Time of the request and the uninstall plan over many names, against a
// tool that does the same kind of work on the same names: "sort -f -u"
// (coreutils, with LC_ALL=C: it folds the letter case of A to Z only, as
// the engine does), measured in the same run, each the best of ROUNDS.
//
//   request    BuildInstallRequest of a product whose wildcard entry lists
//              NAMES files (every tenth of them a second time in upper
//              case: the same target), beside plain entries for every
//              hundredth of the same files, in a folder whose previous
//              uninstall record lists NAMES / 2 placed files, all of them
//              on disk (half kept by the new product, half obsolete)
//   plan       OwnedFiles and PlanUninstall of a record that lists NAMES
//              placed files in 10,000 folders
//   older      OwnedFiles of a record written before the list (what its
//              entries name on disk: the same product's entries over the
//              NAMES / 4 files of the folder), then PlanUninstall
//
// Prints each time, the peer's time over the names of the case and the
// ratio of the two.
//
//   request_plan [NAMES [ROUNDS]]      (100000 and 3 when not given)
//   environment: SORT, the peer's program (found on the PATH when not given)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchkit.h"
#include "placed.h"
#include "record.h"
#include "request.h"
#include "uninstall.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Numbered(const char* prefix, std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%07zu", prefix, i);
  return text;
}

// The program's path: the environment's choice, else the first match on
// the PATH; empty when there is none.
std::string Program(const char* variable, const std::string& name) {
  if (const char* given = std::getenv(variable); given && *given) return given;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Runs a program to its end; seconds, or a negative value when it failed.
double Timed(const std::vector<std::string>& argv, const std::string& errPath) {
  const auto t0 = Clock::now();
  const pid_t pid = bench::Spawn(argv, -1, errPath);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Seconds(const std::function<void()>& work) {
  const auto t0 = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One case: the engine's best time and the peer's best time over its names.
struct Case {
  const char* Name;
  std::string NamesFile;
  double Engine = 1e30, Peer = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t names = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string sort = Program("SORT", "sort");
  if (names < 100 || rounds < 1 || sort.empty()) {
    std::fprintf(stderr, "usage: request_plan [NAMES (at least 100) [ROUNDS]]; needs sort on the PATH or SORT\n");
    return 2;
  }
  // The peer folds the letter case of A to Z only, as the engine does.
  setenv("LC_ALL", "C", 1);
  const fs::path work = fs::temp_directory_path() / ("vexl-bench-request-" + std::to_string(getpid()));
  struct RemoveWork {
    fs::path Path;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  } removeWork{work};
  const std::string install = (work / "App").string() + "/";
  fs::create_directories(work / "App" / "data");
  fs::create_directories(work / "App" / "old");
  const vexl::setup::TCatalogueLookup lookup(1033, false);
  const std::uint32_t age = vexl::LocalTimeToDosAge({2025, 1, 1, 0, 0, 0});

  // The listing: every name once, every tenth name again in upper case.
  const std::size_t twice = names / 10, once = names - twice;
  std::vector<std::string> listing;
  std::string listed;
  listing.reserve(names);
  for (std::size_t i = 0; i < once; ++i) {
    const std::string name = Numbered("f", i) + ".dat";
    listing.push_back(name + "|10," + std::to_string(age) + ",32");
    listed += name + "\n";
    if (i % 9 == 8 && i / 9 < twice) {
      const std::string upper = Numbered("F", i / 9) + ".DAT";
      listing.push_back(upper + "|10," + std::to_string(age) + ",32");
      listed += upper + "\n";
    }
  }
  for (std::size_t i = listing.size(); i < names; ++i) {
    const std::string upper = Numbered("F", i) + ".DAT";
    listing.push_back(upper + "|10," + std::to_string(age) + ",32");
    listed += upper + "\n";
  }
  // The product: plain entries for every hundredth file (between them runs
  // of separators and line breaks), then the wildcard entry.
  std::string some;
  for (std::size_t i = 0; i < once; i += 100) some += (some.empty() ? "" : ";\r\n;;") + Numbered("f", i) + ".dat";
  const std::string catalogueXml = "<C><Packages><Big><Path>Soft\\Big\\|data</Path><Files>*.dat</Files></Big>"
                                   "<Some><Path>Soft\\Big\\|data</Path><Files>" + some + "</Files></Some></Packages>"
                                   "<Softwares><P><Version>2</Version><Files><Package>Some;Big</Package></Files></P>"
                                   "</Softwares></C>";
  pugi::xml_document catalogue;
  if (!catalogue.load_string(catalogueXml.c_str())) {
    std::fprintf(stderr, "request_plan: the catalogue does not parse\n");
    return 1;
  }
  const pugi::xml_node root = catalogue.document_element(), product = root.child("Softwares").child("P");

  // The previous record: NAMES / 2 placed files, all on disk.
  vexl::engine::TPlacedList previous;
  previous.Present = true;
  std::size_t onDisk = 0;
  for (std::size_t i = 0; i < names / 2; ++i) {
    const bool kept = i % 2 == 0;
    const std::string relative = kept ? "data\\" + Numbered("f", i) + ".dat" : "old\\" + Numbered("o", i) + ".dat";
    previous.Files.push_back({relative, 0, {}, false});
    std::string local = relative;
    local[local.find('\\')] = '/';
    if (!bench::WriteAll(install + local, "")) {
      std::fprintf(stderr, "request_plan: cannot write %s%s\n", install.c_str(), local.c_str());
      return 1;
    }
    ++onDisk;
  }
  bench::WriteAll(install + vexl::engine::kUninstallRecordName,
                  vexl::engine::UninstallRecordBytes("UTF-8", root, product, &previous));

  // The record of the plan: NAMES placed files in 10,000 folders.
  vexl::engine::TUninstallRecord planned;
  pugi::xml_document plannedDoc;
  plannedDoc.load_string("<XML><Softwares><P><Version>1</Version></P></Softwares></XML>");
  planned.Root = plannedDoc.document_element();
  planned.Product = planned.Root.child("Softwares").child("P");
  planned.Placed.Present = true;
  std::string placedNames;
  for (std::size_t i = 0; i < names; ++i) {
    const std::string path =
        Numbered("d", i % 1000) + "\\" + Numbered("e", (i / 1000) % 10) + "\\" + Numbered("f", i) + ".dat";
    planned.Placed.Files.push_back({path, 10, {}, false});
    placedNames += path + "\n";
  }
  // The older record: the product's entries, no list.
  vexl::engine::TUninstallRecord older;
  older.Root = root;
  older.Product = product;
  std::string olderNames;
  for (std::size_t i = 0; i < once; i += 100)
    if (i < names / 2 && i % 2 == 0) olderNames += "data\\" + Numbered("f", i) + ".dat\n";
  for (std::size_t i = 0; i < names / 2; i += 2) olderNames += "data\\" + Numbered("f", i) + ".dat\n";

  Case cases[] = {{"request", (work / "listed.txt").string()},
                  {"plan", (work / "placed.txt").string()},
                  {"older", (work / "older.txt").string()}};
  bench::WriteAll(cases[0].NamesFile, listed);
  bench::WriteAll(cases[1].NamesFile, placedNames);
  bench::WriteAll(cases[2].NamesFile, olderNames);

  std::printf("request_plan: %zu listed names (%zu of them a second time in upper case), %zu plain entries, "
              "a previous record of %zu placed files on disk; a plan of %zu placed files\n",
              names, twice, (once + 99) / 100, onDisk, names);
  const vexl::engine::RemoteLister list = [&](const std::string&) -> vexl::Expected<std::vector<std::string>> {
    return listing;
  };
  vexl::engine::TUninstallInput input;
  input.InstallDir = install;
  input.ProgramsDir = (work / "Programs").string() + "/";
  input.DesktopDir = (work / "Desktop").string() + "/";
  input.StartFolder = "Maker";
  std::size_t requested = 0, obsolete = 0, actions = 0, olderActions = 0;
  for (int round = 1; round <= rounds; ++round) {
    double times[3] = {};
    times[0] = Seconds([&] {
      const auto request = vexl::engine::BuildInstallRequest(lookup, root, product, install, list, install + "Setup.exe");
      if (!request) {
        std::fprintf(stderr, "request_plan: the request failed: %s\n", request.error().Message().c_str());
        std::exit(1);
      }
      requested = request->FileList.size();
      obsolete = request->ObsoleteList.size();
    });
    times[1] = Seconds([&] {
      input.InstalledFiles = vexl::engine::OwnedFiles(lookup, planned, install);
      input.Placed = planned.Placed;
      actions = vexl::engine::PlanUninstall(lookup, planned.Product, input).Actions.size();
    });
    times[2] = Seconds([&] {
      vexl::engine::TUninstallInput from = input;
      from.InstalledFiles = vexl::engine::OwnedFiles(lookup, older, install);
      from.Placed = {};
      olderActions = vexl::engine::PlanUninstall(lookup, older.Product, from).Actions.size();
    });
    std::printf("  round %d:", round);
    for (int k = 0; k < 3; ++k) {
      const double peer = Timed({sort, "-f", "-u", "-o", (work / "sorted.txt").string(), cases[k].NamesFile},
                                (work / "sort.log").string());
      if (peer < 0) {
        std::fprintf(stderr, "request_plan: %s failed: %s\n", sort.c_str(),
                     bench::ReadAll((work / "sort.log").string()).c_str());
        return 1;
      }
      cases[k].Engine = std::min(cases[k].Engine, times[k]);
      cases[k].Peer = std::min(cases[k].Peer, peer);
      std::printf(" %s %.3f s (sort -f -u %.3f s)%s", cases[k].Name, times[k], peer, k < 2 ? "," : "\n");
    }
  }
  std::printf("  the request asks for %zu files, %zu obsolete; the plan has %zu actions, the older record's %zu\n",
              requested, obsolete, actions, olderActions);
  for (const Case& c : cases)
    std::printf("  best %-8s %.3f s, sort -f -u over its names %.3f s: ratio (%s / sort -f -u) %.1f\n", c.Name,
                c.Engine, c.Peer, c.Name, c.Engine / c.Peer);
  return 0;
}
