#!/usr/bin/env bash
# The release build's size step (cmake/BundleSize.cmake) on a small bundle of
# incompressible bytes: within its budget it prints the sizes and passes; with
# a budget below the zipped size it fails, saying by how much and how to raise
# the budget.
#   bundle_budget_test.sh SIZE_SCRIPT WORK_DIR SEVEN_ZIP
set -uo pipefail
script="$1" work="$2" seven_zip="$3"
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# CMake folds its messages: the output comes back as one line of single spaces.
size_step() {
  local out rc
  out="$(cmake "-DBUNDLE=$work/Product.app" "-DBUDGET=$1" "-DSEVEN_ZIP=$seven_zip" -P "$script" 2>&1)"
  rc=$?
  tr -s ' \n' '  ' <<<"$out"
  return $rc
}

rm -rf "$work"
mkdir -p "$work/Product.app/Contents/MacOS"
head -c 200000 /dev/urandom >"$work/Product.app/Contents/MacOS/Product"

echo "--- within the budget"
out="$(size_step 100000000)" || fail "the size step failed within its budget: $out"
echo "$out"
grep -q "Product.app: 200000 bytes on disk" <<<"$out" || fail "the size on disk is not printed"
grep -q "Contents/MacOS/Product" <<<"$out" || fail "the bundle's files are not listed"

echo "--- over the budget"
out="$(size_step 1000)" && fail "the size step passed a bundle over its budget"
echo "$out"
grep -q -E "[0-9]+ bytes over its budget of 1000 bytes" <<<"$out" || fail "the failure does not say the bundle is over its budget"
grep -q "LARKWELL_BUNDLE_BUDGET_BYTES" <<<"$out" || fail "the failure does not say how to raise the budget"
[ -z "$(find "$work" -name '*.size.zip')" ] || fail "the measuring zip was left behind"

rm -rf "$work"
[ "$failures" = 0 ] && echo "bundle budget: all checks passed"
exit "$((failures > 0))"
