// Command lines from a client, answered by a real session on a real store
// and state folder, without a socket. The first byte picks who is logged in
// (nobody, the anonymous user, a user, an administrator); the rest is what
// arrives on the connection, cut into lines as a connection cuts them. After
// each input: every answer is a line that can travel, and nothing outside
// the server's folders has changed.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/session.h"
#include "server/state.h"
#include "vexl/cipher.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFastHash = 1000;

// A client whose bytes all arrived at once.
class BytesPeer final : public vexl::SessionPeer {
 public:
  // The whole input goes into one LineBuffer up front, so ReadLine never waits: once the buffer
  // needs more, the input is over and Closed is reported.
  explicit BytesPeer(std::string_view bytes) { FLines.Append(bytes); }
  vexl::IOStatus ReadLine(std::string& line) override {
    if (!FOpen) return vexl::IOStatus::Closed;
    switch (FLines.Next(line)) {
      case vexl::LineBuffer::TResult::Line: return vexl::IOStatus::Ok;
      // A too-long line closes the peer, so every later ReadLine returns Closed and WriteLine
      // returns false.
      case vexl::LineBuffer::TResult::TooLong: FOpen = false; return vexl::IOStatus::TooLong;
      case vexl::LineBuffer::TResult::NeedMore: break;
    }
    return vexl::IOStatus::Closed;
  }
  // The three-byte view includes the NUL, so any CR, LF or zero byte in an answer aborts. Each
  // answer is kept in Written even after the peer closes, and the result only tells whether the
  // peer is still open.
  bool WriteLine(std::string_view line) override {
    // An answer must stay one line.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
    if (!vexl::IsValidUtf8(line)) std::abort();
    Written.emplace_back(line);
    return FOpen;
  }
  // Lines cut after this call use the encoding the session chose.
  void SetEncoding(vexl::TTextEncoding encoding) override { FLines.SetEncoding(encoding); }
  bool Connected() const override { return FOpen; }
  void Disconnect() override { FOpen = false; }
  std::string LastError() const override { return "the input ended"; }
  // Nothing is sent: the payload is read from offset 0 in 4096-byte blocks, and each block's count
  // is added to report.Sent. For example, the 5000-byte bin/a.dll gives 4096 + 904. A failing seek
  // or read aborts.
  vexl::TQXTransferState Hold(vexl::Stream& payload, const vexl::TQXPathInfo&, const vexl::HolderOptions&,
                              vexl::HolderReport& report) override {
    if (!payload.Seek(0).ok()) std::abort();
    char block[4096];
    for (;;) {
      const vexl::Expected<std::size_t> n = payload.Read(block, sizeof block);
      if (!n) std::abort();
      if (*n == 0) break;
      report.Sent += *n;
    }
    return vexl::tsSuccessed;
  }

  // Answers in order; LogIn reads the last and the second-to-last entry.
  std::deque<std::string> Written;

 private:
  vexl::LineBuffer FLines;
  bool FOpen = true;
};

void Put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The whole tree below a folder: paths, kinds and contents.
std::string Snapshot(const fs::path& folder) {
  // Each entry adds its path (with "/" after a folder), then a line break, then a regular file's
  // bytes, so any added, removed or changed file changes the text. An iteration error ends the
  // walk with what was gathered so far.
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    all += it->path().string() + (it->is_directory() ? "/" : "") + "\n";
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
  }
  return all;
}

// Built once per process as a static and kept across inputs: the folders, the accounts and
// settings every run starts from, and the snapshot of outside.
struct World {
  fs::path base, root, state, devices, outside;
  vexl::Accounts accounts;
  vexl::ServerSettings settings;
  std::string outsideSnapshot;

