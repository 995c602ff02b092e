#include "vexl/sha256.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vexl/hex.h"
#include "vexl/stream.h"

namespace vexl {

std::string Sha256::Hex(std::string_view data) {
  Sha256 digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex();
}

namespace {
constexpr std::size_t kPiece = std::size_t(1) << 20;
constexpr std::size_t kMostWaiting = 8 * kPiece;
}  // namespace

struct Sha256Pipe::State {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::string> Pieces;  // handed over, not yet digested
  std::size_t Waiting = 0;         // bytes in Pieces
  bool Closing = false;
  std::string Filling;             // collects small updates into a piece
  Sha256 Digest;
  std::thread Worker;

  void Run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Closing || !Pieces.empty(); });
        if (Pieces.empty()) return;
        piece = std::move(Pieces.front());
        Pieces.pop_front();
      }
      Digest.Update(piece.data(), piece.size());
      {
        std::lock_guard lock(Lock);
        Waiting -= piece.size();
      }
      Changed.notify_all();
    }
  }

  void Hand(std::string piece) {
    if (piece.empty()) return;
    if (!Worker.joinable()) Worker = std::thread([this] { Run(); });  // on the first piece
    std::unique_lock lock(Lock);
    Changed.wait(lock, [&] { return Waiting < kMostWaiting; });
    Waiting += piece.size();
    Pieces.push_back(std::move(piece));
    lock.unlock();
    Changed.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(Lock);
      if (Closing) return;
      Closing = true;
    }
    Changed.notify_all();
    if (Worker.joinable()) Worker.join();
  }
};

Sha256Pipe::Sha256Pipe() : FState(std::make_unique<State>()) {}

Sha256Pipe::~Sha256Pipe() { FState->Close(); }

void Sha256Pipe::Update(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (FState->Filling.capacity() < kPiece) FState->Filling.reserve(kPiece);
    const std::size_t n = std::min(size, kPiece - FState->Filling.size());
    FState->Filling.append(p, n);
    p += n;
    size -= n;
    if (FState->Filling.size() == kPiece) FState->Hand(std::exchange(FState->Filling, std::string()));
  }
}

std::string Sha256Pipe::FinishHex() {
  FState->Hand(std::exchange(FState->Filling, std::string()));
  FState->Close();
  return FState->Digest.FinishHex();
}

SHA256Digest SHA256Context::Final() {
  SHA256Digest out{};
  const std::optional<std::string> bytes = FromHex(FDigest.FinishHex());
  if (bytes && bytes->size() == out.size())
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t((*bytes)[i]);
  return out;
}

SHA256Digest SHA256(const void* data, std::size_t size) {
  SHA256Context context;
  context.Update(data, size);
  return context.Final();
}

std::string SHA256Hex(std::string_view data) { return Sha256::Hex(data); }

Expected<SHA256Digest> SHA256Of(Stream& stream) {
  if (Error e = stream.Seek(0); !e.ok()) return e.Context("digest");
  SHA256Context context;
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    Expected<std::size_t> n = stream.Read(block.data(), block.size());
    if (!n) return n.error().Context("digest");
    if (*n == 0) break;
    context.Update(block.data(), *n);
  }
  return context.Final();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vexl
