#!/usr/bin/env bash
# Runs the commands of a guide (docs/maker-guide.md) and compares what they
# print with what the guide shows, so that the guide cannot drift from the
# tools: a changed message, option or step fails the test.
#
#   run-guide.sh GUIDE TOOL-DIR...
#       the guide's commands, all of them, natively in a temporary folder
#   run-guide.sh --windows RUNNER SERVER DRIVER PREFIX GUIDE TOOL-DIR...
#       the same up to the publish of a new version; then the window tests'
#       runner (tests/setup/run-window-tests.sh SERVER DRIVER PREFIX) runs
#       the driver's MakerGuide test under Wine against the server the
#       guide started: the customer's install of the stamped Setup.exe
#       through its window, three updates started as the guide says (before
#       each the guide's publish of a new version, 1.1, 1.2 and 1.3, run
#       here at the driver's request), the uninstall; then the memos and
#       logs the driver read are compared with those the guide shows.
#
# TOOL-DIR: folders put first on the PATH (vexl, vexl-server, vexl-stamp).
# VEXL_GUIDE_SETUP_EXE names the Setup.exe that the guide's "$setup_exe"
# stands for; without it (the native suite builds no Windows program) a
# stand-in is made: a minimal PE image laid out by vexl-stamp as the build
# lays out Setup.exe, which stamps as Setup.exe does.
#
# How the guide is read:
#
# - A fenced block whose info string is "console" is run. Each line that
#   starts with "$ " is a command (a line ending in "\" goes on in the next
#   line); the lines after it, up to the next command or the block's end,
#   are what it prints, standard output and standard error together. Every
#   command must end with status 0. A command that ends with "&" runs in
#   the background (until this script ends); its lines are the first lines
#   it prints, waited for.
# - "<!-- test: file PATH -->" before a fenced block: the block is the
#   whole new content of the file PATH, written at that point.
# - "<!-- test: update -->" before a console block: the publish of a new
#   version (1.1). The window test runs it again for 1.2 and 1.3 with each
#   "1.1" of its commands and lines replaced by that version.
# - "<!-- test: install-memo -->", "<!-- test: update-log -->",
#   "<!-- test: uninstall-memo -->" before a fenced block: what the window
#   test must read in the memo of the install, in Setup.log after an update
#   (the lines the update added; "1.1" replaced for 1.2 and 1.3) and in the
#   memo of the uninstall (which follows the third update: "1.1" replaced
#   by 1.3). "<!-- test: update-command -->": the one line the product
#   starts to update itself.
# - Every other block is prose for the reader and is not run.
#
# In what a command prints (and in the memos) a few placeholders stand for
# what differs from run to run; everything else must match exactly:
#   <hash>  16 hexadecimal digits (a content folder)
#   <key>   128 hexadecimal digits (a public key)
#   <date>  YYYY-MM-DD            <time>  HH:MM:SS
# The guide's server ports, 7695 (plain) and 7696 (TLS), are replaced by
# free ports in commands and lines alike, so that runs do not collide.
set -uo pipefail

windows=
if [ "${1:-}" = --windows ]; then
  windows=1 runner=$2 win_server=$3 driver=$4 prefix=$5
  shift 5
