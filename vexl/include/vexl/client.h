// The client of the file server: one TCP connection is one session.
//
//   vexl::TVEXLClient client;
//   client.SetServer("files.example:695");     // host[:port], resolved here
//   client.SetUsername("<INSTALL>");
//   client.SetTextEncoding("Unicode");
//   vexl::MemoryStream catalogue;
//   if (client.Download("\\setup\\catalogue.xml", &catalogue, 0) == vexl::tsSuccessed) ...
//
// The first command connects and logs in (handshake: ">SOCKET::" word, the
// encoding negotiation, ">LOGIN::" user, ">PASSWORD::" enciphered password,
// ">CRYPTOGRAM::" for users and administrators). A server answers
// ">LOGIN::" with exactly one line, ">IDENT::" + session identity, and every
// other command with lines up to ">READY". Every command holds the
// session's re-entrant lock from its command line to the end of its answer,
// so commands may come from several threads. No command throws: changes
// report a Boolean, listings a count (negative when the connection ended
// early), transfers a TQXTransferState. LastRevert and LastInform keep the
// last reply word and information of the last exchange; LastError says in
// words what failed last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexl/daynumber.h"
#include "vexl/connection.h"
#include "vexl/core.h"
#include "vexl/pathinfo.h"
#include "vexl/stream.h"

namespace vexl {

// The login station of a session; commands demand a minimum.
enum TQXStation : std::uint8_t {
  sttUnknown,    // not connected, or the connection was lost
  sttNone,       // connected; handshake running or login refused
  sttAnonymous,  // logged in with a class other than ADMIN or USER
  sttUser,
  sttAdmin,
};

// How the reply reader reads one answer.
enum TQXReplyMode : std::uint8_t {
  rmReady,      // up to ">READY"; 1 when it came, else 0
  rmSuccessed,  // up to ">READY"; the number of ">SUCCESSED" lines
  rmOneLine,    // exactly one line; 1 when one was read
  rmList,       // up to ">READY"; the number of data lines, negated (or
                // -1 when there were none) when the connection ended first
  rmProgress,   // up to ">READY"; ">SUCCESSED" count, ">WAIT" texts to the
                // callback
};

// Receives one line; the result is the callback's own.
using TQXGetStrFunc = std::function<int(const std::string&)>;
using TNotifyEvent = std::function<void()>;

// Hands listing lines to a callback with every "/" turned into "\".
class TVEXLPathLocal {
 public:
  explicit TVEXLPathLocal(TQXGetStrFunc ACallback) : FCallback(std::move(ACallback)) {}
  // -1 without a callback, else the callback's result.
  int GetPath(const std::string& S) const;

 private:
  TQXGetStrFunc FCallback;
};


class TVEXLClient : private CoreObserver {
 public:
  static constexpr std::uint16_t kDefaultPort = 695;

  TVEXLClient();
  ~TVEXLClient();
  TVEXLClient(const TVEXLClient&) = delete;
  TVEXLClient& operator=(const TVEXLClient&) = delete;

  // --- settings -----------------------------------------------------------
  // The server as host or host ":" port ("." or empty: 127.0.0.1; a port
  // that is no number or 0: 695). The host is resolved when this is set; a
  // change closes the session.
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AServer);
  const std::string& Host() const { return FHost; }
  std::uint16_t Port() const { return FPort; }
  IPFamily IPVersion() const { return FIPVersion; }
  // The host as it was named (no port, no brackets): what a certificate is
  // checked against.
  const std::string& HostName() const { return FHostName; }

  // Transport security of the connection (vexl/tls.h); a change closes
  // the session.
  const TlsClientSettings& Tls() const { return FTls; }
  void SetTls(const TlsClientSettings& ASettings);

  // The HTTP proxy the connection goes through (vexl/proxy.h); a host
  // its bypass list names is reached directly. A change closes the session.
  const ProxySettings& Proxy() const { return FProxy; }
  void SetProxy(const ProxySettings& ASettings);

  // Every setting of another client that a further session of the same
  // work needs: server, socket word, credentials, encoding, time-outs, TLS
  // and proxy. The session itself is not copied.
  void TakeSettingsOf(const TVEXLClient& AOther);

