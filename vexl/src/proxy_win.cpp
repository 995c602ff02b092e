// The proxy Windows is set to use, and a 407 answered with the user's own
// logon.
//
//   user's Internet settings ── PAC file named, or automatic detection ──> WinHttpGetProxyForUrl
//            │                      (nothing found, or the script fails)
//            └── proxy and exceptions typed in ──> ProxyFromWindowsList / WindowsProxyBypassed
//   no user settings (or nothing above applies) ──> the machine's WinHTTP setting
//
//   CONNECT ──> 407 Negotiate|NTLM ──> AcquireCredentialsHandle(current user)
//           <── CONNECT + token (InitializeSecurityContext) ──> 407 + challenge ──> ... ──> 200
#include <windows.h>
#include <winhttp.h>
#define SECURITY_WIN32
#include <security.h>

#include <memory>

#include "vexl/error.h"
#include "vexl/proxy.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// WinHTTP's own errors have no text in the system's message table.
std::string WinHttpErrorText(DWORD code) {
  // The listed codes get a fixed wording about the proxy script. Any other code falls to the
  // default below.
  switch (code) {
    case ERROR_WINHTTP_AUTODETECTION_FAILED: return "automatic detection found no proxy script";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: return "the proxy script could not be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return "the proxy script does not run";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address of the proxy script has a scheme WinHTTP does not fetch";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the name of the proxy script's server does not resolve";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the proxy script's server refuses the connection";
    case ERROR_WINHTTP_TIMEOUT: return "the proxy script did not come in time";
    // Any other code gets the system's text with its number appended, so code 5 yields that text
    // followed by " (5)". A code with no system text still shows its number.
    default: return SystemErrorText(std::int32_t(code)) + " (" + std::to_string(code) + ")";
  }
}

// WinHTTP hands these strings back allocated with GlobalAlloc, so GlobalFree releases them. Null
// fields, left by a failed or partial query, are skipped.
void FreeText(LPWSTR text) {
  if (text) GlobalFree(text);
}

// A null wide string becomes empty, so callers can test emptiness instead of null.
std::string Text(LPCWSTR text) { return text ? Narrow(text) : std::string(); }

// Reads the user's settings once. Config starts zeroed, so when the read fails and Read is false
// the destructor finds only null pointers and frees nothing.
struct UserSettings {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG Config{};
  bool Read = false;
  UserSettings() { Read = WinHttpGetIEProxyConfigForCurrentUser(&Config) != FALSE; }
  ~UserSettings() {
    FreeText(Config.lpszAutoConfigUrl);
    FreeText(Config.lpszProxy);
    FreeText(Config.lpszProxyBypass);
  }
};

// Owns the proxy and bypass strings that a WinHTTP query fills in, so every return path of
// WindowsProxyFor frees them.
struct ProxyInfo {
  WINHTTP_PROXY_INFO Info{};
  ~ProxyInfo() {
    FreeText(Info.lpszProxy);
    FreeText(Info.lpszProxyBypass);
  }
};

// Closes the session at scope exit, so each return in WindowsProxyFor releases it. A null handle
// from a failed open is left alone.
struct InternetHandle {
  HINTERNET H = nullptr;
  ~InternetHandle() {
    if (H) WinHttpCloseHandle(H);
  }
};

// A named proxy with its exceptions: the proxy for HOST:PORT, or direct.
Expected<ProxySettings> Named(const std::string& list, const std::string& bypass, const std::string& host,
                              std::uint16_t port, bool tls, const std::string& from, std::string* source) {
  // The exceptions are tested before the list is parsed, so a host among them goes direct even
  // when the list cannot be parsed.
  if (WindowsProxyBypassed(host, port, bypass)) {
    if (source) *source = "direct: " + host + " is among the exceptions of " + from;
    return ProxySettings{};
  }
  Expected<ProxySettings> p = ProxyFromWindowsList(list, tls);
  // The parse error is prefixed with the setting it came from, so the message says which setting
  // is at fault.
  if (!p) return Error::Fail(from + ": " + p.error().Message());
  if (source) *source = p->Enabled() ? "the proxy " + p->Address() + " of " + from : "direct, as " + from + " says";
  // Only a real proxy gets an authenticator. The lambda copies the host and the tls flag and
  // builds a fresh UserLogon each time it is called.
  if (p->Enabled()) {
    const std::string proxyHost = p->Host;
    p->Authenticator = [proxyHost, tls] { return UserAuthenticator(proxyHost, tls); };
  }
  return p;
}

