// Peak memory of an update: the engine replaces SIZE_MIB of installed files
// (in FILES files) with newer copies from vexl-server on loopback, against
// the same files fetched one by one with the vexl command-line client (its
// own peak, measured in the same run). Prints both peaks and the ratio.
//
//   engine_update VEXL-SERVER VEXL [SIZE_MIB [FILES]]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "install.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1048576;

// Reads the process's or its children's high-water resident size from getrusage; on Linux
// ru_maxrss is in KiB and only ever grows, so a later reading includes every earlier peak.
long PeakKiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// A file of size bytes written 1 MiB at a time, its bytes set by seed.
bool WritePattern(const std::string& path, std::size_t size, unsigned seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The file is generated a 1 MiB chunk at a time so that a large size never has to be held in
  // memory.
  std::string chunk(kMiB, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    for (char& c : chunk) c = char((x = x * 1664525u + 1013904223u) >> 24);
    // The last chunk is cut to what is left: a size of 2.5 MiB writes 1, 1 and then 0.5 MiB. The
    // generator matches bench::PatternBytes, so a given seed gives the same bytes.
    std::fwrite(chunk.data(), 1, std::min(chunk.size(), size - done), f);
  }
  return std::fclose(f) == 0;
}

// Compares two files a 1 MiB read at a time. A file that cannot be opened makes the result false.
// A length difference shows up as unequal read counts, and two ends reached together stop the loop
// with the result still true.
bool SameFile(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::string ba(kMiB, '\0'), bb(kMiB, '\0');
  while (same) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa), nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && ba.compare(0, na, bb, 0, nb) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_update VEXL-SERVER VEXL [SIZE_MIB [FILES]]\n");
    return 2;
  }
  const std::string serverBin = argv[1], clientBin = argv[2];
  const std::size_t sizeMiB = argc > 3 ? std::stoul(argv[3]) : 1024, files = argc > 4 ? std::stoul(argv[4]) : 8;
  // Integer division: the defaults give 1024 MiB / 8 = 128 MiB per file, while 1000 MiB over 3
  // files gives 349525333 bytes each.
  const std::size_t fileSize = sizeMiB * kMiB / files;
  const fs::path work = fs::temp_directory_path() / ("vexl-bench-update-" + std::to_string(getpid()));
  const std::string root = (work / "root").string(), install = (work / "App").string() + "/",
                    peer = (work / "peer").string() + "/";
  fs::create_directories(work / "root" / "Soft");
  fs::create_directories(install);
  fs::create_directories(peer);
  // The installed copies are dated a year before the server's copies.
  const std::uint32_t oldAge = vexl::LocalTimeToDosAge({2024, 1, 1, 0, 0, 0});
  const std::uint32_t newAge = vexl::LocalTimeToDosAge({2025, 1, 1, 0, 0, 0});

  std::printf("engine_update: %zu files of %zu MiB installed, newer copies on the server\n", files, fileSize / kMiB);
  vexl::engine::TInstallRequest request;
  request.InstallDir = install;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Server seeds (100 + i) differ from the installed seeds (i), so the byte check at the end can
    // only pass if each file was replaced.
    WritePattern(root + "/Soft/" + name, fileSize, unsigned(100 + i));
    if (const vexl::Error e = vexl::SetPathAge(root + "/Soft/" + name, newAge); e.failed()) {
      std::fprintf(stderr, "engine_update: %s\n", e.Message().c_str());
      return 1;
    }
    WritePattern(install + name, fileSize, unsigned(i));
    if (const vexl::Error e = vexl::SetPathAge(install + name, oldAge); e.failed()) {
      std::fprintf(stderr, "engine_update: %s\n", e.Message().c_str());
      return 1;
    }
    request.FileList.push_back("Soft\\" + name);
  }

  bench::ServerProcess server;
  if (!server.Start({serverBin, "--root", root, "--listen", "127.0.0.1:0", "--anonymous"})) {
    std::fprintf(stderr, "engine_update: vexl-server did not start\n");
    return 1;
  }
  const std::string address = server.Address;

  // The peer first, while this process is small: a child's peak counts what
  // it shared with its parent before it started its program.
  long vexlGet = 0;
  // Runs one client process per file, one after another. wait4 returns each child's own rusage,
  // and vexlGet keeps the largest single peak, not a sum.
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const pid_t p = bench::Spawn({clientBin, "--server", address, "--timeout", "30000", "get", "Soft\\" + name, peer + name,
                           "--overwrite", "always"},
                          -1);
    int status = 0;
    rusage ru{};
    if (p > 0 && wait4(p, &status, 0, &ru) == p) vexlGet = std::max(vexlGet, long(ru.ru_maxrss));
  }

  // A baseline taken after setup. Because the peak only grows, the engine's figure below can never
  // be lower than this.
  const long before = PeakKiB(RUSAGE_SELF);
  vexl::TVEXLClient client;
  client.SetServer(address);
  client.SetUsername("<INSTALL>");
  client.SetTextEncoding("Unicode");
  client.SetReadTimeout(30000);
  vexl::engine::TInstallContext context;
  // One client is shared by reference for the whole setup, and Disconnect is called after the run.
  context.Download = [&](const std::string& remote, vexl::Stream& into, std::uint32_t& age, std::uint32_t& attr) {
    return client.Download(remote, &into, age, attr, 0, false);
  };
  const auto t0 = std::chrono::steady_clock::now();
  const vexl::engine::TInstallResult result = vexl::engine::ExecuteSetup(request, context);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read straight after ExecuteSetup, so it is the process peak up to the end of the update.
  const long engine = PeakKiB(RUSAGE_SELF);
  client.Disconnect();
  // Success needs no failure, one received file per listed file, and every installed file
  // byte-equal to the server's copy.
  bool same = !result.Failed && result.Received == files;
  for (std::size_t i = 0; same && i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    same = SameFile(root + "/Soft/" + name, install + name);
  }

  // The server is stopped and the work folder removed before any result is printed, on both the
  // failing and the passing path.
  server.Stop();
  std::error_code ec;
  fs::remove_all(work, ec);

  if (!same) {
    std::fprintf(stderr, "engine_update: the update failed or placed other bytes: %s\n", result.Failure.c_str());
    return 1;
  }
  std::printf("  engine update of %zu MiB: %.1f s, peak %.1f MiB (%.1f MiB before the run)\n", sizeMiB, seconds,
              engine / 1024.0, before / 1024.0);
  std::printf("  vexl get of the same files: peak %.1f MiB\n", vexlGet / 1024.0);
  std::printf("  ratio (engine / vexl get): %.2f\n", double(engine) / double(vexlGet));
  return 0;
}
