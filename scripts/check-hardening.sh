#!/usr/bin/env bash
# Usage: check-hardening.sh BINARY BUILD_DIR [BINARY BUILD_DIR ...]
# Prints the hardening of each shipped binary, property by property, and fails when one is missing:
# position independent (ELF type DYN), read-only relocations (GNU_RELRO), immediate binding
# (BIND_NOW or FLAGS_1 NOW), no text relocations, a stack that does not execute, the stack
# protector (__stack_chk_fail) and glibc's checked functions (__*_chk). A stripped static binary
# has no symbols left to show the last two, and its libc brings __stack_chk_fail along anyway: for
# it they are read from the objects of ours that BUILD_DIR linked into it. hardening-check (from
# devscripts) gives its own reading of each binary after ours.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -eq 0 || $(($# % 2)) -ne 0 ]]; then
  echo "usage: $0 BINARY BUILD_DIR [BINARY BUILD_DIR ...]" >&2
  exit 2
fi

failed=0
# property NAME OK TEXT: one line of the report.
property() {
  if [[ $2 == yes ]]; then
    printf '  %-36s yes%s\n' "$1:" "${3:+, $3}"
  else
    printf '  %-36s NO%s\n' "$1:" "${3:+, $3}"
    failed=1
  fi
}

# The daemon's own objects in a build directory: its folder libraries' and the executable's.
ownObjects() {
  find "$1"/CMakeFiles/kavrin_{core,poolconfig,relay,control}.dir "$1/CMakeFiles/kavrin-proxy.dir" -name '*.o'
}

# The undefined symbols the daemon's own objects in a build directory call: one name a line, once
# per object.
objectCalls() {
  local object
  ownObjects "$1" | sort | while read -r object; do
    readelf -sW "$object" | awk '$7 == "UND" { print $8 }' | sort -u
  done
}

while [[ $# -gt 0 ]]; do
  binary=$1 build=$2
  shift 2
  headers=$(readelf -hlW "$binary")
  dynamic=$(readelf -dW "$binary")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$headers")
  static=yes
  grep -q '^ *INTERP ' <<<"$headers" && static=no
  echo "$binary ($machine, $([[ $static == yes ]] && echo static || echo dynamic))"

  type=$(sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' <<<"$headers")
  if [[ $type == DYN ]]; then
    property "position independent" yes "ELF type DYN$([[ $static == yes ]] && echo ", static PIE")"
  elif [[ $static == yes && $machine == ARM ]]; then
    # Debian 12's glibc for armhf has no static PIE (docs/deploy.md): the one property this binary
    # goes without, on purpose.
    echo "  position independent:                no, ELF type EXEC: glibc for armhf has no static PIE (docs/deploy.md)"
  else
    property "position independent" no "ELF type $type"
  fi
  if [[ $static == yes ]]; then
    needed=$(grep -c '(NEEDED)' <<<"$dynamic" || true)
    property "no shared library needed" "$([[ $needed -eq 0 ]] && echo yes || echo no)" "$needed needed"
  fi

  grep -q '^ *GNU_RELRO ' <<<"$headers" && relro=yes || relro=no
  property "read-only relocations (GNU_RELRO)" $relro
  if grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"; then
    property "immediate binding (BIND_NOW)" yes
  elif [[ $type == EXEC && $static == yes ]] && ! grep -q '^ *DYNAMIC ' <<<"$headers"; then
    property "immediate binding (BIND_NOW)" yes "no dynamic section: nothing is bound at run time"
  else
    property "immediate binding (BIND_NOW)" no
  fi
  grep -qE '\(TEXTREL\)|\(FLAGS\).*\bTEXTREL\b' <<<"$dynamic" && textrel=no || textrel=yes
  property "no text relocations" $textrel
  stack=$(awk '$1 == "GNU_STACK" { print $(NF - 1) }' <<<"$headers")
  property "stack not executable" "$([[ $stack == RW ]] && echo yes || echo no)" "GNU_STACK $stack"

  if [[ $static == no ]]; then
    calls=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
    protected=$(grep -cx '__stack_chk_fail' <<<"$calls" || true)
    where="in its dynamic symbols"
    protectedText="$where"
  else
    calls=$(objectCalls "$build")
    protected=$(grep -cx '__stack_chk_fail' <<<"$calls" || true)
    objects=$(ownObjects "$build" | wc -l)
    where="called by the objects of ours in $build"
    protectedText="called by $protected of the $objects objects of ours in $build"
  fi
  property "stack protector (__stack_chk_fail)" "$([[ $protected -gt 0 ]] && echo yes || echo no)" "$protectedText"
  checked=$(grep -xE '__[a-z0-9_]+_chk' <<<"$calls" | grep -vx '__stack_chk_fail' | sort -u | paste -sd ' ' || true)
  property "fortified functions (__*_chk)" "$([[ -n $checked ]] && echo yes || echo no)" "${checked:-none} $where"

  # hardening-check's reading, told what this binary cannot show: -fcf-protection is not among the
  # flags; a static binary's symbols are stripped (the objects above stand for them), and a static
  # PIE has no PHDR entry, which hardening-check takes for a shared library; the ARM static binary
  # is not PIE and has no dynamic section to carry BIND_NOW.
  options=(--nocfprotection)
  [[ $static == yes ]] && options+=(--nostackprotector --nofortify)
  [[ $type == EXEC && $static == yes && $machine == ARM ]] && options+=(--nopie --nobindnow)
  # (Its objdump cannot disassemble ARM code and says so on standard error; the stack clash line
  # then reads "unknown".)
  if ! hardening-check "${options[@]}" "$binary" 2>/dev/null | sed '1d; s/^ */  hardening-check: /'; then
    echo "  hardening-check failed" >&2
    failed=1
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "a hardening property is missing (NO above)" >&2
  exit 1
fi
