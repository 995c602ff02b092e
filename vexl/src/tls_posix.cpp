// TLS on POSIX: OpenSSL, on the connection's own non-blocking socket. The
// socket is read and written through a small BIO of ours, so that a write
// to a peer that has gone never raises SIGPIPE in the program (OpenSSL's
// own socket BIO writes without MSG_NOSIGNAL).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tls_layer.h"

namespace vexl {

namespace {

// Every error OpenSSL has queued, oldest first; the queue is left empty.
std::string OpenSslErrors() {
  // Collects the whole queue into one string joined by "; ". With nothing queued it returns "no
  // reason given", so a message built from it never ends in a bare colon.
  std::string out;
  char buf[256];
  // ERR_get_error pops the oldest code and returns 0 once the queue is empty, which ends the loop.
  // ERR_error_string_n cuts each entry to fit the 256-byte buffer.
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no reason given" : out;
}

// SHA-256 of the certificate's DER-encoded public key info. A client pin is compared against this
// value, and Load shows it as the server's pin.
std::array<std::uint8_t, 32> KeyDigest(X509* cert) {
  std::array<std::uint8_t, 32> digest{};
  unsigned char* der = nullptr;
  // With a null *der, i2d_X509_PUBKEY allocates the buffer itself and returns its length, or a
  // value of zero or less on failure.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len > 0) {
    unsigned int size = 0;
    EVP_Digest(der, std::size_t(len), digest.data(), &size, EVP_sha256(), nullptr);
  }
  // OPENSSL_free accepts null, so this one call covers both the success and the failure path.
  OPENSSL_free(der);
  return digest;
}

// What an OpenSSL print function writes, as text.
template <typename Print>
std::string Printed(Print&& print) {
  // A memory BIO collects what print writes. BIO_get_mem_data only points into the BIO's memory,
  // so the string must be copied out before BIO_free releases it.
  BIO* mem = BIO_new(BIO_s_mem());
  print(mem);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  // A length of zero or less gives an empty string rather than a construction from a possibly null
  // pointer.
  std::string out(data, std::size_t(n > 0 ? n : 0));
  BIO_free(mem);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  return Printed([&](BIO* mem) { ASN1_TIME_print(mem, t); });
}

std::string NameText(X509_NAME* name) {
  // One-line form of a distinguished name. Clearing ASN1_STRFLGS_ESC_MSB keeps bytes above 0x7F as
  // they are instead of escaping them, so UTF-8 names print as text.
  return Printed([&](BIO* mem) { X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB); });
}

// The names a certificate is for: its DNS and IP alternative names, else
// its common name.
std::string NamesOf(X509* cert) {
  std::string out;
  // X509_get_ext_d2i returns a freshly decoded stack, or null when there is no alternative-name
  // extension. The loop condition tests names on each turn, so a null stack skips the loop.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (g->type == GEN_DNS) {
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                 std::size_t(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(g->d.iPAddress);
      const int len = ASN1_STRING_length(g->d.iPAddress);
      if (len == 4)
        one = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
              std::to_string(ip[3]);
      else
        one = "an IPv6 address";
    }
    // Other name types, such as email or URI, leave one empty and are skipped. So is an empty DNS
    // name.
    if (one.empty()) continue;
    if (!out.empty()) out += ", ";
    out += one;
  }
  GENERAL_NAMES_free(names);
  if (out.empty()) {
    // The common name is used only when no DNS or IP name was listed. It is cut to 255 characters
    // by the buffer.
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) out = cn;
  }
  return out.empty() ? "no name" : out;
}

// The suites of TLS 1.2 a server offers: forward-secret (ECDHE, and DHE
// for older Windows clients with an RSA key) with authenticated encryption
// (GCM, ChaCha20-Poly1305), in the order the server prefers them.
constexpr char kServerCiphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256";

// The passphrase callback of a server's key: none is given, and that it
// was asked for is noted.
int NoPassphrase(char*, int, int, void* asked) {
  // Returning -1 makes the key read fail instead of prompting. The flag lets Load tell a
  // passphrase-protected key from other read errors.
  if (asked) *static_cast<bool*>(asked) = true;
  return -1;
}

// --- the socket BIO -----------------------------------------------------------

