#!/usr/bin/env bash
# The shipped installer carries no debug information, and the symbols file kept
# beside the bundle is the one made from it, so that a crash report from a
# user's machine can be read:
#   ELF     no .debug_* / .zdebug_* section and no .symtab in PRODUCT; SYMBOLS
#           holds the debug information and the symbol table; both have the
#           same GNU build ID; PRODUCT's .gnu_debuglink names SYMBOLS and
#           carries its CRC-32; the address of main in SYMBOLS reads back as a
#           line of main.cpp.
#   Mach-O  no __DWARF segment and no debug map (stab) entries in PRODUCT; the
#           UUIDs `dwarfdump --uuid` prints for PRODUCT and for the SYMBOLS
#           .dSYM bundle are the same.
# Either way the stripped PRODUCT still runs: `--version` and `--help` answer.
#   product_is_stripped.sh PRODUCT SYMBOLS
set -uo pipefail
product="$1" symbols="$2"
[ -f "$product" ] || { echo "no product executable at $product"; exit 1; }
[ -e "$symbols" ] || { echo "no symbols file at $symbols"; exit 1; }
failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

if [ "$(uname -s)" = Darwin ]; then
  if otool -l "$product" | grep -q "segname __DWARF"; then fail "the product has a __DWARF segment"; else ok "no __DWARF segment"; fi
  # Debug map entries (N_OSO, N_FUN, ...) are what dsymutil reads; strip -S removes them.
  stabs="$(nm -ap "$product" | awk '$2 == "-"' | wc -l | tr -d ' ')"
  if [ "$stabs" != 0 ]; then fail "the product has $stabs debug map entries"; else ok "no debug map entries"; fi
  uuid_of() { dwarfdump --uuid "$1" | awk '{print $2}' | sort; }
  product_uuid="$(uuid_of "$product")" symbols_uuid="$(uuid_of "$symbols")"
  if [ -n "$product_uuid" ] && [ "$product_uuid" = "$symbols_uuid" ]; then
    ok "same UUID: $product_uuid"
  else
    fail "UUIDs differ: product \"$product_uuid\", symbols \"$symbols_uuid\""
  fi
else
  sections="$(readelf -S --wide "$product")" || { echo "readelf cannot read $product"; exit 1; }
  debug="$(grep -oE '\.z?debug_[a-z_.]+|\.symtab' <<<"$sections" | sort -u | tr '\n' ' ')"
  if [ -n "$debug" ]; then fail "the product holds $debug"; else ok "no debug sections, no symbol table"; fi

  symbol_sections="$(readelf -S --wide "$symbols" 2>/dev/null)" || { echo "readelf cannot read $symbols"; exit 1; }
  # --only-keep-debug leaves the code sections as NOBITS; the debug information must be there in full.
  if grep -E '\.debug_info +PROGBITS' <<<"$symbol_sections" >/dev/null && grep -qE '\.symtab +SYMTAB' <<<"$symbol_sections"; then
    ok "the symbols file holds the debug information and the symbol table"
  else
    fail "the symbols file lacks .debug_info or .symtab"
  fi

  build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'; }
  product_id="$(build_id "$product")" symbols_id="$(build_id "$symbols")"
  if [ -n "$product_id" ] && [ "$product_id" = "$symbols_id" ]; then
    ok "same build ID: $product_id"
  else
    fail "build IDs differ: product \"$product_id\", symbols \"$symbols_id\""
  fi

  # .gnu_debuglink: the symbols file's name, NUL, padding to 4 bytes, its CRC-32
  # (little-endian, as gzip's trailer stores the CRC of its input).
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # (objcopy only warns about a missing section; the dumped file tells.)
  objcopy --dump-section .gnu_debuglink="$work/link" "$product" "$work/copy" 2>/dev/null
  if [ -s "$work/link" ]; then
    link_name="$(tr -d '\0' < <(head -c "$(($(stat -c %s "$work/link") - 4))" "$work/link"))"
    link_crc="$(tail -c 4 "$work/link" | od -An -tx1 | tr -d ' \n')"
    symbols_crc="$(gzip -1 -c "$symbols" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')"
    if [ "$link_name" = "$(basename "$symbols")" ] && [ "$link_crc" = "$symbols_crc" ]; then
      ok "the debug link names \"$link_name\" with its CRC $link_crc"
    else
      fail "the debug link names \"$link_name\" (CRC $link_crc), not $(basename "$symbols") (CRC $symbols_crc)"
    fi
  else
    fail "the product has no .gnu_debuglink"
  fi

  # What a crash report needs: an address of the product turned into a source line.
  main_address="$(nm "$symbols" 2>/dev/null | awk '$3 == "main" && ($2 == "T" || $2 == "t") {print $1; exit}')"
  line="$([ -n "$main_address" ] && addr2line -e "$symbols" "0x$main_address")"
  if [[ "$line" == *main.cpp:[0-9]* ]]; then
    ok "main at 0x$main_address reads as $line"
  else
    fail "the symbols do not read main's address (0x$main_address -> \"$line\")"
  fi
fi

version="$("$product" --version 2>&1)" && [ -n "$version" ] \
  && ok "the stripped product answers --version: $version" || fail "the stripped product fails --version: $version"
"$product" --help >/dev/null 2>&1 && ok "the stripped product answers --help" || fail "the stripped product fails --help"

[ "$failures" = 0 ] && echo "the product executable is stripped and its symbols match it"
[ "$failures" = 0 ]
