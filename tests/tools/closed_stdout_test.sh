#!/usr/bin/env bash
# The installer in silent mode whose standard output is a pipe nobody reads
# (`--silent | head -c 1` once head has ended) loses those lines, never the
# installation: it runs to its ordinary end and status, and the log file gets
# every line, those written after the pipe closed included.
# The run is sandboxed: its own HOME and XDG folders, and every https request
# (the build's feed, configuration and report servers) goes to a proxy on a
# loopback port where nothing listens, so nothing leaves the machine and the
# installation fails at once, with status 1.
#   closed_stdout_test.sh INSTALLER
set -uo pipefail
installer="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT

# A pipe whose reader is gone before the installer starts: open the FIFO for
# reading and writing, then for writing only, and close the first descriptor.
mkfifo "$work/pipe"
exec 3<>"$work/pipe" 4>"$work/pipe" 3<&-

env -u FEED_URL -u TRACE_URL -u HTTP_PROXY -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy \
  -u NO_PROXY -u no_proxy \
  HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" HTTPS_PROXY="http://127.0.0.1:1" \
  "$installer" --silent --debug >&4 2>"$work/err"
status=$?
exec 4>&-

log="$(find "$work/state" -name '*.log' -type f 2>/dev/null | head -n 1)"
failures=0
check() {
  local label="$1"; shift
  if "$@"; then echo "ok   $label"
  else echo "FAIL $label"; failures=$((failures + 1)); fi
}
check "ends with its own status (1), not killed by SIGPIPE (status $status)" [ "$status" = 1 ]
check "writes a log file" [ -n "$log" ]
check "logs the end of the installation after the pipe closed" grep -qF "failed to install app:" "${log:-/dev/null}"
if [ "$failures" != 0 ]; then
  echo "--- standard error"; cat "$work/err"
  [ -n "$log" ] && { echo "--- log file"; cat "$log"; }
fi
[ "$failures" = 0 ]