int SocketOf(BIO* b) { return int(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// A send interrupted by a signal is retried. EAGAIN or EWOULDBLOCK sets the retry-write flag,
// which SSL_get_error turns into SSL_ERROR_WANT_WRITE, so the caller waits for writability instead
// of failing.
int BioWrite(BIO* b, const char* data, int size) {
  // Clearing first keeps a retry state from an earlier call out of this one's result.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(SocketOf(b), data, std::size_t(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return int(n);
}

// Mirrors BioWrite for reading. A recv result of 0 (the peer closed) carries no retry flag, so
// OpenSSL sees the end of the stream.
int BioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(SocketOf(b), data, std::size_t(size), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return int(n);
}

// Nothing is buffered here, so a flush reports success (1). Every other control, pending-byte
// queries included, answers 0.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised so that reads and writes go through. The socket itself is stored later
// by NewSocketBio.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* NewSocketBio(tls::Socket socket) {
  // The method is built once, on first use, and shared by every socket BIO. It is never freed. The
  // fresh index, combined with SOURCE_SINK, gives the BIO its own type.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexl socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // The socket number travels in the BIO's data pointer through intptr_t, and SocketOf casts it
  // back. No destroy callback is set, so freeing the BIO leaves the socket open.
  if (b) BIO_set_data(b, reinterpret_cast<void*>(std::intptr_t(socket)));
  return b;
}

// --- the layer -------------------------------------------------------------------

// What the chain check found wrong first, with the certificate it was about.
struct VerifyFailure {
  // Stays X509_V_OK until RecordFailure fills it. Handshake takes any other value as a failed
  // chain or name check.
  int Code = X509_V_OK;
  int Depth = 0;
  std::string Subject, Issuer, NotBefore, NotAfter, Names;
};

// Allocated once per process. It hangs each layer's VerifyFailure off its SSL, because the verify
// callback only receives the store context.
int VerifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Verify callback. Only the first failure is kept, since later ones find Code already set.
// Returning ok unchanged lets SSL_VERIFY_PEER abort the handshake. The certificate's details are
// kept as text for CheckFailure.
int RecordFailure(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  // The SSL is reached through the store context at OpenSSL's own index. A null SSL, or an SSL
  // with no record attached, makes this a no-op.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = ssl ? static_cast<VerifyFailure*>(SSL_get_ex_data(ssl, VerifyIndex())) : nullptr;
  if (failure && failure->Code == X509_V_OK) {
    failure->Code = X509_STORE_CTX_get_error(store);
    failure->Depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      failure->Subject = NameText(X509_get_subject_name(cert));
      failure->Issuer = NameText(X509_get_issuer_name(cert));
      failure->NotBefore = TimeText(X509_get0_notBefore(cert));
      failure->NotAfter = TimeText(X509_get0_notAfter(cert));
      failure->Names = NamesOf(cert);
    }
  }
  return ok;
}

// One TLS session over one socket, client or server. It is built by NewClient or NewServer, Attach
// must run before the first Handshake, and Read and Write follow once Handshake succeeds.
class OpenSslLayer final : public tls::Layer {
 public:
  // If SSL_new fails, FSsl stays null and Attach reports the failure.
  OpenSslLayer(SSL_CTX* context, bool server) : FServer(server) {
    FSsl = SSL_new(context);
    SSL_CTX_free(context);  // the session holds its own reference
  }
  // The server's: the credentials' context, shared.
  OpenSslLayer(std::shared_ptr<TlsServerCredentials> credentials)
      : FCredentials(std::move(credentials)), FServer(true) {
    // FCredentials keeps the shared context alive for as long as this session uses it.
    FSsl = SSL_new(static_cast<SSL_CTX*>(FCredentials->Native()));
  }
  ~OpenSslLayer() override { SSL_free(FSsl); }

  // Hands one BIO to the SSL for both directions; freeing the SSL frees the BIO. FFailure is a
  // member, so the pointer stored here stays valid for the layer's life.
  bool Attach(tls::Socket socket) {
    if (!FSsl) return false;
    BIO* bio = NewSocketBio(socket);
    if (!bio) return false;
    SSL_set_bio(FSsl, bio, bio);
    SSL_set_ex_data(FSsl, VerifyIndex(), &FFailure);
    return true;
  }
  SSL* Ssl() { return FSsl; }

