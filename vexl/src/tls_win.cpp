// TLS on Windows: the client side through SChannel, Windows' own TLS, on
// the connection's non-blocking socket. Nothing beyond Windows' own DLLs
// (secur32, crypt32, ws2_32) is linked.
//
// SChannel only enciphers and deciphers; the bytes travel through our own
// recv and send, and three buffers of ours hold what is on its way:
//
//   socket --recv--> FIncoming (ciphertext) --DecryptMessage--> FPlain --> Read
//   Write --EncryptMessage--> FOutgoing (one record, or a handshake token) --send--> socket
//
// The server is checked by us, not by SChannel (manual validation), so that
// each failure names its reason: the chain through Windows' chain engine
// (the system's authorities, or only those of a CA file through an engine
// of their own) and the SSL policy, the host name by the same rules as the
// POSIX build (MatchCertificateHost: IP names for an address, no partial
// wildcards, the common name only without DNS names), or only the key
// against a pin, also with Insecure. Revocation is not checked: an
// installer often runs where no revocation list can be fetched.
//
// A server side is not built for Windows.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tls_layer.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// --- texts --------------------------------------------------------------------

std::string StatusText(SECURITY_STATUS status) {
  struct Known {
    SECURITY_STATUS Status;
    const char* Text;
  };
  static constexpr Known kKnown[] = {
      {SEC_E_ALGORITHM_MISMATCH, "no protocol version or cipher that both sides accept (TLS 1.2 or later)"},
      {SEC_E_ILLEGAL_MESSAGE, "the peer sent a message that is no TLS, or an alert"},
      {SEC_E_INVALID_TOKEN, "the peer sent data that is no TLS"},
      {SEC_E_DECRYPT_FAILURE, "a record did not decipher"},
      {SEC_E_MESSAGE_ALTERED, "a record was altered on its way"},
      {SEC_E_INTERNAL_ERROR, "SChannel failed inside"},
      {SEC_E_UNSUPPORTED_FUNCTION, "the peer asked for something SChannel does not do"},
      {SEC_E_WRONG_PRINCIPAL, "the certificate is for another name"},
      {SEC_E_CERT_EXPIRED, "the certificate expired"},
      {SEC_E_UNTRUSTED_ROOT, "the certificate's authority is not trusted"},
      {SEC_E_NO_CREDENTIALS, "no credentials"},
      {SEC_E_INSUFFICIENT_MEMORY, "out of memory"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  for (const Known& k : kKnown)
    if (k.Status == status) return std::string(k.Text) + " (" + code + ")";
  return SystemErrorText(std::int32_t(status)) + " (" + code + ")";
}

// "Dec 12 23:17:02 2026 GMT", as the POSIX build prints a certificate's time.
std::string TimeText(const FILETIME& time) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&time, &st)) return "an unreadable time";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", kMonths[(st.wMonth + 11) % 12], unsigned(st.wDay),
                unsigned(st.wHour), unsigned(st.wMinute), unsigned(st.wSecond), unsigned(st.wYear));
  return text;
}

std::string NameText(const CERT_NAME_BLOB& name) {
  CERT_NAME_BLOB copy = name;
  const DWORD flags = CERT_X500_NAME_STR;
  const DWORD size = CertNameToStrW(X509_ASN_ENCODING, &copy, flags, nullptr, 0);
  if (size <= 1) return "no name";
  std::wstring text(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, &copy, flags, text.data(), size);
  text.resize(size - 1);
  return Narrow(text);
}

std::string IpText(const CRYPT_DATA_BLOB& ip) {
  if (ip.cbData != 4) return "an IPv6 address";
  return std::to_string(ip.pbData[0]) + "." + std::to_string(ip.pbData[1]) + "." + std::to_string(ip.pbData[2]) +
         "." + std::to_string(ip.pbData[3]);
}

