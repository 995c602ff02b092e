#!/usr/bin/env bash
# Fails when a Windows program we ship imports a DLL that is not a known
# system DLL: the loader would look for such a DLL in the program's own
# folder first, before the program's first instruction, so it must be
# delay-loaded instead (VEXL_DELAY_LOADED_DLLS in cmake/VexlSystemDlls.cmake).
# Only the ordinary import table counts; the delay-loaded DLLs are loaded
# from the system folder by the program itself (win/entry/systemdlls.cpp).
#
#   check-system-dlls.sh OBJDUMP PROGRAM.exe...
#
# OBJDUMP is the cross objdump (i686-w64-mingw32-objdump). Prints each
# program's imports; the exit status is 1 when any program imports another
# DLL, 2 when a program cannot be read.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: check-system-dlls.sh OBJDUMP PROGRAM.exe..." >&2
  exit 2
fi
objdump=$1
shift

# Windows' known DLLs, which the loader takes from the system folder
# whatever lies beside a program, and ntdll, which every process has.
known=" kernel32 user32 gdi32 advapi32 shell32 ole32 oleaut32 comdlg32 shlwapi msvcrt ws2_32 imagehlp psapi
  setupapi rpcrt4 sechost combase normaliz nsi wldap32 imm32 msctf shcore gdiplus clbcatq coml2 difxapi ntdll "

status=0
for program in "$@"; do
  name=$(basename "$program")
  if ! dump=$("$objdump" -p "$program" 2>&1); then
    echo "check-system-dlls: cannot read the import table of $program: $dump" >&2
    status=2
    continue
  fi
  # The DLLs of the import table: from its heading to the next section of
  # the dump.
  dlls=$(printf '%s\n' "$dump" | sed -n '/^The Import Tables/,/^[A-Z]/{s/^[[:space:]]*DLL Name: //p}')
  # Version 6 of the common controls comes side by side through the
  # program's manifest, never from the program's folder.
  manifested=no
  grep -aq 'name="Microsoft.Windows.Common-Controls"' "$program" && manifested=yes
  imports=
  for dll in $dlls; do
    base=$(printf '%s' "${dll%.*}" | tr '[:upper:]' '[:lower:]')
    imports="$imports $dll"
    case "$known" in *" $base "*) continue ;; esac
    if [ "$base" = comctl32 ] && [ $manifested = yes ]; then continue; fi
    if [ "$base" = comctl32 ]; then
      echo "check-system-dlls: $name imports $dll without a manifest that binds version 6 of the common controls:" \
           "the loader would look for it in the program's folder first" >&2
    else
      echo "check-system-dlls: $name imports $dll, which is not a known system DLL: the loader would look for it" \
           "in the program's folder first; delay-load it (VEXL_DELAY_LOADED_DLLS in cmake/VexlSystemDlls.cmake)" >&2
    fi
    [ $status = 0 ] && status=1
  done
  if [ -z "$imports" ]; then
    echo "check-system-dlls: $name has no import table, which no program of ours lacks" >&2
    status=2
    continue
  fi
  echo "check-system-dlls: $name imports$imports"
done
exit $status