  // Set by NewClient. With a pin, the key digest is the only check of the server.
  std::optional<std::array<std::uint8_t, 32>> Pin;
  std::string Host, Authorities;

  asio::error_code Handshake(tls::Want& want, std::string& why) override {
    ERR_clear_error();
    errno = 0;  // what a failed call leaves here is its own
    // Runs one step on the non-blocking socket per call. Only 1 means the handshake is complete.
    const int r = FServer ? SSL_accept(FSsl) : SSL_connect(FSsl);
    if (r == 1) {
      if (Pin) {
        X509* cert = SSL_get0_peer_certificate(FSsl);
        if (!cert) {
          why = "the server showed no certificate";
          return asio::error::access_denied;
        }
        const auto digest = KeyDigest(cert);
        if (digest != *Pin) {
          why = "the server's key is " + PinText(digest) + ", not the pinned " + PinText(*Pin);
          return asio::error::access_denied;
        }
      }
      return {};
    }
    // errno is saved at once because the calls that follow may change it.
    const int err = SSL_get_error(FSsl, r);
    const int saved = errno;
    // The direction tells the caller which readiness to wait for before calling Handshake again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      want = err == SSL_ERROR_WANT_WRITE ? tls::Want::Write : tls::Want::Read;
      ERR_clear_error();
      return asio::error::would_block;
    }
    // Tested before the socket cases: a failed check aborts the handshake, and the recorded reason
    // tells more than OpenSSL's generic error.
    if (FFailure.Code != X509_V_OK) {
      why = CheckFailure();
      ERR_clear_error();
      return asio::error::access_denied;
    }
    // A socket error such as ECONNRESET is returned as its own system code.
    if (err == SSL_ERROR_SYSCALL && saved != 0) {
      why = std::string("the connection failed: ") + std::strerror(saved);
      return asio::error_code(saved, asio::system_category());
    }
    // SYSCALL with errno 0, a clean close, or OpenSSL's unexpected-EOF reason all mean the peer
    // hung up mid-handshake.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ||
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      why = "the peer closed the connection during the handshake (does it speak TLS on this port?)";
      return asio::error::eof;
    }
    // The first error is peeked before OpenSslErrors empties the queue. These reasons come from a
    // plaintext reply, such as an HTTP server on the port.
    const unsigned long first = ERR_peek_error();
    const std::string errors = OpenSslErrors();
    if (ERR_GET_REASON(first) == SSL_R_WRONG_VERSION_NUMBER || ERR_GET_REASON(first) == SSL_R_HTTP_REQUEST ||
        ERR_GET_REASON(first) == SSL_R_PACKET_LENGTH_TOO_LONG)
      why = "the peer does not speak TLS (" + errors + ")";
    else
      why = "the handshake failed: " + errors;
    return asio::error::access_denied;
  }

  asio::error_code Read(void* data, std::size_t size, std::size_t& n, tls::Want& want) override {
    ERR_clear_error();
    errno = 0;
    n = 0;
    // On failure SSL_read_ex returns 0, which is the value Failure passes on to SSL_get_error.
    if (SSL_read_ex(FSsl, data, size, &n) == 1) return {};
    return Failure(0, want);
  }

  asio::error_code Write(const void* data, std::size_t size, std::size_t& n, tls::Want& want) override {
    ERR_clear_error();
    errno = 0;
    n = 0;
    if (SSL_write_ex(FSsl, data, size, &n) == 1) return {};
    return Failure(0, want);
  }

  // Sends close_notify once, without waiting for the peer's. Clearing the queue on both sides
  // keeps this shutdown's errors out of later calls.
  void Close() override {
    if (!SSL_is_init_finished(FSsl)) return;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
  }

  std::string Description() const override {
    return std::string(SSL_get_version(FSsl)) + " " + SSL_get_cipher_name(FSsl);
  }

  std::string LastWhy() const override { return FLastWhy; }

 private:
  // Maps a failed read or write to asio codes: WANT_READ and WANT_WRITE give would_block with a
  // direction, a clean close gives eof, and a socket error gives its errno, or eof when errno is
  // 0. Anything else sets FLastWhy and returns fault.
  asio::error_code Failure(int r, tls::Want& want) {
    const int err = SSL_get_error(FSsl, r);
    const int saved = errno;
    FLastWhy.clear();
    switch (err) {
      case SSL_ERROR_WANT_READ: want = tls::Want::Read; return asio::error::would_block;
      case SSL_ERROR_WANT_WRITE: want = tls::Want::Write; return asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return saved != 0 ? asio::error_code(saved, asio::system_category()) : asio::error::eof;
      default: break;
    }
    // A close without close_notify can come as SSL_ERROR_SSL with this reason. It is treated as
    // eof, like the socket case.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return asio::error::eof;
    }
    FLastWhy = "TLS failed: " + OpenSslErrors();
    return asio::error::fault;
  }

  std::string CheckFailure() const {
    const VerifyFailure& f = FFailure;
    // Depth 0 is the server's own certificate. At depth 1 with subject "CN=Example CA", whose
    // reads "the certificate of its issuer CN=Example CA".
    const std::string whose = f.Depth == 0 ? "the server's certificate" : "the certificate of its issuer " + f.Subject;
    switch (f.Code) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the server's certificate is for " + f.Names + ", not for " + Host;
      case X509_V_ERR_CERT_HAS_EXPIRED: return whose + " expired on " + f.NotAfter;
      case X509_V_ERR_CERT_NOT_YET_VALID: return whose + " is not valid before " + f.NotBefore;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED:
        // Every unknown-issuer case gives one message, naming where trust came from.
        return whose + " (issued by " + f.Issuer + ") is not signed by an authority trusted here (" + Authorities +
               ")";
      default:
        return whose + " does not verify: " + X509_verify_cert_error_string(f.Code);
    }
  }

  std::shared_ptr<TlsServerCredentials> FCredentials;
  SSL* FSsl = nullptr;
  bool FServer;
  VerifyFailure FFailure;
  std::string FLastWhy;
};

}  // namespace

