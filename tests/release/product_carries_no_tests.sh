#!/usr/bin/env bash
# A product executable carries nothing of the tests: not the test certificate
# authority (its path or its certificate), not the shell's test pages, and not
# the variable that would choose one. With CONTROL (an executable built with
# the test pages), the same search must find them there, so a search that
# cannot see into the binary does not pass unnoticed.
#   product_carries_no_tests.sh PRODUCT TEST_CA_PEM [CONTROL]
set -uo pipefail
product="$1" ca="$2" control="${3:-}"
[ -f "$product" ] || { echo "no product executable at $product"; exit 1; }
[ -f "$ca" ] || { echo "no test CA at $ca"; exit 1; }
# A line of the certificate's Base64 body: the certificate compiled in by any route.
ca_line="$(sed -n 2p "$ca")"
failures=0
for needle in "fixtures/tls" "ca.pem" "$ca_line" "__test__/" "bridge-test.js" "LARKWELL_TEST_PAGE"; do
  if grep -aqF -- "$needle" "$product"; then
    echo "FAIL the product executable holds \"$needle\""; failures=$((failures + 1))
  else
    echo "ok   no \"$needle\""
  fi
done
if [ -n "$control" ]; then
  for needle in "__test__/bridge.html" "LARKWELL_TEST_PAGE"; do
    grep -aqF -- "$needle" "$control" \
      || { echo "FAIL the control executable lacks \"$needle\": the search sees nothing"; failures=$((failures + 1)); }
  done
fi
[ "$failures" = 0 ] && echo "the product executable carries nothing of the tests"
[ "$failures" = 0 ]