  // Word of the socket query; "WHO" when empty.
  std::string SocketWord() const { return FSocketWord.empty() ? "WHO" : FSocketWord; }
  void SetSocketWord(const std::string& AWord) { FSocketWord = AWord; }

  // Credentials: a change closes the session. The user name ignores a
  // change of letter case alone.
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& Cryptogram() const { return FCryptogram; }
  void SetCryptogram(const std::string& AValue);
  // Whether a password or cryptogram that is not empty may go out on a
  // connection outside TLS (off by default). The string cipher turns them
  // back into text with the key material every copy of the client holds,
  // so outside TLS whoever is on the path, or a server that only pretends
  // to be the one meant, reads them. Without this setting such a login is
  // refused by the client before the password goes out (the session stays
  // connected with no login, LastError says why and WithheldSecret names
  // what was kept back); so are a change of password or cryptogram and an
  // account update that carries a password. Logins without a password (the
  // installer's) are not touched.
  bool PasswordOutsideTls() const { return FPasswordOutsideTls; }
  void SetPasswordOutsideTls(bool AValue);

  bool UIClient() const { return FUIClient; }
  void SetUIClient(bool AValue) { FUIClient = AValue; }

  // The wanted line encoding by name ("UTF8", "Unicode", ...). While
  // connected a change is negotiated at once and adopted only when the
  // server agrees.
  std::string TextEncoding() const { return TextEncodingName(FEncoding); }
  void SetTextEncoding(const std::string& AName);

  // The transfer engine: a linked one (not owned), or an inner one the
  // client makes for itself when none is linked.
  TVEXLCore* VEXLCore() const { return FVEXLCore; }
  void SetVEXLCore(TVEXLCore* ACore);
  // A linked engine that is destroyed tells the client, which disconnects
  // and forgets it. The engine in use, made on demand:
  TVEXLCore& Core();