Expected<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::Load(const std::string& certFile,
                                                                           const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return Error::Fail("cannot set up TLS: " + OpenSslErrors());
  std::shared_ptr<TlsServerCredentials> made(new TlsServerCredentials());
  // made owns the context from here, so each error return below frees it through the destructor.
  made->FNative = context;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Partial writes let SSL_write_ex report part of a buffer. The moving-buffer mode accepts a
  // retry with the same bytes at another address after would_block.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // TLS 1.2 offers only forward-secret AEAD suites, chosen in our order;
  // TLS 1.3 has no others.
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Lets OpenSSL pick DH parameters to suit the key, which the DHE suites in the list need.
  SSL_CTX_set_dh_auto(context, 1);
  // This succeeds when at least one listed suite is usable. TLS 1.3 suites are set apart and are
  // not affected.
  if (SSL_CTX_set_cipher_list(context, kServerCiphers) != 1)
    return Error::Fail("cannot set up TLS: none of the ciphers " + std::string(kServerCiphers) +
                       " is available: " + OpenSslErrors());
  // A key file is read without a terminal: at start, and on SIGHUP from
  // the thread that waits for signals, where nobody can type. A key with a
  // passphrase is refused, never prompted for.
  bool askedForPassphrase = false;
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  // The flag's address is set only around the key read and cleared right after, since the context
  // outlives this local.
  SSL_CTX_set_default_passwd_cb_userdata(context, &askedForPassphrase);
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1)
    return Error::Fail("cannot read the certificate file " + certFile + ": " + OpenSslErrors());
  const int keyRead = SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  // Refused as passphrase-protected only if the callback was called. Other failures report
  // OpenSSL's queue.
  if (keyRead != 1 && askedForPassphrase) {
    ERR_clear_error();
    return Error::Fail("cannot read the private key file " + keyFile +
                       ": it is protected by a passphrase, which the server never asks for (it reads the key "
                       "again on SIGHUP, with nobody at a terminal); give it the key without one");
  }
  if (keyRead != 1)
    return Error::Fail("cannot read the private key file " + keyFile + ": " + OpenSslErrors());
  if (SSL_CTX_check_private_key(context) != 1)
    return Error::Fail("the private key in " + keyFile + " does not belong to the certificate in " + certFile);
  // From the loaded leaf: a summary line and the pin text for display.
  X509* cert = SSL_CTX_get0_certificate(context);
  made->FSummary = NameText(X509_get_subject_name(cert)) + " for " + NamesOf(cert) + ", valid until " +
                   TimeText(X509_get0_notAfter(cert));
  made->FPin = PinText(KeyDigest(cert));
  return made;
}