// Calls what with the certificate's alternative names, each decoded.
template <typename Each>
void ForEachAltName(PCCERT_CONTEXT cert, Each&& each) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!ext) return;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return;
  for (DWORD i = 0; i < names->cAltEntry; ++i) each(names->rgAltEntry[i]);
  LocalFree(names);
}

// The names a certificate is for: its DNS and IP alternative names, else
// its common name.
std::string NamesOf(PCCERT_CONTEXT cert) {
  std::string out;
  ForEachAltName(cert, [&](const CERT_ALT_NAME_ENTRY& e) {
    std::string one;
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) one = Narrow(e.pwszDNSName);
    else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) one = IpText(e.IPAddress);
    if (one.empty()) return;
    if (!out.empty()) out += ", ";
    out += one;
  });
  if (out.empty()) {
    wchar_t cn[256] = {};
    if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256) > 1)
      out = Narrow(cn);
  }
  return out.empty() ? "no name" : out;
}

// The names the host is checked against: the DNS and IP alternative names
// and the common name.
CertificateNames NamesForCheck(PCCERT_CONTEXT cert) {
  CertificateNames names;
  ForEachAltName(cert, [&](const CERT_ALT_NAME_ENTRY& e) {
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName)
      names.Dns.push_back(Narrow(e.pwszDNSName));
    else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
      names.Addresses.emplace_back(reinterpret_cast<const char*>(e.IPAddress.pbData), e.IPAddress.cbData);
  });
  wchar_t cn[256] = {};
  if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256) > 1)
    names.CommonName = Narrow(cn);
  return names;
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo in DER.
std::array<std::uint8_t, 32> KeyDigest(PCCERT_CONTEXT cert) {
  std::array<std::uint8_t, 32> digest{};
  DWORD size = 0;
  CERT_PUBLIC_KEY_INFO* key = &cert->pCertInfo->SubjectPublicKeyInfo;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &size)) return digest;
  std::vector<BYTE> der(size);
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, der.data(), &size)) return digest;
  const SHA256Digest d = SHA256(der.data(), size);
  std::copy(d.begin(), d.end(), digest.begin());
  return digest;
}

// --- owners of the handles ---------------------------------------------------------

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct EngineFree {
  void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
using EnginePtr = std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineFree>;

// The authorities of a PEM file: its certificates, in a memory store.
StorePtr ReadAuthorities(const std::string& file, std::string& why) {
  const Expected<std::string> text = ReadFileBytes(file);
  if (!text) {
    why = "cannot read the certificate authorities in " + file + ": " + text.error().Message();
    return nullptr;
  }
  StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) {
    why = "cannot make a certificate store: " + SystemErrorText(LastSystemError());
    return nullptr;
  }
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  const std::string& pem = *text;
  int count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                         nullptr))
      ++count;
  }
  if (count == 0) {
    why = "cannot read the certificate authorities in " + file + ": no PEM certificate in it";
    return nullptr;
  }
  return store;
}

// A chain engine that trusts only the authorities in store (its
// configuration as Windows 7 knows it, which later systems take too).
EnginePtr ExclusiveEngine(void* store, std::string& why) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = store;
  HCERTCHAINENGINE engine = nullptr;
  if (CertCreateCertificateChainEngine(&config, &engine)) return EnginePtr(engine);
  why = "this system's chain engine cannot trust the authorities of a file alone: " +
        SystemErrorText(LastSystemError());
  return nullptr;
}