// Answers a proxy's 407 with the current user's Windows logon through SSPI. The first Answer picks
// the scheme and acquires credentials, and each later Answer feeds the proxy's challenge into the
// same security context. The destructor releases only the handles that were actually obtained.
class UserLogon final : public ProxyAuthenticator {
 public:
  UserLogon(std::string proxyHost, bool tls) : FProxyHost(std::move(proxyHost)), FTls(tls) {}
  ~UserLogon() override {
    if (FHaveContext) DeleteSecurityContext(&FContext);
    if (FHaveCredentials) FreeCredentialsHandle(&FCredentials);
  }

  std::optional<std::string> Answer(const ProxyAnswer& answer, std::string& why) override {
    // An empty scheme marks the first 407 of an exchange. Later calls must keep to the scheme
    // chosen here.
    if (FScheme.empty()) {
      FScheme = OfferedScheme(answer, {"Negotiate", "NTLM"});
      if (FScheme.empty()) {
        // Basic is checked only to word the refusal; it is never answered.
        if (!OfferedScheme(answer, {"Basic"}).empty())
          why = FTls ? "it takes only Basic credentials, and there is no password to give it without asking the user"
                     : "it takes only Basic credentials, which would cross the network unprotected, and there is no "
                       "password to give it without asking the user";
        else
          why = "it asks for no scheme the user's logon can answer (Negotiate or NTLM)";
        return std::nullopt;
      }
      std::wstring package = Wide(FScheme);
      TimeStamp expiry{};
      // With no principal and no auth data, SSPI uses the calling user's logon for the package
      // that the scheme names.
      const SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                          nullptr, nullptr, nullptr, &FCredentials, &expiry);
      if (s != SEC_E_OK) {
        why = "it asks for " + FScheme + ", and the user's logon cannot be used for it: AcquireCredentialsHandle " +
              SecurityText(s);
        return std::nullopt;
      }
      FHaveCredentials = true;
      // The first token is made without input, since there is no challenge yet.
      return Step({}, why);
    }
    // A later 407 must carry a challenge for the same scheme; a change of scheme mid-exchange ends
    // it.
    const std::optional<std::string> token = ChallengeToken(answer, FScheme);
    if (!token) {
      why = "it no longer asks for " + FScheme + ", the scheme the exchange began with";
      return std::nullopt;
    }
    // An empty challenge, or a 407 after the context has finished, means the proxy rejected the
    // last token. Stopping here keeps the exchange from looping.
    if (token->empty() || FComplete) {
      why = "it refused the user's logon (" + FScheme + ")";
      return std::nullopt;
    }
    return Step(*token, why);
  }
  // Until a 407 has been answered, Negotiate is reported.
  std::string Scheme() const override { return FScheme.empty() ? "Negotiate" : FScheme; }

 private:
  static std::string SecurityText(SECURITY_STATUS s) {
    char code[16];
    // "0x" and eight hex digits are ten characters, which fit with the terminator in the 16-byte
    // buffer.
    wsprintfA(code, "0x%08lX", static_cast<unsigned long>(s));
    return "failed (" + SystemErrorText(std::int32_t(s)) + ", " + code + ")";
  }

  // Runs one leg of InitializeSecurityContext. It returns the header value to send, or nullopt
  // with why set.
  std::optional<std::string> Step(std::string input, std::string& why) {
    SecBuffer in{ULONG(input.size()), SECBUFFER_TOKEN, input.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    // The service principal is built from the proxy host, so host gw gives HTTP/gw.
    std::wstring target = L"HTTP/" + Wide(FProxyHost);
    ULONG attributes = 0;
    TimeStamp expiry{};
    // The first leg passes no context and no input. Later legs pass the existing context and the
    // challenge, and the updated context is written back into FContext.
    SECURITY_STATUS s = InitializeSecurityContextW(
        &FCredentials, FHaveContext ? &FContext : nullptr, target.data(), ISC_REQ_ALLOCATE_MEMORY, 0,
        SECURITY_NATIVE_DREP, FHaveContext ? &inDesc : nullptr, 0, &FContext, &outDesc, &attributes, &expiry);
    // ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate the output token. This owner frees it with
    // FreeContextBuffer on every return, and does nothing when no buffer was allocated.
    std::unique_ptr<void, SECURITY_STATUS(SEC_ENTRY*)(PVOID)> owned(out.pvBuffer, FreeContextBuffer);
    // Negative statuses are failures. The positive SEC_I_ codes still carry a token to send.
    if (s < 0) {
      why = "the user's logon could not answer its " + FScheme + " challenge: InitializeSecurityContext " +
            SecurityText(s);
      return std::nullopt;
    }
    FHaveContext = true;
    // These two statuses require CompleteAuthToken on the output before it is sent.
    if (s == SEC_I_COMPLETE_NEEDED || s == SEC_I_COMPLETE_AND_CONTINUE) CompleteAuthToken(&FContext, &outDesc);
    // SEC_E_OK or COMPLETE_NEEDED means no further leg is expected, so Answer treats any following
    // 407 as a refusal.
    FComplete = s == SEC_E_OK || s == SEC_I_COMPLETE_NEEDED;
    if (!out.pvBuffer || out.cbBuffer == 0) {
      why = "the user's logon gave no " + FScheme + " token to answer it with";
      return std::nullopt;
    }
    // The header value is the scheme, a space and the base64 token, for example "NTLM " followed
    // by the encoded bytes.
    return FScheme + " " + Base64Encode(std::string_view(static_cast<const char*>(out.pvBuffer), out.cbBuffer));
  }

  std::string FProxyHost;
  bool FTls;
  std::string FScheme;
  CredHandle FCredentials{};
  CtxtHandle FContext{};
  // These flags record which SSPI handles exist, so the destructor frees only those. FComplete
  // records that the context needs no further leg.
  bool FHaveCredentials = false, FHaveContext = false, FComplete = false;
};

}  // namespace