  World() {
    char name[] = "/tmp/vexl-fuzz-session-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    base = name;
    root = base / "root";
    state = base / "state";
    devices = base / "devices";
    // outside lies beside root, not below it; Reset links into it from root, so only following a
    // link can reach it.
    outside = base / "outside";
    fs::create_directories(root);
    Put(outside / "secret.txt", "outside the root");
    Put(devices / "disk" / "d.txt", "device file");
    // Taken after both files are written and before any session runs.
    outsideSnapshot = Snapshot(outside);
    (void)accounts.SetPassword("alice", vexl::AccountClass::User, "alice pw", kFastHash);
    (void)accounts.SetPassword("root", vexl::AccountClass::Admin, "root pw", kFastHash);
    (void)accounts.SetPassword("guest", vexl::AccountClass::Anonymous, "guest pw", kFastHash);
    (void)accounts.SetNoPassword("<INSTALL>");
    settings.Root = root.string();
    settings.StateFolder = state.string();
    settings.DeviceFolder = devices.string();
    settings.Anonymous = true;
    // With no failed-login delay, a wrong password costs no waiting.
    settings.FailedLoginDelay = std::chrono::milliseconds(0);
    settings.ReadTimeout = std::chrono::milliseconds(10);
    settings.ProcessId = 4242;
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // The same files before every input.
  void Reset() {
    // Empties root but keeps the folder itself and recreates an empty state folder, then writes
    // the same four files and two outward links. A link that cannot be made is ignored through ec.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
    fs::remove_all(state, ec);
    fs::create_directories(state);
    Put(root / "one.txt", "1");
    Put(root / "docs" / "readme.txt", "read me");
    Put(root / "docs" / "deep" / "x.txt", "deep x");
    Put(root / "bin" / "a.dll", std::string(5000, 'a'));
    fs::create_symlink(outside / "secret.txt", root / "out-link", ec);
    fs::create_directory_symlink(outside, root / "out-dir", ec);
  }
};

void LogIn(vexl::Session& session, BytesPeer& peer, const World& world, const std::string& name,
           const std::string& password) {
  // The last answer must be ">IDENT::" and a number. The password is enciphered with that identity
  // and the settings' keys, and the answer before the last must start with ">SUCCESSED". Anything
  // else aborts, because the chosen user must really be logged in.
  session.Handle(">LOGIN::" + name);
  std::uint64_t identity = 0;
  if (peer.Written.empty() || peer.Written.back().rfind(">IDENT::", 0) != 0 ||
      !vexl::ParseUInt64(peer.Written.back().substr(8), identity))
    std::abort();
  session.Handle(">PASSWORD::" + vexl::EncryptString(password, identity, world.settings.Keys));
  if (peer.Written.size() < 2 || peer.Written[peer.Written.size() - 2].rfind(">SUCCESSED", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 1) return 0;
  world.Reset();
  vexl::FileStore store;  // devices are the store's: one a run
  if (!store.Open(world.root.string()).ok()) std::abort();
  // Byte 0 modulo 4 chooses who is logged in: 0 nobody, 1 guest, 2 alice, 3 root. For example,
  // data[0] = 6 gives alice. The remaining bytes are the connection's stream.
  BytesPeer peer(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  {
    // Each input gets its own copy, so a password or account changed by one input never reaches
    // the next.
    vexl::Accounts accounts = world.accounts;  // an input may change them
    vexl::ServerState state(world.settings, store, {}, &accounts);
    if (!state.Load().ok()) std::abort();
    vexl::Session session(state, peer, "fuzz");
    switch (data[0] % 4) {
      case 1: LogIn(session, peer, world, "guest", "guest pw"); break;
      case 2: LogIn(session, peer, world, "alice", "alice pw"); break;
      case 3: LogIn(session, peer, world, "root", "root pw"); break;
      default: break;
    }
    std::atomic<bool> stopping{false};
    // Nothing here sets stopping.
    session.Run(stopping);
  }
  // This runs after the block has closed, so the session and state are already destroyed. outside
  // must match its first snapshot byte for byte, and base may hold only the four folders.
  if (Snapshot(world.outside) != world.outsideSnapshot) std::abort();
  for (const auto& e : fs::directory_iterator(world.base))
    if (e.path() != world.root && e.path() != world.state && e.path() != world.devices && e.path() != world.outside)
      std::abort();
  return 0;
}
