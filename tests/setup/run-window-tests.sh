#!/usr/bin/env bash
# Runs the window tests of Setup.exe: the reference server on loopback with a
# fresh served folder (twice: once open to anonymous logins, once with an
# accounts file that admits only the installer's own user), then the driver
# under Wine in a virtual X display of its own, in a Wine prefix of its own.
#
#   run-window-tests.sh SERVER DRIVER.exe PREFIX [driver options]
set -euo pipefail
server=$1 driver=$2 prefix=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$server" ]; then
  echo "run-window-tests: the reference server $server is not built (build the linux preset first)" >&2
  exit 1
fi

root=$(mktemp -d)
work=$(mktemp -d)
control=$work/control
mkdir -p "$control"
cleanup() {
  local status=$?
  set +e
  for pid in ${suppid:-} ${lpid:-} ${tls_pids:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -f "$control/pid" ] && kill "$(cat "$control/pid")" 2>/dev/null
  [ -f "$control/proxy-pid" ] && kill "$(cat "$control/proxy-pid")" 2>/dev/null
  if [ -n "${small:-}" ]; then
    rm -f "$prefix/dosdevices/$small_drive"
    umount "$small" 2>/dev/null || umount -l "$small" 2>/dev/null
  fi
  rm -rf "$root" "$work"
  exit $status
}
trap cleanup EXIT

# Starts a server on a free port: start_server LOG ARGS...; sets started_pid
# and started_port, or fails the run.
start_server() {
  local log=$1
  shift
  # The log exists before the server's own redirection makes it, so that
  # the first look below never races the background start.
  : >"$log"
  "$server" --root "$root" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  started_pid=$!
  started_port=
  for _ in $(seq 1 100); do
    started_port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)\( (TLS)\)\{0,1\}$/\1/p' "$log")
    [ -n "$started_port" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run-window-tests: the server did not start:" >&2
  cat "$log" >&2
  exit 1
}