fi
[ $# -ge 2 ] || { echo "usage: run-guide.sh [--windows RUNNER SERVER DRIVER PREFIX] GUIDE TOOL-DIR..." >&2; exit 2; }
guide=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
tools=
for d in "$@"; do tools=${tools:+$tools:}$(cd "$d" && pwd); done

scratch=$(mktemp -d)
steps=$scratch/steps
work=$scratch/work
mkdir -p "$steps" "$work"
background=()
cleanup() {
  local status=$?
  set +e
  for pid in "${background[@]}" ${publisher:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT

fail() {
  echo "run-guide: $*" >&2
  exit 1
}

# --- reading the guide ------------------------------------------------------
# Each step becomes files in $steps: NNN.kind (cmd or file), NNN.text (the
# command, or the file's content), NNN.out (the lines shown after a
# command), NNN.line (where it stands in the guide), NNN.tag (the block's
# marker: update, or nothing); a marked memo block becomes $steps/TAG.
awk -v dir="$steps" '
  function flush() { if (n > 0) close(dir "/" sprintf("%03d", n) ".out") }
  function step(kind, tag) {
    flush(); n++
    base = dir "/" sprintf("%03d", n)
    print kind > (base ".kind"); close(base ".kind")
    print NR > (base ".line"); close(base ".line")
    printf "%s", tag > (base ".tag"); close(base ".tag")
    printf "" > (base ".out")
    return base
  }
  /^```/ {
    if (!infence) {
      infence = 1; info = substr($0, 4); gsub(/[ \t]+$/, "", info)
      tag = marker; marker = ""; cont = 0; base = ""
      if (tag ~ /^file /) { base = step("file", ""); target = substr(tag, 6)
                            print target > (base ".target"); close(base ".target"); mode = "file" }
      else if (tag ~ /^(install-memo|update-log|uninstall-memo|update-command)$/) { mode = "memo"; memo = dir "/" tag; printf "" > memo }
      else if (tag != "" && tag != "update") {
        print "run-guide: " FILENAME ":" NR ": unknown marker <!-- test: " tag " -->" > "/dev/stderr"; bad = 1; mode = "prose"
      }
      else if (info == "console") mode = "console"
      else if (tag == "update") {
        print "run-guide: " FILENAME ":" NR ": <!-- test: update --> marks a console block" > "/dev/stderr"; bad = 1; mode = "prose"
      }
      else mode = "prose"
      next
    }
    infence = 0
    if (mode == "memo") close(memo)
    if (mode == "file") close(base ".text")
    if (cont) { print "run-guide: " FILENAME ":" NR ": a command ends with \\ at the end of its block" > "/dev/stderr"; bad = 1 }
    next
  }
  !infence {
    if ($0 ~ /^<!-- test: .* -->$/) { marker = $0; sub(/^<!-- test: /, "", marker); sub(/ -->$/, "", marker) }
    else if ($0 !~ /^[ \t]*$/) marker = ""
    next
  }
  mode == "file" { print > (base ".text"); next }
  mode == "memo" { print > memo; next }
  mode == "console" {
    if (cont) { printf "\n%s", $0 > (base ".text"); cont = ($0 ~ /\\$/); next }
    if (substr($0, 1, 2) == "$ ") {
      if (base != "") close(base ".text")
      base = step("cmd", tag)
      printf "%s", substr($0, 3) > (base ".text")
      cont = ($0 ~ /\\$/)
      next
    }
    if (base == "") { print "run-guide: " FILENAME ":" NR ": output before any command" > "/dev/stderr"; bad = 1; next }
    print > (base ".out")
  }
  END { flush(); if (infence) { print "run-guide: " FILENAME ": a block is not closed" > "/dev/stderr"; bad = 1 }
        exit bad }
' "$guide" || fail "cannot read $guide"
ls "$steps"/*.kind >/dev/null 2>&1 || fail "$guide has no console block"

# --- matching ---------------------------------------------------------------
# compare EXPECTED ACTUAL WHAT: silent when every line matches (placeholders
# as above); else the first line that differs, both texts in full, and 1.
compare() {
  awk -v what="$3" '
    function matches(want, got,   lit, name, shape, i, c, s) {
      while (match(want, /<(hash|key|date|time)>/)) {
        lit = substr(want, 1, RSTART - 1); name = substr(want, RSTART + 1, RLENGTH - 2)
        want = substr(want, RSTART + RLENGTH)
        if (substr(got, 1, length(lit)) != lit) return 0
        got = substr(got, length(lit) + 1)
        shape = shapes[name]
        if (length(got) < length(shape)) return 0
        for (i = 1; i <= length(shape); i++) {
          c = substr(got, i, 1); s = substr(shape, i, 1)
          if (s == "x") { if (index("0123456789abcdef", c) == 0) return 0 }
          else if (s == "d") { if (index("0123456789", c) == 0) return 0 }
          else if (c != s) return 0
        }
        got = substr(got, length(shape) + 1)
      }
      return want == got
    }
    BEGIN {
      x16 = "xxxxxxxxxxxxxxxx"
      shapes["hash"] = x16; shapes["key"] = x16 x16 x16 x16 x16 x16 x16 x16
      shapes["date"] = "dddd-dd-dd"; shapes["time"] = "dd:dd:dd"
    }
    FNR == NR { lines_w[++ne] = $0; next }
    { lines_g[++na] = $0 }
    END {
      for (i = 1; i <= ne || i <= na; i++) {
        if (i <= ne && i <= na && matches(lines_w[i], lines_g[i])) continue
        printf "%s: line %d differs\n  the guide: %s\n  printed:   %s\n", what, i,
          (i <= ne ? lines_w[i] : "(no more lines)"), (i <= na ? lines_g[i] : "(no more lines)")
        print "--- the guide shows:"; for (k = 1; k <= ne; k++) print "  " lines_w[k]
        print "--- printed:"; for (k = 1; k <= na; k++) print "  " lines_g[k]
        exit 1
      }
    }
  ' "$1" "$2"
}

# --- the guide's world --------------------------------------------------------
# Two ports nobody listens on, below the range of outgoing connections.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 20000))
    [ "$port" != "${plain_port:-}" ] || continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
plain_port=$(free_port)
tls_port=$(free_port)
# substitute VERSION: the guide's ports by the free ones, and (for another
# version than 1.1) "1.1" standing alone by VERSION, from standard input.
substitute() {
  local versions=
  [ "$1" = 1.1 ] || versions=":v; s/(^|[^0-9.])1\\.1($|[^0-9.]|\\.$|\\.[^0-9])/\\1$1\\2/; tv"
  sed -E -e "s/\\b7695\\b/$plain_port/g; s/\\b7696\\b/$tls_port/g" -e "$versions"
}

# The stand-in for Setup.exe: a PE32 image as the cross linker makes it (PE
# header at 128, 4 KiB of headers, two sections), laid out by vexl-stamp.
make_stand_in() {
  local file=$1
  head -c $((0x1000 + 1024)) /dev/zero >"$file"
  put() { printf "$2" | dd of="$file" bs=1 seek=$(($1)) conv=notrunc status=none; }
  put 0 'MZ'
  put 60 '\x80\x00\x00\x00'                    # PE header at 128
  put 128 'PE\x00\x00\x4c\x01\x02\x00'          # i386, two sections
  put 148 '\xe0\x00'                            # optional header of 224 bytes
  put 152 '\x0b\x01'                            # PE32
  put 212 '\x00\x10\x00\x00'                    # 4 KiB of headers
  put 244 '\x10\x00\x00\x00'                    # sixteen data directories
  put 376 '.text\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x10\x00\x00'
  put 416 '.rsrc\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x12\x00\x00'
  PATH=$tools:$PATH vexl-stamp layout "$file" || fail "vexl-stamp cannot lay out the stand-in for Setup.exe"
}

if [ -n "${VEXL_GUIDE_SETUP_EXE:-}" ]; then
  [ -f "$VEXL_GUIDE_SETUP_EXE" ] || fail "no Setup.exe at $VEXL_GUIDE_SETUP_EXE"
  setup_exe=$VEXL_GUIDE_SETUP_EXE
else
  setup_exe=$scratch/stand-in/Setup.exe
  mkdir -p "$scratch/stand-in"
  make_stand_in "$setup_exe"
fi
export PATH=$tools:$PATH

# --- running the steps --------------------------------------------------------
# run_step BASE VERSION: one step of the guide, in this shell (a "cd" or an
# "export" of the guide holds for the steps after it), its lines compared.
run_step() {
  local base=$1 version=$2 line kind text status=0 out=$scratch/printed expected=$scratch/expected
  line=$(cat "$base.line")
  kind=$(cat "$base.kind")
  if [ "$kind" = file ]; then
    local target
    target=$(substitute "$version" <"$base.target")
    substitute "$version" <"$base.text" >"$target" || fail "$guide:$line: cannot write $target"
    return 0
  fi
  text=$(substitute "$version" <"$base.text")
  substitute "$version" <"$base.out" >"$expected"
  echo "+ $text"
  if [[ $text =~ \&[[:space:]]*$ ]]; then
    # In the background: its first lines, waited for.
    eval "$text" >"$out" 2>&1 </dev/null
    background+=("$!")
    local want
    want=$(wc -l <"$expected")
    for _ in $(seq 1 300); do
      [ "$(wc -l <"$out")" -ge "$want" ] && break
      kill -0 "$!" 2>/dev/null || break
      sleep 0.1
    done
    head -n "$want" "$out" >"$out.first"
    mv "$out.first" "$out"
  else
    eval "$text" >"$out" 2>&1 </dev/null || status=$?
  fi
  if [ "$status" != 0 ]; then
    echo "run-guide: $guide:$line: the command ended with status $status:" >&2
    sed 's/^/  /' "$out" >&2
    return 1
  fi
  compare "$expected" "$out" "$guide:$line: $text" >&2 || return 1
}

cd "$work" || exit 1
update_at=
for kind in "$steps"/*.kind; do
  base=${kind%.kind}
  if [ -n "$windows" ] && [ "$(cat "$base.tag")" = update ]; then
    update_at=$base
    break
  fi
  run_step "$base" 1.1 || exit 1
done
if [ -z "$windows" ]; then
  echo "run-guide: every command of $guide printed what the guide shows"
  exit 0
fi

# --- the customer's side, under Wine -------------------------------------------
[ -n "$update_at" ] || fail "$guide has no block marked <!-- test: update -->"
for memo in install-memo update-log uninstall-memo update-command; do
  [ -f "$steps/$memo" ] || fail "$guide has no block marked <!-- test: $memo -->"
done
# The publish of a new version: the update block's steps, again.
update_steps=()
for kind in "$steps"/*.kind; do
  base=${kind%.kind}
  [ "$(cat "$base.tag")" = update ] && update_steps+=("$base")
done
publish_version() {
  local base
  for base in "${update_steps[@]}"; do run_step "$base" "$1" || return 1; done
}

exchange=$scratch/exchange
mkdir -p "$exchange"
winpath() { echo "Z:${1//\//\\}"; }
# The installer the customers download: the one executable the guide's
# commands left in their folder.
stamped=$(find "$PWD" -maxdepth 1 -name '*.exe')
[ -n "$stamped" ] && [ "$(echo "$stamped" | wc -l)" = 1 ] ||
  fail "the guide's commands left not one executable in their folder: ${stamped:-none}"
product=$(dirname "$(find "$PWD" -name vexl-product.ini | head -n 1)")
[ "$product" != . ] || fail "the guide's commands left no vexl-product.ini"
substitute 1.1 <"$steps/update-command" >"$exchange/update-command"
export VEXL_GUIDE_SETUP_EXE_STAMPED=$(winpath "$stamped")
export VEXL_GUIDE_PRODUCT=$(winpath "$product")
export VEXL_GUIDE_EXCHANGE=$(winpath "$exchange")

# The driver asks for each new version by a file "publish" holding it; the
# answer is "published" holding 0 (done as the guide shows) or 1.
(
  trap - EXIT
  while :; do
    if [ -e "$exchange/publish" ]; then
      version=$(tr -d '\r\n' <"$exchange/publish")
      rm -f "$exchange/publish"
      answer=0
      publish_version "$version" >"$exchange/publish-$version.log" 2>&1 || answer=1
      cat "$exchange/publish-$version.log"
      echo "$answer" >"$exchange/published.new"
      mv "$exchange/published.new" "$exchange/published"
    fi
    sleep 0.1
  done
) &
publisher=$!

status=0
bash "$runner" "$win_server" "$driver" "$prefix" --gtest_color=no --gtest_filter='MakerGuide.*' || status=$?
kill "$publisher" 2>/dev/null && wait "$publisher" 2>/dev/null
publisher=
for v in 1.1 1.2 1.3; do
  if [ -f "$exchange/publish-$v.log" ] && grep -q "^run-guide: " "$exchange/publish-$v.log"; then status=1; fi
done

# What the customer saw, against what the guide shows.
check_memo() {  # check_memo NAME ACTUAL VERSION
  if [ ! -f "$exchange/$2" ]; then
    echo "run-guide: the window test wrote no $2" >&2
    status=1
    return
  fi
  substitute "$3" <"$steps/$1" >"$scratch/expected-$2"
  tr -d '\r' <"$exchange/$2" >"$scratch/actual-$2"
  compare "$scratch/expected-$2" "$scratch/actual-$2" "$guide: <!-- test: $1 --> against $2" >&2 || status=1
}
check_memo install-memo install-memo 1.1
for v in 1.1 1.2 1.3; do check_memo update-log "update-log-$v" "$v"; done
check_memo uninstall-memo uninstall-memo 1.3
[ "$status" = 0 ] && echo "run-guide: the customer's side went as $guide shows"
exit $status