std::unique_ptr<ProxyAuthenticator> UserAuthenticator(const std::string& proxyHost, bool tls) {
  return std::make_unique<UserLogon>(proxyHost, tls);
}

// Tries, in order, the user's proxy script or automatic detection, the user's typed proxy list,
// the machine's WinHTTP default, and finally direct. When source is given, it receives a sentence
// naming the setting used and why earlier ones were passed over.
Expected<ProxySettings> WindowsProxyFor(const std::string& host, std::uint16_t port, bool tls, std::string* source) {
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string url = std::string(tls ? "https" : "http") + "://" + bracketed + ":" + std::to_string(port) + "/";
  std::string scriptFailure;
  const UserSettings user;
  // A script is tried only when the settings were read and either name a script or ask for
  // detection.
  if (user.Read && (user.Config.fAutoDetect || user.Config.lpszAutoConfigUrl)) {
    const std::string script = Text(user.Config.lpszAutoConfigUrl);
    const std::string from = script.empty() ? std::string("the proxy script found by automatic detection")
                                            : "the proxy script " + script;
    InternetHandle session;
    // The session that fetches the script goes direct, because the proxy is what is being looked
    // up.
    session.H = WinHttpOpen(L"Setup", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // A PAC file's server that does not answer holds the installer up for
    // seconds, not WinHTTP's default minute.
    if (session.H) WinHttpSetTimeouts(session.H, 5000, 5000, 5000, 5000);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (user.Config.lpszAutoConfigUrl) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = user.Config.lpszAutoConfigUrl;
    }
    if (user.Config.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Detection asks both DHCP and DNS for the script's location.
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Lets WinHTTP answer a server that challenges the script download with the user's logon.
    options.fAutoLogonIfChallenged = TRUE;
    ProxyInfo info;
    const std::wstring wideUrl = Wide(url);
    if (!session.H) {
      scriptFailure = from + " was not asked: WinHttpOpen failed: " + WinHttpErrorText(GetLastError());
    } else if (WinHttpGetProxyForUrl(session.H, wideUrl.c_str(), &options, &info.Info)) {
      // A script answer naming no proxy, such as DIRECT, is final. The typed settings are then not
      // consulted.
      if (info.Info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !info.Info.lpszProxy) {
        if (source) *source = "direct, as " + from + " answers for " + url;
        return ProxySettings{};
      }
      // The script's answer goes through the same exception check and list parsing as typed
      // settings.
      return Named(Text(info.Info.lpszProxy), Text(info.Info.lpszProxyBypass), host, port, tls, from, source);
    } else {
      // A failing script is not fatal. Its reason is kept, and the typed settings are tried next.
      scriptFailure = from + " gave no answer for " + url + ": " + WinHttpErrorText(GetLastError());
    }
  }
  // The script failure is appended to the label of whichever setting is used next, so the source
  // explains why the script was passed over.
  const std::string failure = scriptFailure.empty() ? std::string() : " (" + scriptFailure + ")";
  // A typed proxy is used whenever it is present, even when no script was configured.
  if (user.Read && user.Config.lpszProxy)
    return Named(Text(user.Config.lpszProxy), Text(user.Config.lpszProxyBypass), host, port, tls,
                 "the user's Internet settings" + failure, source);
  ProxyInfo machine;
  // The machine setting counts only when it names a proxy. A direct machine setting falls through
  // to the final direct result.
  if (WinHttpGetDefaultProxyConfiguration(&machine.Info) &&
      machine.Info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.Info.lpszProxy)
    return Named(Text(machine.Info.lpszProxy), Text(machine.Info.lpszProxyBypass), host, port, tls,
                 "the machine's WinHTTP setting" + failure, source);
  if (source)
    *source = "direct: neither the user's Internet settings nor the machine's WinHTTP setting name a proxy" + failure;
  return ProxySettings{};
}

}  // namespace vexl