TlsServerCredentials::~TlsServerCredentials() { SSL_CTX_free(static_cast<SSL_CTX*>(FNative)); }

namespace tls {

std::unique_ptr<Layer> NewClient(Socket socket, const TlsClientSettings& settings, const std::string& host,
                                 std::string& why) {
  ERR_clear_error();
  std::optional<std::array<std::uint8_t, 32>> pin;
  // An empty setting means no pin. A malformed pin refuses the connection instead of running
  // unpinned.
  if (!settings.Pin.empty() && !(pin = ParsePin(settings.Pin))) {
    why = "the pin " + settings.Pin + " is not sha256: and 44 base64 or 64 hexadecimal digits";
    return nullptr;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    why = "cannot set up TLS: " + OpenSslErrors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The chain and name are checked only with neither Insecure nor a pin. With a pin, Handshake's
  // digest comparison decides alone.
  const bool checkChain = !settings.Insecure && !pin;
  if (checkChain) {
    // A CA file replaces the system's default paths rather than adding to them.
    const int loaded = settings.CaFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                               : SSL_CTX_load_verify_locations(context, settings.CaFile.c_str(), nullptr);
    if (loaded != 1) {
      why = (settings.CaFile.empty() ? std::string("cannot load the system's certificate authorities")
                                     : "cannot read the certificate authorities in " + settings.CaFile) +
            ": " + OpenSslErrors();
      SSL_CTX_free(context);
      return nullptr;
    }
  }
  // The layer's SSL holds the context from here, so later returns free it through the layer.
  auto layer = std::make_unique<OpenSslLayer>(context, false);
  const std::string name = settings.ServerName.empty() ? host : settings.ServerName;
  layer->Host = name;
  layer->Pin = pin;
  layer->Authorities = settings.CaFile.empty() ? "the system's store" : "the authorities in " + settings.CaFile;
  if (!layer->Attach(socket)) {
    why = "cannot set up TLS: " + OpenSslErrors();
    return nullptr;
  }
  SSL* ssl = layer->Ssl();
  asio::error_code ec;
  // An address literal gets no SNI, and is checked as an IP name below.
  asio::ip::make_address(name, ec);
  const bool isAddress = !ec;
  // SNI is sent only for host names that UncheckableHost accepts.
  if (!isAddress && UncheckableHost(name).empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (checkChain) {
    // A check that cannot be set refuses the server: without it any
    // certificate of a trusted authority would do.
    if (const std::string uncheckable = UncheckableHost(name); !uncheckable.empty()) {
      why = "the server's certificate cannot be checked: " + uncheckable;
      return nullptr;
    }
    // A failed check aborts the handshake, and RecordFailure keeps its reason.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, RecordFailure);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // "*" only as a whole leftmost label; the common name counts only
    // where the certificate has no DNS name (OpenSSL's own rule).
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // X509_VERIFY_PARAM_set1_ip_asc compares against IP alternative names, and
    // X509_VERIFY_PARAM_set1_host against DNS names.
    const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (set != 1) {
      ERR_clear_error();
      why = "the server's certificate cannot be checked: OpenSSL takes no " +
            std::string(isAddress ? "address " : "host name ") + name + " to check it against";
      return nullptr;
    }
  } else {
    // With Insecure or a pin, OpenSSL checks nothing about the certificate.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  return layer;
}

// Every connection gets its own SSL from the shared context of the credentials, which the layer
// keeps.
std::unique_ptr<Layer> NewServer(Socket socket, const std::shared_ptr<TlsServerCredentials>& credentials,
                                 std::string& why) {
  ERR_clear_error();
  auto layer = std::make_unique<OpenSslLayer>(credentials);
  if (!layer->Attach(socket)) {
    why = "cannot set up TLS: " + OpenSslErrors();
    return nullptr;
  }
  return layer;
}

}  // namespace tls
}  // namespace vexl