bool IsIpAddress(const std::string& name) {
  asio::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// --- the layer ---------------------------------------------------------------------

class SchannelLayer final : public tls::Layer {
 public:
  SchannelLayer(tls::Socket socket) : FSocket(socket) {}
  ~SchannelLayer() override {
    if (FHaveContext) DeleteSecurityContext(&FContext);
    if (FHaveCredentials) FreeCredentialsHandle(&FCredentials);
  }

  // What NewClient settles before the first step.
  std::string Host;  // the name checked (and sent, unless an address)
  std::optional<std::array<std::uint8_t, 32>> Pin;
  bool Insecure = false;
  std::string Authorities;  // for the reason of an untrusted chain
  StorePtr AuthorityStore;  // the CA file's, or null: the system's store
  EnginePtr Engine;

  // TLS 1.2 and 1.3 where the system offers SCH_CREDENTIALS; TLS 1.2 alone
  // through the older SCHANNEL_CRED elsewhere.
  bool AcquireCredentials(std::string& why) {
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = kFlags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                  nullptr, &modern, nullptr, nullptr, &FCredentials, &expiry);
    if (s != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      // No RC4, no export or NULL ciphers, no weak keys: what the newer
      // structure leaves out by itself.
      older.dwFlags = kFlags | SCH_USE_STRONG_CRYPTO;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                    &older, nullptr, nullptr, &FCredentials, &expiry);
    }
    if (s != SEC_E_OK) {
      why = "cannot set up SChannel: " + StatusText(s);
      return false;
    }
    FHaveCredentials = true;
    return true;
  }

  asio::error_code Handshake(tls::Want& want, std::string& why) override {
    for (;;) {
      if (const asio::error_code ec = Flush(want)) {
        if (ec != asio::error::would_block) why = "the connection failed: " + ec.message();
        return ec;
      }
      switch (FStage) {
        case Stage::Open: return {};
        case Stage::Failed: return asio::error::access_denied;
        case Stage::Start:
          if (const SECURITY_STATUS s = Step(false); s != SEC_I_CONTINUE_NEEDED) return Failed(s, why);
          FStage = Stage::Handshake;
          continue;
        case Stage::Handshake: break;
      }
      if (FIncoming.empty() || FNeedMore) {
        std::size_t n = 0;
        const asio::error_code ec = Receive(n);
        if (ec == asio::error::would_block) {
          want = tls::Want::Read;
          return ec;
        }
        if (ec == asio::error::eof) {
          why = "the peer closed the connection during the handshake (does it speak TLS on this port?)";
          return ec;
        }
        if (ec) {
          why = "the connection failed: " + ec.message();
          return ec;
        }
      }
      const SECURITY_STATUS s = Step(true);
      if (s == SEC_E_INCOMPLETE_MESSAGE || s == SEC_I_CONTINUE_NEEDED) continue;
      if (s != SEC_E_OK) return Failed(s, why);
      if (!CheckServer(why)) {
        FStage = Stage::Failed;
        return asio::error::access_denied;
      }
      if (const SECURITY_STATUS sizes = QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &FSizes);
          sizes != SEC_E_OK || FSizes.cbMaximumMessage == 0) {
        FStage = Stage::Failed;
        why = "SChannel gives no record sizes: " + StatusText(sizes);
        return asio::error::fault;
      }
      FStage = Stage::Open;
    }
  }

  asio::error_code Read(void* data, std::size_t size, std::size_t& n, tls::Want& want) override {
    n = 0;
    FLastWhy.clear();
    for (;;) {
      if (FPlainAt < FPlain.size()) {
        n = std::min(size, FPlain.size() - FPlainAt);
        std::memcpy(data, FPlain.data() + FPlainAt, n);
        FPlainAt += n;
        if (FPlainAt == FPlain.size()) {
          FPlain.clear();
          FPlainAt = 0;
        }
        return {};
      }
      if (FPeerClosed) return asio::error::eof;
      if (FStage != Stage::Open) return asio::error::not_connected;
      if (!FIncoming.empty() && !FNeedMore) {
        if (const asio::error_code ec = Decipher(want)) return ec;
        continue;
      }
      if (FOutgoingAt < FOutgoing.size() && !FRecordPending) {
        // A handshake answer that the socket did not take at once.
        if (const asio::error_code ec = Flush(want); ec && ec != asio::error::would_block) return ec;
      }
      std::size_t got = 0;
      const asio::error_code ec = Receive(got);
      if (ec == asio::error::would_block) want = tls::Want::Read;
      if (ec) return ec;
    }
  }

  asio::error_code Write(const void* data, std::size_t size, std::size_t& n, tls::Want& want) override {
    n = 0;
    FLastWhy.clear();
    if (FStage != Stage::Open) return asio::error::not_connected;
    if (size == 0) return {};
    if (FOutgoingAt < FOutgoing.size()) {
      // A record whose sending would block stays until sent; the next call
      // (with the same bytes) finishes it and counts them. Anything else
      // there (a handshake answer) goes first.
      if (const asio::error_code ec = Flush(want)) return ec;
      if (FRecordPending) {
        FRecordPending = false;
        n = FPendingPlain;
        return {};
      }
    }
    {
      const std::size_t take = std::min<std::size_t>(size, FSizes.cbMaximumMessage);
      FOutgoing.assign(FSizes.cbHeader + take + FSizes.cbTrailer, 0);
      FOutgoingAt = 0;
      std::memcpy(FOutgoing.data() + FSizes.cbHeader, data, take);
      SecBuffer buffers[4] = {
          {FSizes.cbHeader, SECBUFFER_STREAM_HEADER, FOutgoing.data()},
          {ULONG(take), SECBUFFER_DATA, FOutgoing.data() + FSizes.cbHeader},
          {FSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, FOutgoing.data() + FSizes.cbHeader + take},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS s = EncryptMessage(&FContext, 0, &desc, 0);
      if (s != SEC_E_OK) {
        FOutgoing.clear();
        FLastWhy = "TLS failed: enciphering a record: " + StatusText(s);
        return asio::error::fault;
      }
      FOutgoing.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      FPendingPlain = take;
      FRecordPending = true;
    }
    if (const asio::error_code ec = Flush(want)) return ec;
    FRecordPending = false;
    n = FPendingPlain;
    return {};
  }

  void Close() override {
    if (FStage != Stage::Open) return;
    FStage = Stage::Failed;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    if (ApplyControlToken(&FContext, &inDesc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    DWORD attributes = 0;
    TimeStamp expiry;
    const SECURITY_STATUS s =
        InitializeSecurityContextW(&FCredentials, &FContext, nullptr, kRequest, 0, 0, nullptr, 0, &FContext, &outDesc,
                                   &attributes, &expiry);
    if ((s == SEC_E_OK || s == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer && out.cbBuffer)
      ::send(FSocket, static_cast<const char*>(out.pvBuffer), int(out.cbBuffer), 0);  // once, never waiting
    if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
  }

  std::string Description() const override { return FDescription; }
  std::string LastWhy() const override { return FLastWhy; }

 private:
  enum class Stage { Start, Handshake, Open, Failed };
  static constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

  // Appends what the socket has to FIncoming; n: how many bytes came.
  asio::error_code Receive(std::size_t& n) {
    n = 0;
    const std::size_t had = FIncoming.size();
    FIncoming.resize(had + kChunk);
    const int got = ::recv(FSocket, FIncoming.data() + had, int(kChunk), 0);
    FIncoming.resize(had + std::size_t(got > 0 ? got : 0));
    if (got == 0) return asio::error::eof;
    if (got < 0) {
      const int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK) return asio::error::would_block;
      return asio::error_code(e, asio::system_category());
    }
    n = std::size_t(got);
    FNeedMore = false;
    return {};
  }

  // Sends what FOutgoing still holds; would_block (want Write) while the
  // socket takes no more.
  asio::error_code Flush(tls::Want& want) {
    while (FOutgoingAt < FOutgoing.size()) {
      const int sent = ::send(FSocket, FOutgoing.data() + FOutgoingAt, int(FOutgoing.size() - FOutgoingAt), 0);
      if (sent < 0) {
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
          want = tls::Want::Write;
          return asio::error::would_block;
        }
        return asio::error_code(e, asio::system_category());
      }
      FOutgoingAt += std::size_t(sent);
    }
    FOutgoing.clear();
    FOutgoingAt = 0;
    return {};
  }

  // One call of InitializeSecurityContext: with the ciphertext received
  // (input) or to begin. Its token goes to FOutgoing; the input it used is
  // taken from FIncoming.
  SECURITY_STATUS Step(bool input) {
    SecBuffer in[2] = {{ULONG(FIncoming.size()), SECBUFFER_TOKEN, FIncoming.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    DWORD attributes = 0;
    TimeStamp expiry;
    const std::wstring target = IsIpAddress(Host) ? std::wstring() : Wide(Host);
    SECURITY_STATUS s = InitializeSecurityContextW(
        &FCredentials, FHaveContext ? &FContext : nullptr, target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str()),
        kRequest, 0, 0, input ? &inDesc : nullptr, 0, &FContext, &outDesc, &attributes, &expiry);
    if (!FHaveContext && (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK)) FHaveContext = true;
    if (out[0].pvBuffer) {
      if (out[0].cbBuffer && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED))
        FOutgoing.insert(FOutgoing.end(), static_cast<char*>(out[0].pvBuffer),
                         static_cast<char*>(out[0].pvBuffer) + out[0].cbBuffer);
      FreeContextBuffer(out[0].pvBuffer);
    }
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a client certificate: go on without one.
      return SEC_I_CONTINUE_NEEDED;
    }
    if (!input) return s;
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
      FNeedMore = true;
    } else if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
      // What SChannel did not take (the next message, or the first
      // application data) stays.
      const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
      FIncoming.erase(FIncoming.begin(), FIncoming.end() - std::ptrdiff_t(extra));
      FNeedMore = extra == 0 && s == SEC_I_CONTINUE_NEEDED;
    }
    return s;
  }

  asio::error_code Failed(SECURITY_STATUS s, std::string& why) {
    FStage = Stage::Failed;
    // What came first tells a peer that speaks no TLS: a TLS record starts
    // with its type (20 to 23) and version 3.x.
    const bool tlsRecord = FIncoming.size() < 2 ||
                           (std::uint8_t(FIncoming[0]) >= 20 && std::uint8_t(FIncoming[0]) <= 23 && FIncoming[1] == 3);
    if (!FSawTls && !tlsRecord)
      why = "the peer does not speak TLS (it sent \"" + Printable(FIncoming) + "\")";
    else
      why = "the handshake failed: " + StatusText(s);
    return asio::error::access_denied;
  }

  static std::string Printable(const std::vector<char>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
      const char c = bytes[i];
      out += (c >= 32 && c < 127) ? c : '.';
    }
    return out;
  }

  // Deciphers the records FIncoming holds into FPlain.
  asio::error_code Decipher(tls::Want& want) {
    SecBuffer buffers[4] = {{ULONG(FIncoming.size()), SECBUFFER_DATA, FIncoming.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS s = DecryptMessage(&FContext, &desc, 0, nullptr);
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
      FNeedMore = true;
      return {};
    }
    if (s == SEC_I_CONTEXT_EXPIRED) {
      // The peer's closing alert.
      FPeerClosed = true;
      FIncoming.clear();
      return {};
    }
    if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) {
      FLastWhy = "TLS failed: deciphering a record: " + StatusText(s);
      return asio::error::fault;
    }
    std::vector<char> extra;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer)
        FPlain.insert(FPlain.end(), static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
      else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer)
        extra.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
    }
    FIncoming.swap(extra);
    if (s == SEC_I_RENEGOTIATE) {
      // A handshake message after the handshake (TLS 1.3's session tickets
      // and key updates): SChannel takes it through its handshake call.
      const SECURITY_STATUS r = Step(true);
      if (r != SEC_E_OK && r != SEC_I_CONTINUE_NEEDED && r != SEC_E_INCOMPLETE_MESSAGE) {
        FLastWhy = "TLS failed: a handshake message after the handshake: " + StatusText(r);
        return asio::error::fault;
      }
      if (const asio::error_code ec = Flush(want); ec && ec != asio::error::would_block) return ec;
    }
    return {};
  }

  // The server's certificate as the settings ask; why names the check that
  // failed and why.
  bool CheckServer(std::string& why) {
    FSawTls = true;
    Describe();
    PCCERT_CONTEXT raw = nullptr;
    if (QueryContextAttributesW(&FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK || !raw) {
      why = "the server showed no certificate";
      return false;
    }
    const CertPtr cert(raw);
    // A pin is checked whenever one is set, as on POSIX; Insecure leaves
    // out only the chain and the name.
    if (Pin) {
      const auto digest = KeyDigest(cert.get());
      if (digest != *Pin) {
        why = "the server's key is " + PinText(digest) + ", not the pinned " + PinText(*Pin);
        return false;
      }
      return true;
    }
    if (Insecure) return true;
    return CheckChain(cert.get(), why) && CheckName(cert.get(), why);
  }

  bool CheckChain(PCCERT_CONTEXT cert, std::string& why) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR usage = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    if (!CertGetCertificateChain(Engine.get(), cert, nullptr, cert->hCertStore, &para, 0, nullptr, &raw) || !raw) {
      why = "cannot build the server's certificate chain: " + SystemErrorText(LastSystemError());
      return false;
    }
    const ChainPtr chain(raw);
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    if (status == CERT_TRUST_NO_ERROR) {
      // The SSL policy as well, without the name (checked next): it may
      // know more than the chain's status.
      return CheckPolicy(chain.get(), cert, why);
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    constexpr DWORD kUntrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
    if (status & kUntrusted) {
      why = "the server's certificate (issued by " + NameText(cert->pCertInfo->Issuer) +
            ") is not signed by an authority trusted here (" + Authorities + ")";
      return false;
    }
    // The first certificate, from the server's own, that is wrong.
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      const DWORD own = element->TrustStatus.dwErrorStatus;
      if (own == CERT_TRUST_NO_ERROR) continue;
      const CERT_INFO* info = element->pCertContext->pCertInfo;
      const std::string whose =
          i == 0 ? "the server's certificate" : "the certificate of its issuer " + NameText(info->Subject);
      if (own & CERT_TRUST_IS_NOT_TIME_VALID) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        if (CompareFileTime(&now, &info->NotBefore) < 0)
          why = whose + " is not valid before " + TimeText(info->NotBefore);
        else
          why = whose + " expired on " + TimeText(info->NotAfter);
      } else if (own & CERT_TRUST_IS_REVOKED) {
        why = whose + " is revoked";
      } else if (own & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        why = whose + " carries a signature that does not verify";
      } else if (own & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
        why = whose + " is not for server authentication";
      } else {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(own));
        why = whose + " does not verify (chain status " + code + ")";
      }
      return false;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    why = "the server's certificate chain does not verify (chain status " + std::string(code) + ")";
    return false;
  }

  // The host name by the rules the POSIX build's OpenSSL checks by
  // (MatchCertificateHost): SChannel's own name check takes partial
  // wildcards, and Windows versions differ in when the common name counts.
  bool CheckName(PCCERT_CONTEXT cert, std::string& why) {
    if (MatchCertificateHost(Host, NamesForCheck(cert)) == HostMatch::Matches) return true;
    why = "the server's certificate is for " + NamesOf(cert) + ", not for " + Host;
    return false;
  }

  // The SSL policy on a chain, without the name (CheckName's).
  bool CheckPolicy(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT cert, std::string& why) {
    HTTPSPolicyCallbackData https{};
    https.cbSize = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.pwszServerName = nullptr;
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof para;
    para.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
      why = "cannot check the server's certificate: " + SystemErrorText(LastSystemError());
      return false;
    }
    switch (status.dwError) {
      case 0: return true;
      case DWORD(CERT_E_EXPIRED): why = "the server's certificate expired on " + TimeText(cert->pCertInfo->NotAfter); return false;
      case DWORD(CERT_E_UNTRUSTEDROOT):
      case DWORD(CERT_E_CHAINING):
        why = "the server's certificate (issued by " + NameText(cert->pCertInfo->Issuer) +
              ") is not signed by an authority trusted here (" + Authorities + ")";
        return false;
      default:
        why = "the server's certificate does not verify: " + SystemErrorText(std::int32_t(status.dwError));
        return false;
    }
  }

  // "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"-like, from what SChannel says.
  void Describe() {
    SecPkgContext_ConnectionInfo info{};
    std::string version = "TLS";
    if (QueryContextAttributesW(&FContext, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
      if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) version = "TLSv1.3";
      else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) version = "TLSv1.2";
      else if (info.dwProtocol & SP_PROT_TLS1_1_CLIENT) version = "TLSv1.1";
      else if (info.dwProtocol & SP_PROT_TLS1_0_CLIENT) version = "TLSv1";
    }
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesW(&FContext, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK && cipher.szCipherSuite[0])
      FDescription = version + " " + Narrow(cipher.szCipherSuite);
    else
      FDescription = version + " (SChannel)";
  }

  static constexpr std::size_t kChunk = 32768;

  tls::Socket FSocket;
  CredHandle FCredentials{};
  CtxtHandle FContext{};
  bool FHaveCredentials = false, FHaveContext = false;
  Stage FStage = Stage::Start;
  bool FNeedMore = false;  // FIncoming holds no whole message yet
  bool FSawTls = false;
  bool FPeerClosed = false;
  SecPkgContext_StreamSizes FSizes{};
  std::vector<char> FIncoming;
  std::vector<char> FOutgoing;
  std::size_t FOutgoingAt = 0;
  std::size_t FPendingPlain = 0;  // the plaintext bytes of the record in FOutgoing
  bool FRecordPending = false;    // FOutgoing holds a record that Write has not counted yet
  std::vector<char> FPlain;
  std::size_t FPlainAt = 0;
  std::string FDescription, FLastWhy;
};

}  // namespace

