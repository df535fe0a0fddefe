#!/usr/bin/env bash
# The feed generator: a good release reads back with the installer's parser
# (also as a local feed); a signed one carries a signature OpenSSL verifies,
# also over the `expires` that --expires-in writes;
# bad input ends with a message and status 1.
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

# Signing: a key as the README makes it; the signature checks with OpenSSL's
# own tool, and the printed public key is the key's raw 32 bytes.
expect() {  # expect NAME COMMAND...: counts a check that must succeed
  local name="$1"; shift
  if "$@"; then echo "ok   $name"; passed=$((passed + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}
openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out pub.pem
openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null
raw_public="$(openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64)"
check "print public key" 0 "$raw_public" -- --print-public-key key.pem
check "print public key of a public key file" 0 "$raw_public" -- --print-public-key pub.pem
check "signed feed" 0 "signed s.yml.sig" -- --out s.yml --version 3 --app app.zip \
  --component codecs:2:codecs.7z --base-url https://dl.example.com/r/3 --sign-key key.pem
base64 -d s.yml.sig > s.bin 2>/dev/null
expect "signature verifies with openssl" \
  openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in s.yml -sigfile s.bin
# --expires-in: the key comes before the signature is made, so the signed
# bytes hold it; the time is that many days ahead, in UTC.
check "signed feed that expires" 0 "signed e.yml.sig" -- --out e.yml --version 3 --app app.zip \
  --base-url https://dl.example.com/r/3 --sign-key key.pem --expires-in 30
expires="$(sed -n 's/^expires: "\(.*\)"$/\1/p' e.yml)"
want_day="$(date -u -d '+30 days' +%Y-%m-%d)"
expect "expires is 30 days ahead in UTC with milliseconds" \
  bash -c '[[ "$1" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$ ]] && [ "${1%%T*}" = "$2" ]' \
  _ "$expires" "$want_day"
base64 -d e.yml.sig > e.bin 2>/dev/null
expect "a feed with expires verifies with openssl" \
  openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in e.yml -sigfile e.bin
check "expires-in of zero days" 1 "--expires-in takes a number of days" -- --out f.yml --version 3 --app app.zip --expires-in 0
check "expires-in not a number" 1 "--expires-in takes a number of days" -- --out f.yml --version 3 --app app.zip --expires-in 7d
[ -e f.yml ] && { echo "FAIL: a feed was written for a bad --expires-in"; failures=$((failures + 1)); }
printf '#' >> s.yml
expect "a changed feed does not verify with openssl" \
  bash -c 'test -s s.bin && ! openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in s.yml -sigfile s.bin >/dev/null 2>&1'
check "unsigned run removes a stale signature" 0 "removed s.yml.sig" -- --out s.yml --version 3 --app app.zip
expect "no stale signature left" test ! -e s.yml.sig
openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null
check "rsa key" 1 "not an Ed25519 key" -- --out d.yml --version 1 --app app.zip --sign-key rsa.pem
check "public key as signing key" 1 "not an unencrypted PEM private key" -- --out d.yml --version 1 --app app.zip --sign-key pub.pem
check "missing key" 1 "gone.pem" -- --out d.yml --version 1 --app app.zip --sign-key gone.pem
check "garbage key file" 1 "not an unencrypted PEM private key" -- --print-public-key app.zip
[ -e d.yml ] && { echo "FAIL: a feed was written with an unusable key"; failures=$((failures + 1)); }
echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
