// The enciphered stream: its header, the cipher stage run piece by piece,
// events, wait notices and the rule for a lost peer.
#include "vexl/cipherstream.h"

#include <chrono>

namespace vexl {

namespace {

// Bytes read and written per pump step.
constexpr std::size_t kPiece = 8192;
// Below this output size a lost peer may stop the run, when the caller asked for that; larger runs
// go on without notices.
constexpr std::int64_t kPeerLostLimit = 33554432;  // 32 MiB

// Fills data from the stream: true when all of it came, false when the
// stream ended first; a failed read is an Error of its own.
Expected<bool> ReadAll(Stream& in, void* data, std::size_t size) {
  // Loops because a read may return fewer bytes than asked; a read of zero bytes means the stream
  // has ended.
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    Expected<std::size_t> r = in.Read(p + got, size - got);
    if (!r) return r.error();
    if (*r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

// The header is a 4-byte little-endian identity, one byte n, then n little-endian size bytes, so
// its Length is 5 + n. For size 1000 (0x03E8), n is 2, the size bytes are E8 03 and the header
// takes 7 bytes. Size 0 has n = 0 and a 5-byte header.
Expected<CipherHeader> ReadCipherHeader(Stream& AStream, const std::function<void(std::int32_t)>& AOnIdentity) {
  if (Error e = AStream.Seek(0); !e) return e.Context("cannot rewind the enciphered stream");
  CipherHeader h;
  std::uint8_t id[4];
  Expected<bool> whole = ReadAll(AStream, id, 4);
  if (!whole) return whole.error().Context("cannot read the identity");
  if (!*whole) return Error::Fail("the stream is shorter than its 4-byte identity");
  h.Identity = std::int32_t(std::uint32_t(id[0]) | std::uint32_t(id[1]) << 8 | std::uint32_t(id[2]) << 16 |
                            std::uint32_t(id[3]) << 24);
  // The callback hears the identity before it is checked, so a caller may act on an identity that
  // is then refused.
  if (AOnIdentity) AOnIdentity(h.Identity);
  if (h.Identity != kIdentityEncr && h.Identity != kIdentityLegacy)
    return Error::Fail("unknown identity \"" + std::string(reinterpret_cast<char*>(id), 4) + "\"");
  std::uint8_t n = 0, b[8] = {};
  whole = ReadAll(AStream, &n, 1);
  // The size bytes are read only when n is at most 8, so b never overflows; a larger n fails just
  // below.
  if (whole && *whole && n <= 8) whole = ReadAll(AStream, b, n);
  if (!whole) return whole.error().Context("cannot read the size field");
  if (!*whole || n > 8)
    return Error::Fail("the stream ends inside its size field or names " + std::to_string(n) + " size bytes");
  for (int i = n - 1; i >= 0; --i) h.Size = h.Size << 8 | b[i];
  // A size above INT64_MAX is refused because the callers keep sizes in signed 64-bit values.
  if (h.Size > std::uint64_t(INT64_MAX)) return Error::Fail("the stream names a negative size");
  h.Length = 5 + n;
  return h;
}

// Deciphers only the first ACount bytes of data, or all of it when the data is shorter, in one
// call of the cipher stage. The stage still learns the full size from the header. The output may
// be shorter than what was read, as outPos tells.
Expected<std::string> DecipherPrefix(Stream& AStream, const TQXInitEncryptArrayProc& PInitEArrayProc,
                                     std::size_t ACount) {
  if (!PInitEArrayProc) return Error::Fail("deciphering: no key-schedule callback");
  const Expected<CipherHeader> header = ReadCipherHeader(AStream);
  if (!header) return header.error().Context("deciphering");
  const std::size_t n = std::size_t(std::min<std::uint64_t>(header->Size, ACount));
  std::string in(n, '\0'), out(n, '\0');
  const Expected<bool> whole = ReadAll(AStream, in.data(), n);
  if (!whole) return whole.error().Context("deciphering: cannot read the data");
  if (!*whole) return Error::Fail("deciphering: the stream ends before " + std::to_string(n) + " bytes of data");
  TQXEncryptArray key{};
  PInitEArrayProc(&key, header->Identity);
  const std::unique_ptr<Stage> stage = NewCipher(key, /*decipher=*/true, header->Size);
  std::size_t inPos = 0, outPos = 0;
  const StageStatus s = stage->Code(reinterpret_cast<const std::uint8_t*>(in.data()), inPos, n,
                                    reinterpret_cast<std::uint8_t*>(out.data()), outPos, n, StageAction::Run);
  if (s == StageStatus::Failed) return stage->LastError().Context("deciphering");
  out.resize(outPos);
  return out;
}

bool CipherStream(const TVEXLCompressor* ACompressor, Connection* AConnection, Stream* inStream,
                  Stream* outStream, const TQXInitEncryptArrayProc& PInitEArrayProc, bool Decipher,
                  bool AbortIfPeerLost, std::string* AWhy) {
  const char* what = Decipher ? "deciphering" : "enciphering";
  auto fail = [&](const std::string& why) {
    if (AWhy) *AWhy = std::string(what) + ": " + why;
    return false;
  };
  if (!inStream || !outStream) return fail("no stream");
  if (!PInitEArrayProc) return fail("no key-schedule callback");
  // With a memory stream as output, a lost peer stops the run whatever the size.
  const bool memoryOut = dynamic_cast<MemoryStream*>(outStream) != nullptr;
  // Each step runs only when the one before it succeeded, so the first failure's message is the
  // one reported.
  Error rewound = inStream->Seek(0);
  if (rewound) rewound = outStream->Seek(0);
  if (rewound) rewound = outStream->SetSize(0);
  if (!rewound) return fail("cannot rewind the streams: " + rewound.Message());

  TQXEncryptArray key{};
  std::uint64_t size = 0;
  std::int64_t expected = 0;
  if (!Decipher) {
    PInitEArrayProc(&key, kIdentityEncr);
    size = std::uint64_t(inStream->Size());
    // Writes the header in the form ReadCipherHeader reads: identity "ENCR", the count of
    // significant size bytes, then those bytes low first.
    std::string header = "ENCR";
    std::uint8_t n = 0;
    for (std::uint64_t s = size; s; s >>= 8) ++n;
    header.push_back(char(n));
    for (std::uint8_t i = 0; i < n; ++i) header.push_back(char((size >> (8 * i)) & 0xFF));
    if (Error e = outStream->Write(header.data(), header.size()); !e) return fail("cannot write: " + e.Message());
    // When enciphering, the output holds the header plus the data; when deciphering, it holds only
    // the data.
    expected = std::int64_t(header.size() + size);
  } else {
    // The key schedule hears the identity even when the rest of the
    // header is no good.
    const Expected<CipherHeader> header =
        ReadCipherHeader(*inStream, [&](std::int32_t identity) { PInitEArrayProc(&key, identity); });
    if (!header) return fail(header.error().Message());
    size = header->Size;
    expected = std::int64_t(size);
  }

  const WorkMode mode = Decipher ? WorkMode::Read : WorkMode::Write;
  WorkHandlers* events = AConnection ? &AConnection->Work() : nullptr;
  // The first failed notice switches notices off for the rest of the run, whether or not the run
  // stops.
  bool notices = AConnection != nullptr;
  bool peerLost = false;
  // A failed notice: the run stops when the rule says so, else goes on quietly.
  auto notice = [&](std::int64_t value, std::int64_t streamSize) {
    if (!notices || NotifyPeerWait(AConnection, value)) return true;
    notices = false;
    if ((AbortIfPeerLost && streamSize < kPeerLostLimit) || memoryOut) {
      peerLost = true;
      return false;
    }
    return true;
  };
  if (events && events->OnWorkBegin) events->OnWorkBegin(mode, inStream->Size());
  // The opening notice carries the negated expected size, later ones carry the output position,
  // and the closing one carries the expected size.
  if (!notice(-expected, inStream->Size())) {
    if (events && events->OnWorkEnd) events->OnWorkEnd(mode);
    return fail("the peer is gone");
  }

  auto stage = NewCipher(key, Decipher, size);
  StagePump pump;
  pump.InPiece = kPiece;
  pump.OutPiece = kPiece;
  pump.Stop = ACompressor ? &ACompressor->ReleaseFlag() : nullptr;
  pump.PauseEvery = 256;
  pump.Pause = ACompressor ? ACompressor->Pause() : std::chrono::milliseconds(0);
  auto last = std::chrono::steady_clock::now();
  // Called for every piece but acts at most once a second: it reports the output position as work
  // and sends a notice, and a false result stops the pump.
  pump.OnPiece = [&](std::int64_t, std::int64_t) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) return true;
    last = now;
    const std::int64_t at = outStream->Position();
    if (events && events->OnWork) events->OnWork(mode, at);
    return notice(at, outStream->Size());
  };
  Error why;
  const StageStatus s = RunStage(*stage, *inStream, *outStream, pump, why);
  if (events && events->OnWorkEnd) events->OnWorkEnd(mode);
  // The closing notice can itself find the peer gone, and that fails a run whose data was
  // complete.
  if (!peerLost) notice(expected, outStream->Size());
  if (peerLost) return fail("the peer is gone");
  if (s != StageStatus::End) return fail(s == StageStatus::Stopped ? "stopped by ProcessorRelease" : why.Message());
  // A stage that ended early, or a header size that disagrees with the data, shows up here as an
  // output of the wrong size.
  if (outStream->Size() != expected)
    return fail("wrote " + std::to_string(outStream->Size()) + " of " + std::to_string(expected) + " bytes");
  if (AWhy) AWhy->clear();
  return true;
}

}  // namespace vexl
