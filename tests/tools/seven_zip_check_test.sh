#!/usr/bin/env bash
# The configure-time check of the shipped 7-Zip: the real program passes; a
# program that reports an older version, or that refuses the installer's
# switches, stops the configuration with the version found and the minimum.
# Usage: seven_zip_check_test.sh <CheckSevenZip.cmake> <7zz>
set -u
check="$1" real="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect <name> <program> <0|1> <text the output must hold>
  local out rc
  out="$(cmake -DSEVEN_ZIP="$2" -DWORK="$work/probe" -P "$check" 2>&1)"; rc=$?
  if { [ "$3" = 0 ] && [ "$rc" != 0 ]; } || { [ "$3" = 1 ] && [ "$rc" = 0 ]; } || ! tr -s " \n" "  " <<<"$out" | grep -qF -- "$4"; then
    echo "FAIL $1: status $rc, output:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
printf '#!/bin/sh\necho "7-Zip (z) 23.01 (x64) : Copyright (c) 1999-2023 Igor Pavlov"\n' >"$work/old"
printf '#!/bin/sh\necho "7-Zip (z) 25.01 (x64)"\n[ "$1" = x ] && { echo "Command Line Error: Unsupported switch" >&2; exit 7; }\nexec "%s" "$@"\n' "$real" >"$work/refuses"
printf '#!/bin/sh\necho "no version here"\n' >"$work/silent"
chmod +x "$work/old" "$work/refuses" "$work/silent"
expect "the shipped 7-Zip passes" "$real" 0 "7z shipped:"
expect "an older version is refused" "$work/old" 1 "is 7-Zip 23.01; the installer needs 7-Zip 25.01 or later"
expect "a program refusing the switches is refused" "$work/refuses" 1 "Unsupported switch"
expect "a program without a version is refused" "$work/silent" 1 "is 7-Zip unknown"
echo "$((4 - failures)) passed, $failures failed"
[ "$failures" = 0 ]
