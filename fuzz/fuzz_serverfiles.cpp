// The server's own files as they lie on disk (edited by hand, cut short by
// a full disk): the accounts file, the access file, the settings file and
// an event log. The first byte picks the file. Reading gives a value or an
// error that names what is wrong; what was read writes back to a text that
// reads back to the same.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/access.h"
#include "server/accounts.h"
#include "server/state.h"
#include "vexl/text.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path base, state, root, devices;
  Folder() {
    char name[] = "/tmp/vexl-fuzz-files-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    base = name;
    state = base / "state";
    root = base / "root";
    devices = base / "devices";
    fs::create_directories(root);
    fs::create_directories(devices / "disk");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void Reset() {
    std::error_code ec;
    fs::remove_all(state, ec);
    fs::create_directories(state / "events");
  }
};

void Put(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void CheckError(const vexl::Error& e) {
  if (e.ok() || e.Message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  folder.Reset();
  vexl::FileStore store;  // devices are the store's: one a run
  if (!store.Open(folder.root.string()).ok()) std::abort();
  switch (data[0] % 4) {
    case 0: {  // accounts
      vexl::Accounts accounts;
      if (vexl::Error e = accounts.Parse(text); !e.ok()) return CheckError(e), 0;
      vexl::Accounts again;
      if (!again.Parse(accounts.Text()).ok() || again.Text() != accounts.Text()) std::abort();
      if (again.Items().size() != accounts.Items().size()) std::abort();
      break;
    }
    case 1: {  // access
      vexl::Access access;
      if (vexl::Error e = access.Parse(text); !e.ok()) return CheckError(e), 0;
      const fs::path first = folder.state / "a1.txt", second = folder.state / "a2.txt";
      if (!access.Save(first.string()).ok()) std::abort();
      vexl::Access again;
      if (!again.Load(first.string()).ok() || !again.Save(second.string()).ok()) std::abort();
      if (Get(first) != Get(second)) std::abort();
      break;
    }
    case 2: {  // settings
      Put(folder.state / "config.txt", text);
      vexl::ServerSettings settings;
      settings.Root = folder.root.string();
      settings.StateFolder = folder.state.string();
      settings.DeviceFolder = folder.devices.string();
      vexl::ServerState state(settings, store);
      if (vexl::Error e = state.Load(); !e.ok()) return CheckError(e), 0;
      if (!state.SaveConfig().ok()) std::abort();
      vexl::FileStore store2;
      if (!store2.Open(folder.root.string()).ok()) std::abort();
      vexl::ServerState again(settings, store2);
      if (vexl::Error e = again.Load(); !e.ok()) {
        std::fprintf(stderr, "the saved settings do not read back: %s\n", e.Message().c_str());
        std::abort();
      }
      if (again.ConfigLines() != state.ConfigLines()) std::abort();
      break;
    }
    default: {  // an event log
      Put(folder.state / "events" / "2026-01-02.log", text);
      vexl::ServerSettings settings;
      settings.Root = folder.root.string();
      settings.StateFolder = folder.state.string();
      vexl::ServerState state(settings, store);
      if (state.EventDays().size() != 1) std::abort();
      (void)state.EventLines("2026-01-02");
      break;
    }
  }
  return 0;
}
