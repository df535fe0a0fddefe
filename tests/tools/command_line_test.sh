#!/usr/bin/env bash
# Every program's command line: --help prints the usage on standard output
# (status 0), --version its version, an unknown argument the usage on standard
# error (status 2). The installer answers --help and --version too, but ignores
# every other argument (the system may pass its own), and neither answer
# writes a log file.
#   command_line_test.sh VERSION INSTALLER_VERSION PROGRAM... [--installer INSTALLER]
set -uo pipefail
version="$1" installer_version="$2"; shift 2
programs=() installer=""
while [ "$#" -gt 0 ]; do
  if [ "$1" = "--installer" ]; then installer="$2"; shift 2; else programs+=("$1"); shift; fi
done
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
failures=0 passed=0

# run PROGRAM ARGS...: sets status, out, err.
run() {
  env HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" \
    "$@" >"$work/out" 2>"$work/err"
  status=$?; out="$(cat "$work/out")"; err="$(cat "$work/err")"
}
# expect NAME CONDITION...: one line per case.
expect() {
  local label="$1"; shift
  if "$@"; then echo "ok   $label"; passed=$((passed + 1))
  else echo "FAIL $label: status $status, stdout: $out, stderr: $err"; failures=$((failures + 1)); fi
}
is() { [ "$status" = "$1" ]; }
has() { grep -qF -- "$2" <<<"$1"; }

for program in "${programs[@]}"; do
  name="$(basename "$program")"
  run "$program" --help
  expect "$name --help" eval 'is 0 && has "$out" "usage: $name" && [ -z "$err" ]'
  run "$program" --version
  expect "$name --version" eval 'is 0 && [ "$out" = "$name $version" ] && [ -z "$err" ]'
  run "$program" --no-such-option
  expect "$name unknown argument" eval 'is 2 && has "$err" "usage: $name" && [ -z "$out" ]'
done

if [ -n "$installer" ]; then
  name="$(basename "$installer")"
  run "$installer" --help
  expect "installer --help" eval 'is 0 && has "$out" "usage: \"$name\"" && has "$out" "--silent" \
    && has "$out" "--debug" && has "$out" "--feed-url" && has "$out" "FEED_URL" && has "$out" "HTTPS_PROXY" \
    && [ -z "$err" ]'
  # Arguments the system adds are ignored: the answer is the same with them.
  run "$installer" -psn_0_12345 --version --no-such-option
  expect "installer --version among other arguments" eval 'is 0 && [ "$out" = "$name $installer_version" ]'
  expect "installer answers without a log file" eval '[ ! -e "$work/state" ] && [ ! -e "$work/home" ]'
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ] && [ "$passed" -gt 0 ]
