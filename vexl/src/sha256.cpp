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

// A piece of bytes on its way to the digest: kPiece bytes of room, Size
// of them used.
struct Piece {
  std::unique_ptr<char[]> Data;
  std::size_t Size = 0;
};
}  // namespace

struct Sha256Pipe::State {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<Piece> Pieces;        // handed over, not yet digested
  std::size_t Waiting = 0;         // bytes in Pieces
  bool Closing = false;
  Piece Filling;                   // collects updates into a piece
  std::vector<Piece> Spare;        // digested pieces, their room used again
  Sha256 Digest;
  std::thread Worker;

  void Run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Closing || !Pieces.empty(); });
        if (Pieces.empty()) return;
        piece = std::move(Pieces.front());
        Pieces.pop_front();
      }
      Digest.Update(piece.Data.get(), piece.Size);
      {
        std::lock_guard lock(Lock);
        Waiting -= piece.Size;
        piece.Size = 0;
        Spare.push_back(std::move(piece));
      }
      Changed.notify_all();
    }
  }

  // Room for the filling piece: a digested piece's when there is one
  // (fresh memory costs a page fault per page every time), else new.
  void MakeRoom() {
    if (Filling.Data) return;
    {
      std::lock_guard lock(Lock);
      if (!Spare.empty()) {
        Filling = std::move(Spare.back());
        Spare.pop_back();
        return;
      }
    }
    Filling.Data = std::make_unique<char[]>(kPiece);
    Filling.Size = 0;
  }

  void Hand() {
    Piece piece = std::exchange(Filling, Piece());
    if (piece.Size == 0) return;
    if (!Worker.joinable()) Worker = std::thread([this] { Run(); });  // on the first piece
    std::unique_lock lock(Lock);
    Changed.wait(lock, [&] { return Waiting < kMostWaiting; });
    Waiting += piece.Size;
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
  State& s = *FState;
  while (size > 0) {
    s.MakeRoom();
    const std::size_t n = std::min(size, kPiece - s.Filling.Size);
    std::memcpy(s.Filling.Data.get() + s.Filling.Size, p, n);
    s.Filling.Size += n;
    p += n;
    size -= n;
    if (s.Filling.Size == kPiece) s.Hand();
  }
}

std::string Sha256Pipe::FinishHex() {
  FState->Hand();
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
