// The feed document "latest-mac.yml" read into a Config, as written (no
// normalisation of its locations; see feed_parser.h for that).
//
// Rules:
// - the root is a mapping with `version` (text), `files` (a non-empty list of
//   {url, sha512, size}) and `componments` (a list, possibly [], of
//   {role, version, url, md5, size}), and may have `expires` (text); keys
//   that are not listed are ignored at every level;
// - a text takes the scalar exactly as written, without type resolution:
//   1.10 stays "1.10", ~ stays "~", an empty value is the empty text; a
//   mapping or a list where a text is expected is an error;
// - a `size` is a plain (unquoted) non-negative integer scalar that fits 64
//   bits: decimal, or 0x / 0o / 0b followed by digits;
// - a listed key twice in one mapping, or a missing listed key, is an error
//   naming the field (a missing field of a component is reported in the order
//   role, version, url, md5, size).
//
// - the document nests at most MAX_FEED_DEPTH mappings and lists deep (a
//   feed needs 3); deeper fails with "the feed nests deeper than the limit of
//   N levels at line L column C";
// - the sizes of files[0] and the components must add up within 64 bits.
// Memory: only the listed keys and their values are kept while reading, so a
// document costs a small multiple of its text whatever it holds besides.
//
// Errors are values whose text names the field and, where the YAML reader
// knows it, the line and column. Nothing throws out of this module.
// Thread: pure function, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "feed/records.h"

namespace larkwell::feed {

// Far below the YAML reader's own guard (about 500), far above a feed's 3.
inline constexpr std::size_t MAX_FEED_DEPTH = 128;

// Parses the UTF-8 text of a feed document. A leading byte-order mark is
// skipped.
Result<Config> parse_feed_document(std::string_view text);

}  // namespace larkwell::feed
