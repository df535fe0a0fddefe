#!/usr/bin/env bash
# The release build's strip step (cmake/StripExecutable.cmake) and the check of
# its result (product_is_stripped.sh), on copies of a test build's unstripped
# executables:
#   - the check refuses the unstripped executable;
#   - after the step, the executable passes the check with the symbols file it
#     wrote, and still runs;
#   - the step run again on a stripped executable leaves both files as they are;
#   - the check refuses the stripped executable paired with the symbols of
#     another executable.
#   strip_step_test.sh STRIP_SCRIPT INSTALLER OTHER_EXECUTABLE WORK_DIR OBJCOPY STRIP READELF
set -uo pipefail
script="$1" installer="$2" other="$3" work="$4" objcopy="$5" strip="$6" readelf="$7"
check="$(dirname "${BASH_SOURCE[0]}")/product_is_stripped.sh"
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
strip_step() {
  cmake "-DEXECUTABLE=$1" "-DSYMBOLS=$2" "-DOBJCOPY=$objcopy" "-DSTRIP=$strip" "-DREADELF=$readelf" -P "$script"
}

rm -rf "$work"
mkdir -p "$work/Product.app/Contents/MacOS" "$work/other"
exe="$work/Product.app/Contents/MacOS/Product" symbols="$work/Product.debug"
cp "$installer" "$exe"
cp "$other" "$work/other/Other"

echo "--- the unstripped executable"
"$check" "$exe" "$installer" && fail "the check passed an executable that has its debug sections"

echo "--- after the strip step"
strip_step "$exe" "$symbols" || fail "the strip step failed"
[ -f "$work/Product.app/Contents/MacOS/Product" ] && [ -x "$exe" ] || fail "the stripped executable is gone or not executable"
[ "$(find "$work/Product.app" -type f | wc -l)" = 1 ] || fail "the strip step left files inside the bundle: $(find "$work/Product.app" -type f)"
"$check" "$exe" "$symbols" || fail "the stripped executable does not pass the check with its own symbols"
[ "$(stat -c %s "$exe")" -lt "$(stat -c %s "$installer")" ] || fail "the stripped executable is not smaller"

echo "--- the step again"
before="$(sha256sum "$exe" "$symbols" | cut -d' ' -f1)"
strip_step "$exe" "$symbols" || fail "the strip step failed on a stripped executable"
[ "$(sha256sum "$exe" "$symbols" | cut -d' ' -f1)" = "$before" ] || fail "a second strip step changed the executable or its symbols"

echo "--- symbols of another executable"
strip_step "$work/other/Other" "$work/other/Product.debug" || fail "the strip step failed on the other executable"
"$check" "$exe" "$work/other/Product.debug" && fail "the check passed symbols made from another executable"

rm -rf "$work"
[ "$failures" = 0 ] && echo "the strip step strips, keeps matching symbols, and the check tells a mismatch"
[ "$failures" = 0 ]