  // Quiet time after the last command before the keep-alive line goes out
  // (30000 ms).
  int PulseInterval() const { return FPulseInterval; }
  void SetPulseInterval(int AMs) { FPulseInterval = AMs; }

  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int AMs) { FConnectTimeout = AMs; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int AMs);

  TNotifyEvent OnLock, OnUnlock, OnConnected, OnDisconnected;
  // Progress of transfers: the connection's work events.
  WorkHandlers& Work() { return FConnection.Work(); }

  // --- state ----------------------------------------------------------------
  TQXStation Station() const { return FStation; }
  bool Cryptogramed() const { return FCryptogramed; }
  std::uint64_t Identify() const { return FIdentify; }
  const std::string& LastRevert() const { return FLastRevert; }
  const std::string& LastInform() const { return FLastInform; }
  const std::string& LastError() const { return FLastError; }
  // "password" or "cryptogram" when the client kept one back last because
  // the connection is outside TLS (see PasswordOutsideTls); empty
  // otherwise.
  const std::string& WithheldSecret() const { return FWithheld; }
  vexl::Connection& Connection() { return FConnection; }

  // --- session --------------------------------------------------------------
  // Connects and runs the handshake; true when connected afterwards.
  bool Connect();
  // Closes the connection without waiting for the session lock. While a
  // command runs on another thread, that command is woken and ends with the
  // connection closed (tsConnect, a negative count, false).
  void Disconnect(bool ANotifyPeer = false);
  bool Connected() const { return FConnection.Connected(); }
  // The re-entrant session lock. Lock waits without limit.
  bool Lock();
  void Unlock();
  // Keep-alive step; call it periodically (a timer). Writes an empty line
  // after 30 seconds without a command, never while a command runs.
  void SocketPulse();

  std::string ServerName();
  std::string ServerVersion();
  std::uint16_t ServerProtocol();
  // Day number (days since 30 December 1899); today when the answer is no
  // number above 0.
  std::int32_t ServerDate();
  std::string ServerPath();
  std::uint32_t ServerProcess();

  // --- command runner ---------------------------------------------------------
  // Sends a command line (and its body, closed by ">END"), reconnecting
  // first when the session was lost. A line or body line holding a CR, LF
  // or zero byte is never sent: false, and LastError() says which.
  bool SendCommand(const std::string& ALine, TQXStation AMinStation,
                   const std::vector<std::string>* ABody = nullptr);
  bool SendLine(const std::string& ALine);
  int ReadReply(TQXReplyMode AMode, const TQXGetStrFunc& ACallback = {});
  std::string QueryValue(const std::string& ALine);
  int RunList(const std::string& ALine, TQXStation AMinStation, const TQXGetStrFunc& ACallback);
  bool RunJob(const std::string& ALine, const TQXGetStrFunc& ACallback);
  bool RunCommand(const std::string& ALine, const std::vector<std::string>* ABody = nullptr,
                  TQXStation AMinStation = sttNone);
  void CloseSession();
  // The key-schedule callback handed to the engine: the cryptogram followed
  // by the lower-cased user name as key text.
  void InitEncryptArray(PQXEncryptArray PEncryptArray, std::int32_t AIdentity);

  // --- downloads and listings -------------------------------------------------
  // ">DOWNLOAD::" + file [+ "|" + time point when not 0]. The announced path
  // is never used locally: the file goes to ADestFile (AFileName when
  // empty), which must be a full local path.
  TQXTransferState Download(const std::string& AFileName, const std::string& ADestFile,
                            TQXOverExistOption AOverExistOption, std::int64_t ATimePoint = 0);
  // Into a stream (emptied first); nullptr gives tsUnknown and sends nothing.
  // A name holding a CR, LF or zero byte gives tsUnallowed and sends nothing.
  TQXTransferState Download(const std::string& AFileName, Stream* AStream, std::int64_t ATimePoint = 0);
  // Into a stream only when the server's copy is wanted: with ADisaffinity
  // when its age differs from AAge, else when it is newer. On tsSuccessed
  // AAge and AAttr are the file's.
  TQXTransferState Download(const std::string& AFileName, Stream* AStream, std::uint32_t& AAge,
                            std::uint32_t& AAttr, std::int64_t ATimePoint, bool ADisaffinity);

  // Listings: every data line goes to the callback ("/" turned into "\",
  // except for Summed). The result is the number of lines when the answer
  // was complete, negative when the connection ended first, 0 when nothing
  // was sent. The vector forms clear the list and collect the lines.
  int List(const std::string& APath, const TQXGetStrFunc& ACallback);
  int ListDir(const std::string& APath, const TQXGetStrFunc& ACallback);
  int ListFile(const std::string& APath, const TQXGetStrFunc& ACallback);
  int Search(const std::string& APath, const TQXGetStrFunc& ACallback);
  int Summed(const std::string& APath, const TQXGetStrFunc& ACallback);
  int List(const std::string& APath, std::vector<std::string>& AStrings);
  int ListDir(const std::string& APath, std::vector<std::string>& AStrings);
  int ListFile(const std::string& APath, std::vector<std::string>& AStrings);
  int Search(const std::string& APath, std::vector<std::string>& AStrings);
  int Summed(const std::string& APath, std::vector<std::string>& AStrings);

  // --- command catalogue (vexl/commands.h; vexl/src/client_commands.cpp) ------
  // Each builds one command line from the catalogue's word and runs it with
  // the catalogue's runner and minimum station: changes report true when at
  // least one ">SUCCESSED" came; lists the number of lines (negative when
  // the connection ended first, 0 when nothing was sent; the vector forms
  // clear the list first); jobs hand every ">WAIT" text to the callback and
  // send nothing without one. Below the minimum station nothing is sent.
  bool Mkdir(const std::string& APath);
  bool Erase(const std::string& APath);
  bool Erase(const std::vector<std::string>& APaths);
  // The callback is not used: the server answers in one go.
  bool CopyTo(const std::string& AFileName, const std::string& ADestPath, const TQXGetStrFunc& FCallback = {});
  bool MoveTo(const std::string& AFileName, const std::string& ADestPath, const TQXGetStrFunc& FCallback = {});
  bool Rename(const std::string& APath, const std::string& ANewName);

  // Level 0 leaves the level out; otherwise it goes before the file name
  // for servers below protocol 20 and after it from 20 on.
  bool Compress(const std::string& AFileName, const TQXGetStrFunc& FCallback, std::uint8_t ACompressLevel);
  bool Decompress(const std::string& AFileName, const TQXGetStrFunc& FCallback);
  bool Encrypt(const std::string& AFileName, const TQXGetStrFunc& FCallback);
  bool Decryption(const std::string& AFileName, const TQXGetStrFunc& FCallback);
  bool Clean(const std::string& APath, const std::string& AFile, std::int32_t AReserveDay, bool AChilds,
             const TQXGetStrFunc& FCallback);

  // Uploads (client_upload.cpp; the transfer is the send engine's,
  // TVEXLCore::SendFile and SendStream): a local file to ADestFile
  // (AFileName when empty), or the bytes of a stream with the age AFileAge
  // (0: now). ACompressLevel 0 to 7 compresses on the way, AEncrypt
  // enciphers with the session's cryptogram (tsUnallowed without an
  // accepted one, nothing sent), AHistory asks the server to keep its old
  // copy as a history copy. Below an anonymous login, or with a name holding
  // a CR, LF or zero byte: tsUnallowed, nothing sent. LastRevert and
  // LastInform keep the server's word that ended the exchange.
  TQXTransferState Upload(const std::string& AFileName, const std::string& ADestFile, std::uint8_t ACompressLevel,
                          bool AEncrypt, bool AHistory);
  TQXTransferState Upload(Stream* AStream, const std::string& ADestFile, std::uint32_t AFileAge,
                          std::uint8_t ACompressLevel, bool AEncrypt, bool AHistory);

  // Both keep the session open; on success the new secret is this
  // client's own (ChangeCryptogram also sets Cryptogramed).
  bool ChangePassword(const std::string& APassword);
  bool ChangeCryptogram(const std::string& ACryptogram);
  int InfoList(const std::string& AUsername, const TQXGetStrFunc& FCallback);
  int InfoList(const std::string& AUsername, std::vector<std::string>& AStrings);
  bool InfoUpdate(const std::string& AUsername, const std::vector<std::string>& AStrings);
  // Lines with "/" turned into "\".
  int CategoryList(const std::string& AUserName, const TQXGetStrFunc& FCallback);
  int CategoryList(const std::string& AUserName, std::vector<std::string>& AStrings);
  int UserList(const std::string& ACategory, const TQXGetStrFunc& FCallback);
  int UserList(const std::string& ACategory, std::vector<std::string>& AStrings);
  int ExtendFields(const TQXGetStrFunc& FCallback);
  int ExtendFields(std::vector<std::string>& AStrings);
  bool UserErase(const std::string& AUsername);

  int GroupList(const TQXGetStrFunc& FCallback);
  int GroupList(std::vector<std::string>& AStrings);
  bool GroupJoin(const std::string& AGroupName);
  bool GroupQuit(const std::string& AGroupName);
  bool GroupErase(const std::string& AGroupName);
  int LeaguerList(const TQXGetStrFunc& FCallback);
  int LeaguerList(std::vector<std::string>& AStrings);
  bool LeaguerGrant(const std::string& AUsername, bool AGrant);
  bool LeaguerErase(const std::string& AUsername);
  int ShareList(const TQXGetStrFunc& FCallback);
  int ShareList(std::vector<std::string>& AStrings);
  int GrantList(const std::string& AShareName, const TQXGetStrFunc& FCallback);
  int GrantList(const std::string& AShareName, std::vector<std::string>& AStrings);
  bool ShareGrant(const std::string& AShareName, const std::string& APath, const std::vector<std::string>& AStrings);
  bool ShareErase(const std::string& AShareName);
  bool WorkNotify(const std::string& AMessage);

  // ">DEVICE" from protocol 20 on, ">DRIVES" below.
  int DeviceList(const TQXGetStrFunc& FCallback);
  int DeviceList(std::vector<std::string>& AStrings);
  bool DeviceAdd(const std::string& ARemotePath);
  bool DeviceRemove(std::uint16_t ANumber);
  int ConfigList(const TQXGetStrFunc& FCallback);
  int ConfigList(std::vector<std::string>& AStrings);
  // False without sending for an empty list.
  bool ConfigUpdate(const std::vector<std::string>& AStrings);
  int OnlineList(const TQXGetStrFunc& FCallback);
  int OnlineList(std::vector<std::string>& AStrings);
  bool OnlineKill(std::int32_t AId);
  // The day limit and user name do not travel: the server sends its notices.
  int NotifyList(std::uint16_t ADayLimit, const std::string& AUsername, const TQXGetStrFunc& FCallback);
  int NotifyList(std::uint16_t ADayLimit, const std::string& AUsername, std::vector<std::string>& AStrings);
  int EventList(const TQXGetStrFunc& FCallback);
  int EventList(std::vector<std::string>& AStrings);
  int EventDetail(const std::string& ALogFile, const TQXGetStrFunc& FCallback);
  int EventDetail(const std::string& ALogFile, std::vector<std::string>& AStrings);
  bool ServerShutdown(bool ARestart);
  friend struct CatalogueAccess;

 private:
  // The linked engine is going: disconnect and forget it.
  void CoreDestroyed(TVEXLCore& ACore) override;
  void ResolveServerHost(const std::string& AHost);
  void Handshake();
  void DisconnectedHook();
  // Whether a secret may go out on this connection: empty, inside TLS, or
  // allowed outside it. Else LastError and WithheldSecret say why not.
  bool SecretMayGo(const std::string& ASecret, const char* AWhat);
  int RunPathList(const std::string& ALine, const TQXGetStrFunc& ACallback, bool AConvert);
  // What a download does when the server announces the file: handed the
  // parsed path information, it gives the transfer state and sets
  // AEngineRan once the engine has the transfer.
  using UploadFunc = std::function<TQXTransferState(TQXPathInfo& AInfo, bool& AEngineRan)>;
  // The ">DOWNLOAD" command and its answer, under the session lock; never
  // throws.
  TQXTransferState RunDownload(const std::string& AFileName, std::int64_t ATimePoint,
                               const UploadFunc& AOnUpload);
  TQXTransferState DownloadStream(const std::string& AFileName, Stream* AStream, std::int64_t ATimePoint,
                                  std::uint32_t* AAge, std::uint32_t* AAttr, bool ADisaffinity);
  static std::string DownloadLine(const std::string& AFileName, std::int64_t ATimePoint);
  // The send engine's part of both uploads, under the session lock.
  using SendFunc = std::function<TQXTransferState(TVEXLCore& ACore, std::uint8_t AFlags, HolderReport& AReport)>;
  TQXTransferState RunUpload(const std::string& ADestFile, std::uint8_t ACompressLevel, bool AEncrypt, bool AHistory,
                             const SendFunc& ASend);

  using TClock = std::chrono::steady_clock;

  vexl::Connection FConnection;
  std::unique_ptr<TVEXLCore> FInnerCore;
  TVEXLCore* FVEXLCore = nullptr;
  std::uint64_t FIdentify = 0;
  std::uint16_t FProtocol = 0;
  TQXStation FStation = sttUnknown;
  std::string FServer;
  std::string FHostName;
  TlsClientSettings FTls;
  ProxySettings FProxy;
  std::string FHost = "127.0.0.1";
  std::uint16_t FPort = kDefaultPort;
  IPFamily FIPVersion = IPFamily::IPv4;
  std::string FSocketWord = "WHO";
  std::string FUsername, FPassword, FCryptogram;
  bool FUIClient = false;
  bool FPasswordOutsideTls = false;
  std::string FWithheld;      // what SecretMayGo kept back last
  std::string FLoginRefusal;  // why the session has no login, for the commands it then refuses
  bool FCryptogramed = false;
  bool FReadyRead = false;  // the last ReadReply stopped at ">READY"
  bool FInHandshake = false;  // a lost connection ends the handshake, never restarts it
  std::string FLastRevert, FLastInform, FLastError;
  TTextEncoding FEncoding = TTextEncoding::UTF8;
  TClock::time_point FPulseStamp{};
  TClock::time_point FCheckStamp{};
  int FPulseInterval = 30000;
  int FConnectTimeout = 3000;
  int FReadTimeout = 3000;
  std::recursive_timed_mutex FLock;
};

}  // namespace vexl