Expected<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::Load(const std::string&, const std::string&) {
  return Error::Fail("a TLS server is not built for Windows");
}

TlsServerCredentials::~TlsServerCredentials() = default;

namespace tls {

std::unique_ptr<Layer> NewClient(Socket socket, const TlsClientSettings& settings, const std::string& host,
                                 std::string& why) {
  std::optional<std::array<std::uint8_t, 32>> pin;
  if (!settings.Pin.empty() && !(pin = ParsePin(settings.Pin))) {
    why = "the pin " + settings.Pin + " is not sha256: and 44 base64 or 64 hexadecimal digits";
    return nullptr;
  }
  auto layer = std::make_unique<SchannelLayer>(socket);
  layer->Host = settings.ServerName.empty() ? host : settings.ServerName;
  // A name that cannot be checked refuses the server, as on POSIX.
  if (!settings.Insecure && !pin)
    if (const std::string uncheckable = UncheckableHost(layer->Host); !uncheckable.empty()) {
      why = "the server's certificate cannot be checked: " + uncheckable;
      return nullptr;
    }
  layer->Pin = pin;
  layer->Insecure = settings.Insecure;
  layer->Authorities = settings.CaFile.empty() ? "the system's store" : "the authorities in " + settings.CaFile;
  if (!settings.Insecure && !pin && !settings.CaFile.empty()) {
    layer->AuthorityStore = ReadAuthorities(settings.CaFile, why);
    if (!layer->AuthorityStore) return nullptr;
    layer->Engine = ExclusiveEngine(layer->AuthorityStore.get(), why);
    if (!layer->Engine) return nullptr;
  }
  if (!layer->AcquireCredentials(why)) return nullptr;
  return layer;
}

std::unique_ptr<Layer> NewServer(Socket, const std::shared_ptr<TlsServerCredentials>&, std::string& why) {
  why = "a TLS server is not built for Windows";
  return nullptr;
}

}  // namespace tls
}  // namespace vexl
