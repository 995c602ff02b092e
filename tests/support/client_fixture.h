// Shared pieces of the client tests: a scripted server side of the
// handshake and of the holder's part of a transfer.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scripted_peer.h"
#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/client.h"
#include "vexl/core.h"
#include "vexl/md5.h"

namespace vexl {
// Readable names in test messages.
inline void PrintTo(TQXTransferState s, std::ostream* os) { *os << TransferStateName(s); }
inline void PrintTo(TQXStation s, std::ostream* os) { *os << "station " << int(s); }
}  // namespace vexl

namespace vexl::test {

inline constexpr std::uint64_t kIdentity = 4711;

// Plays a good server's handshake: socket answer, optional encoding, login
// with the given class (empty: refused), cryptogram for users and admins.
// Returns false when the client sent something else.
inline bool ServeHandshake(TScriptedPeer& peer, Connection& c, const std::string& cls = "USER",
                           const std::string& password = "") {
  std::string line = peer.Read(c);
  if (line.rfind(">SOCKET::", 0) != 0) return false;
  c.WriteLine(">SUCCESSED::VEXLServer");
  c.WriteLine(">READY");
  line = peer.Read(c);
  if (line.rfind(">ENCODING::", 0) == 0) {
    c.WriteLine(">SUCCESSED");
    c.WriteLine(">READY");
    c.SetEncoding(TextEncodingFromName(line.substr(11)));
    line = peer.Read(c);
  }
  if (line.rfind(">LOGIN::", 0) != 0) return false;
  c.WriteLine(">IDENT::" + std::to_string(kIdentity));
  line = peer.Read(c);
  if (line.rfind(">PASSWORD::", 0) != 0) return false;
  const bool ok = !cls.empty() && DecryptString(line.substr(11), kIdentity) == password;
  if (ok) c.WriteLine(">SUCCESSED::" + cls);
  c.WriteLine(">READY");
  if (ok && (cls == "USER" || cls == "ADMIN")) {
    line = peer.Read(c);
    if (line.rfind(">CRYPTOGRAM::", 0) != 0) return false;
    c.WriteLine(">SUCCESSED");
    c.WriteLine(">READY");
  }
  return true;
}

// The holder's side of one transfer after ">DOWNLOAD::": announce, wait for
// ">SEND", send hash and data, read the final status line.
struct THolder {
  std::string Data;
  std::uint32_t Age = 0x5A8C6010;  // 2025-04-12 12:00:32
  std::uint32_t Attr = faArchive;
  std::string Hash;                // default: the real TailHash
  bool SendHash = true;
  std::string AnnouncedPath = "\\dir\\file.bin";
  std::uint16_t Subs = 0;

  std::string Announce() const {
    TQXPathInfo info;
    info.Path = AnnouncedPath;
    info.Size = Data.size();
    info.Age = Age;
    info.Attr = Attr;
    info.Subs = Subs;
    return ">UPLOAD::" + info.Join();
  }
  std::string Digest() const {
    const std::size_t n = std::min<std::size_t>(Data.size(), 4194304);
    return MD5Hex(std::string_view(Data).substr(Data.size() - n));
  }
  // Plays the whole exchange; returns the receiver's final line.
  std::string Serve(TScriptedPeer& peer, Connection& c, bool announce = true) const {
    if (announce) c.WriteLine(Announce());
    const std::string send = peer.Read(c);
    if (send != ">SEND") return send;
    if (SendHash) c.WriteLine(">HASH::" + (Hash.empty() ? Digest() : Hash));
    c.WriteLine(">RECEIVE::" + std::to_string(Data.size()));
    c.WriteBlock(Data, Data.size() >= (std::size_t(1) << 31));
    const std::string status = peer.Read(c);
    if (announce) c.WriteLine(">READY");
    return status;
  }
};


}  // namespace vexl::test