# The open server runs under a supervisor that the tests can ask, through
# files in the control folder, to stop it ("stop" -> "stopped") and to start
# it again on the same port ("start" -> "started"), as an administrator
# restarting the server would. Its log is the tests' record of what was
# downloaded.
supervise() {
  start_server "$work/open.log" --anonymous --accounts "$work/open-accounts"
  echo "$started_pid" >"$control/pid"
  echo "$started_port" >"$control/port"
  local pid=$started_pid port=$started_port
  while :; do
    if [ -e "$control/stop" ]; then
      kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
      rm -f "$control/stop" "$control/pid"
      : >"$control/stopped"
    fi
    # An Authenticode check of a file the tests put in the control folder,
    # with the throw-away certificate that signed it.
    if [ -e "$control/verify" ]; then
      rm -f "$control/verify"
      local verified=0
      osslsigncode verify -CAfile "$work/sign-cert.pem" -in "$control/verify.exe" >"$control/verify.out" 2>&1 ||
        verified=$?
      echo "$verified" >"$control/verify.status"
      : >"$control/verified"
    fi
    # A real HTTP proxy (tinyproxy) on loopback, started ("proxy-start" ->
    # "proxy-started", its port in proxy-port; again on the same port; the
    # request's lines added to its configuration) and stopped ("proxy-stop"
    # -> "proxy-stopped") at the tests' request. Its log
    # (VEXL_SETUP_PROXY_LOG) shows the tunnels it opened.
    if [ -e "$control/proxy-start" ]; then
      tr -d '\r' <"$control/proxy-start" >"$work/tinyproxy.extra"
      rm -f "$control/proxy-start"
      start_proxy
      : >"$control/proxy-started"
    fi
    if [ -e "$control/proxy-stop" ]; then
      rm -f "$control/proxy-stop"
      if [ -f "$control/proxy-pid" ]; then
        kill "$(cat "$control/proxy-pid")" 2>/dev/null
        wait "$(cat "$control/proxy-pid")" 2>/dev/null
        rm -f "$control/proxy-pid"
      fi
      : >"$control/proxy-stopped"
    fi
    if [ -e "$control/start" ]; then
      "$server" --root "$root" --listen "127.0.0.1:$port" --anonymous --accounts "$work/open-accounts" \
        >>"$work/open.log" 2>&1 &
      pid=$!
      echo "$pid" >"$control/pid"
      rm -f "$control/start"
      : >"$control/started"
    fi
    sleep 0.05
  done
}
# Starts tinyproxy, on the port of its last start if it had one (else on a
# free one), and waits until it takes connections; the run fails if it does
# not start.
export VEXL_SETUP_PROXY_LOG=$work/tinyproxy.log
start_proxy() {
  local port pid tries=0
  while :; do
    if [ -s "$control/proxy-port" ]; then
      port=$(cat "$control/proxy-port")
    else
      # A port nobody listens on.
      port=$((20000 + RANDOM % 30000))
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    fi
    printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Connect\nLogFile "%s"\n' \
      "$port" "$VEXL_SETUP_PROXY_LOG" >"$work/tinyproxy.conf"
    cat "$work/tinyproxy.extra" >>"$work/tinyproxy.conf" 2>/dev/null || true
    tinyproxy -d -c "$work/tinyproxy.conf" >>"$work/tinyproxy.out" 2>&1 &
    pid=$!
    echo "$pid" >"$control/proxy-pid"
    for _ in $(seq 1 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "$port" >"$control/proxy-port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    # Taken meanwhile: another port, unless the tests know this one.
    tries=$((tries + 1))
    if [ -s "$control/proxy-port" ] || [ "$tries" -ge 20 ]; then
      echo "run-window-tests: tinyproxy did not start on port $port:" >&2
      cat "$work/tinyproxy.out" >&2
      exit 1
    fi
  done
}

# The open server admits anonymous logins and one maker, who publishes
# products with vexl publish (password in VEXL_SETUP_MAKER_PASSWORD).
export VEXL_SETUP_MAKER=maker VEXL_SETUP_MAKER_PASSWORD="maker pw"
if ! printf '%s\n' "$VEXL_SETUP_MAKER_PASSWORD" |
    "$server" passwd --accounts "$work/open-accounts" "$VEXL_SETUP_MAKER" ADMIN >"$work/maker.log" 2>&1; then
  echo "run-window-tests: cannot make the maker's account:" >&2
  cat "$work/maker.log" >&2
  exit 1
fi
# Setup.exe signed once with a throw-away code-signing certificate, as a
# maker signs it, for the tests that stamp a signed installer.
setup_exe=$(cd "$(dirname "$driver")/../../setup" && pwd)/Setup.exe
if ! openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway Maker" \
      -addext extendedKeyUsage=codeSigning -keyout "$work/sign-key.pem" -out "$work/sign-cert.pem" \
      >"$work/sign.log" 2>&1 ||
   ! osslsigncode sign -certs "$work/sign-cert.pem" -key "$work/sign-key.pem" -in "$setup_exe" \
      -out "$work/Signed-Setup.exe" >>"$work/sign.log" 2>&1; then
  echo "run-window-tests: cannot sign $setup_exe:" >&2
  cat "$work/sign.log" >&2
  exit 1
fi
export VEXL_SIGNED_SETUP_EXE=$work/Signed-Setup.exe
supervise &
suppid=$!
for _ in $(seq 1 200); do
  [ -s "$control/port" ] && break
  kill -0 "$suppid" 2>/dev/null || { echo "run-window-tests: the server did not start" >&2; exit 1; }
  sleep 0.1
done
export VEXL_SETUP_PORT=$(cat "$control/port") VEXL_SETUP_ROOT=$root
export VEXL_SETUP_CONTROL=$control VEXL_SETUP_SERVER_LOG=$work/open.log

# A small drive for the full-disk case: a size-limited tmpfs that Wine sees
# as drive T: (needs the right to mount; the case is skipped without it).
small_drive=t:
if mkdir -p "$work/small" && mount -t tmpfs -o size=12m tmpfs "$work/small" 2>/dev/null; then
  small=$work/small
  export VEXL_SETUP_SMALL_DRIVE=T: VEXL_SETUP_SMALL_DIR=$small
else
  export VEXL_SETUP_SMALL_UNAVAILABLE="cannot mount a tmpfs here"
fi

# The installer's own login: user "<INSTALL>" with an empty password, the
# only account of the second server (no anonymous logins there).
if ! "$server" passwd --accounts "$work/accounts" --no-password '<INSTALL>' ANONYMOUS >"$work/passwd.log" 2>&1; then
  echo "run-window-tests: cannot make the installer's account:" >&2
  cat "$work/passwd.log" >&2
  exit 1
fi
start_server "$work/login.log" --accounts "$work/accounts"
lpid=$started_pid
export VEXL_SETUP_LOGIN_PORT=$started_port
# Servers inside TLS, all on the same folder: a throw-away authority that
# the TLS tests trust in the Wine prefix while they run, and certificates
# for 127.0.0.1 and localhost: one signed by it, one signed by another
# authority that nobody trusts, one expired, one for another name, one with
# an ECDSA key, and one signed by an authority below it (the server sends
# that one along); and for the name check, certificates for *.example.com,
# for f*.example.com, with the common name files.example.com beside the DNS
# name other.example, and with that common name alone.
make_tls_certificates() {
  local t=$work/tls
  mkdir -p "$t"
  for ca in ca other-ca; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VEXL Test Authority ($ca)" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$t/$ca.key" -out "$t/$ca.pem" || return 1
  done
  openssl x509 -in "$t/ca.pem" -outform DER -out "$t/ca.der" || return 1
  # name, issuer, days (-1: ended yesterday), key, alternative names (or
  # "authority": one below another; "cn=NAME;" before them: that common
  # name, and no alternative names where none follow)
  while read -r name issuer days key names; do
    local keyopts=(-newkey rsa:2048) subject="/CN=VEXL test server ($name)"
    [ "$key" = ec ] && keyopts=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
    if [ "${names#cn=}" != "$names" ]; then
      subject="/CN=${names%%;*}"
      subject=${subject/CN=cn=/CN=}
      names=${names#*;}
    fi
    if [ "$names" = authority ]; then
      subject="/CN=VEXL Test Authority ($name)"
      printf "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" >"$t/$name.ext"
    else
      printf "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" >"$t/$name.ext"
      [ -n "$names" ] && printf "subjectAltName=%s\n" "$names" >>"$t/$name.ext"
    fi
    openssl req "${keyopts[@]}" -nodes -subj "$subject" -keyout "$t/$name.key" -out "$t/$name.csr" || return 1
    openssl x509 -req -in "$t/$name.csr" -CA "$t/$issuer.pem" -CAkey "$t/$issuer.key" -CAcreateserial \
      -days "$days" -extfile "$t/$name.ext" -out "$t/$name.pem" || return 1
  done <<'LIST'
trusted ca 2 rsa DNS:localhost,IP:127.0.0.1
untrusted other-ca 2 rsa DNS:localhost,IP:127.0.0.1
expired ca -1 rsa DNS:localhost,IP:127.0.0.1
othername ca 2 rsa DNS:other.example
ecdsa ca 2 ec DNS:localhost,IP:127.0.0.1
intermediate ca 2 rsa authority
chained intermediate 2 rsa DNS:localhost,IP:127.0.0.1
wildcard ca 2 ec DNS:*.example.com
partial ca 2 ec DNS:f*.example.com
cnbeside ca 2 ec cn=files.example.com;DNS:other.example
cnonly ca 2 ec cn=files.example.com;
LIST
  # The chained server sends its intermediate authority after its own
  # certificate.
  cat "$t/intermediate.pem" >>"$t/chained.pem"
  # Each key's pin, as a maker computes it.
  for name in $tls_servers; do
    openssl x509 -in "$t/$name.pem" -pubkey -noout | openssl pkey -pubin -outform DER |
      openssl dgst -sha256 -binary | base64 >"$t/$name.pin" || return 1
  done
}
tls_servers="trusted untrusted expired othername ecdsa chained wildcard partial cnbeside cnonly"
if ! make_tls_certificates >"$work/tls.log" 2>&1; then
  echo "run-window-tests: cannot make the TLS certificates:" >&2
  cat "$work/tls.log" >&2
  exit 1
else
  tls_pids=
  for name in $tls_servers; do
    start_server "$work/tls-$name.log" --anonymous --accounts "$work/open-accounts" \
      --tls-cert "$work/tls/$name.pem" --tls-key "$work/tls/$name.key"
    tls_pids="$tls_pids $started_pid"
    export "VEXL_SETUP_TLS_${name^^}_PORT=$started_port"
    export "VEXL_SETUP_TLS_${name^^}_PIN=sha256:$(cat "$work/tls/$name.pin")"
  done
  export VEXL_SETUP_TLS_CA=$work/tls/ca.der VEXL_SETUP_TLS_CA_PEM=$work/tls/ca.pem
  export VEXL_SETUP_TLS_OTHER_CA_PEM=$work/tls/other-ca.pem VEXL_SETUP_TLS_TRUSTED_LOG=$work/tls-trusted.log
fi

export WINEPREFIX=$prefix
. "$here/../../scripts/wine-env.sh"
# The Wine server starts inside the virtual display, so every window of the
# run lands there, and ends with it.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wine_ready() { :; }
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A freshly made prefix runs two service managers until its server
    # restarts; the installs here register services.
    wineboot -i >/dev/null 2>&1 || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  [ -n "${VEXL_SETUP_SMALL_DIR:-}" ] && ln -sfn "$VEXL_SETUP_SMALL_DIR" "$WINEPREFIX/dosdevices/t:"
  # A screen of another DPI (VEXL_WINDOW_DPI), as the display settings make it.
  if [ -n "${VEXL_WINDOW_DPI:-}" ]; then
    for key in "HKCU\\Control Panel\\Desktop" "HKCC\\Software\\Fonts"; do
      wine reg add "$key" /v LogPixels /t REG_DWORD /d "$VEXL_WINDOW_DPI" /f >/dev/null 2>&1 || true
    done
  fi
  status=0
  wine "$0" "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $status' "$driver" "$@"
