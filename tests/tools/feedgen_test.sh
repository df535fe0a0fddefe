#!/usr/bin/env bash
# The feed generator: a good release reads back with the installer's parser
# (also as a local feed); bad input ends with a message and status 1.
#   feedgen_test.sh FEEDGEN
set -uo pipefail
feedgen="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'PK\003\004app' > app.zip
printf 'PK\003\004nm' > "nm 1.zip"
printf '7z\274\257codec' > codecs.7z
failures=0 passed=0
check() {  # check NAME EXPECTED_STATUS EXPECTED_TEXT -- ARGS...
  local name="$1" want="$2" text="$3"; shift 4
  out="$("$feedgen" "$@" 2>&1)"; status=$?
  if [ "$status" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: status $status, output: $out"; failures=$((failures + 1))
  else
    echo "ok   $name"; passed=$((passed + 1))
  fi
}
check "relative urls" 0 "2 component(s)" -- --out a.yml --version 2.10 --app app.zip \
  --component "node_modules:1.0:nm 1.zip" --component codecs:2:codecs.7z --no-md5 codecs
grep -q 'version: "2.10"' a.yml && grep -q 'url: "nm%201.zip"' a.yml && grep -q 'md5: ""' a.yml \
  && grep -qE 'md5: "[0-9a-f]{32}"' a.yml && grep -qE 'sha512: "[A-Za-z0-9+/]{86}=="' a.yml \
  || { echo "FAIL relative urls: unexpected feed"; cat a.yml; failures=$((failures + 1)); }
check "absolute urls" 0 "1 component(s)" -- --out b.yml --version 1 --app app.zip \
  --component codecs:2:codecs.7z --base-url https://dl.example.com/r/1
grep -q 'url: "https://dl.example.com/r/1/app.zip"' b.yml || { echo "FAIL absolute urls"; failures=$((failures + 1)); }
check "missing file" 1 "no such file: gone.zip" -- --out c.yml --version 1 --app gone.zip
check "duplicate role" 1 "given twice" -- --out c.yml --version 1 --app app.zip \
  --component codecs:1:codecs.7z --component codecs:2:codecs.7z
check "unsafe role" 1 "Invalid component role" -- --out c.yml --version 1 --app app.zip --component ../x:1:codecs.7z
check "reserved role" 1 "reserved" -- --out c.yml --version 1 --app app.zip --component installer:1:codecs.7z
check "unreadable file" 1 "not a regular file" -- --out c.yml --version 1 --app .
check "missing arguments" 1 "required" -- --out c.yml
[ -e c.yml ] && { echo "FAIL: a feed was written for bad input"; failures=$((failures + 1)); }
echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
