/*
 * Tests parse_feed_document, which reads a feed text into a Config with version, files and
 * componments, or returns an error whose message names the field path and the line and column. The
 * helpers feed and component build valid documents in which one part at a time is replaced. The
 * cases check that texts are kept as written, that sizes must be plain unsigned 64-bit integers,
 * that rule breaks are refused with a precise message, and how nesting depth, a byte-order mark,
 * size sums and aliases are handled.
 */
#include "feed/feed_document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkwell::feed {
namespace {

// Fills the sha512 of the default files entry. The parser keeps sha512 as text (see the first
// test), so these tests never look inside it.
constexpr std::string_view SHA =
    "Qm9ndXNTaGE1MTJCb2d1c1NoYTUxMkJvZ3VzU2hhNTEyQm9ndXNTaGE1MTJCb2d1c1NoYTUxMkJvZ3VzU2hhNTEyQm9n";

// A document whose parts can be swapped one at a time.
std::string feed(std::string_view version = "1.2.0", std::string_view files = "", std::string_view componments = "") {
    // The version is written as given, so an empty version gives "version: \n", which reads as the
    // empty text.
    std::string text = "version: " + std::string(version) + "\n";
    // The default files list has one entry of size 100. Any non-empty files argument replaces the
    // whole files key and must end in its own newline.
    text += files.empty() ? "files:\n  - url: App-1.2.0.zip\n    sha512: " + std::string(SHA) + "\n    size: 100\n"
                          : std::string(files);
    // The default empty flow list still supplies the required componments key, so feed() alone is
    // a complete, valid document.
    text += componments.empty() ? "componments: []\n" : std::string(componments);
    return text;
}

// Puts one entry body under componments after a list dash. Further lines of a block body must be
// indented four spaces to line up with the first, as in the null-key test.
std::string component(std::string_view body) { return "componments:\n  - " + std::string(body) + "\n"; }

// Unknown keys are dropped whether they sit at the root (path, releaseDate) or inside entries
// (blockMapSize, or extra with nested flow content). A component version of 3.1 comes back as the
// text "3.1", and expires stays nullopt because the document has none.
TEST(FeedDocument, ReadsAFullFeedAndDropsKeysItDoesNotKnow) {
    const auto config = parse_feed_document(R"(version: 1.2.0
path: App-1.2.0.zip
releaseDate: '2024-05-01T10:00:00.000Z'
files:
  - url: https://dl.example.com/App-1.2.0.zip
    sha512: abc==
    size: 123456789
    blockMapSize: 1234
  - url: App-1.2.0.dmg
    sha512: def==
    size: 7
componments:
  - role: fonts
    version: 3.1
    url: fonts.7z
    md5: 0123456789abcdef0123456789abcdef
    size: 42
    extra: {nested: [1, 2]}
)");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    const Config expected{
        .version = "1.2.0",
        .files = {{.url = "https://dl.example.com/App-1.2.0.zip", .sha512 = "abc==", .size = 123456789},
                  {.url = "App-1.2.0.dmg", .sha512 = "def==", .size = 7}},
        .componments = {{.role = "fonts",
                         .version = "3.1",
                         .url = "fonts.7z",
                         .md5 = "0123456789abcdef0123456789abcdef",
                         .size = 42}},
        .expires = std::nullopt,
    };
    EXPECT_EQ(*config, expected);
}

// Scalars that YAML would resolve to null, bool, int or float keep their source text. Quotes are
// removed and a trailing comment is stripped, so "~ # note" gives "~" and "'1.0'" gives "1.0".
TEST(FeedDocument, KeepsTextsExactlyAsWritten) {
    struct Case {
        std::string written;
        std::string text;
    };
    const std::vector<Case> cases{
        {"2.10", "2.10"}, {"1.10", "1.10"}, {"~", "~"},        {"null", "null"}, {"NULL", "NULL"},
        {"", ""},         {"''", ""},       {"\"\"", ""},      {"true", "true"}, {"0x10", "0x10"},
        {"'1.0'", "1.0"}, {"1e3", "1e3"},   {"~ # note", "~"}, {".inf", ".inf"}, {"\"~\"", "~"},
    };
    for (const auto& c : cases) {
        const auto config = parse_feed_document(feed(c.written));
        ASSERT_TRUE(config.has_value()) << c.written << ": " << config.error().message;
        EXPECT_EQ(config->version, c.text) << "written as: " << c.written;
    }
}

// An empty md5 followed by a key literally named null must still give the empty text. In flow
// style, a value left empty before a comma is "", while ~ and NULL stay the texts "~" and "NULL".
TEST(FeedDocument, AnEmptyValueBeforeAKeyNamedNullIsTheEmptyText) {
    const auto config = parse_feed_document(
        feed("1", "", component("role: r\n    version: v\n    url: u\n    md5:\n    null: 1\n    size: 1")));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->componments.at(0).md5, "");
    const auto flow = parse_feed_document(
        "{version: , files: [{url: u, sha512: ~, size: 1}], componments: [{role: r, version: NULL, url: u, md5: , size: 2}]}");
    ASSERT_TRUE(flow.has_value()) << flow.error().message;
    EXPECT_EQ(flow->version, "");
    EXPECT_EQ(flow->files.at(0).sha512, "~");
    EXPECT_EQ(flow->componments.at(0).version, "NULL");
    EXPECT_EQ(flow->componments.at(0).md5, "");
}

// 1024 is accepted in decimal, 0x hex, 0o octal and 0b binary form. 2^64 - 1 is accepted both in
// decimal and as sixteen hex F digits.
TEST(FeedDocument, ReadsSizesWrittenAsPlainIntegers) {
    struct Case {
        std::string written;
        std::uint64_t size;
    };
    const std::vector<Case> cases{
        {"0", 0},
        {"1024", 1024},
        {"0x400", 1024},
        {"0o2000", 1024},
        {"0b10000000000", 1024},
        {"18446744073709551615", 18446744073709551615ull},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        const auto config =
            parse_feed_document(feed("1", "files:\n  - url: a.zip\n    sha512: x\n    size: " + c.written + "\n"));
        ASSERT_TRUE(config.has_value()) << c.written << ": " << config.error().message;
        EXPECT_EQ(config->files.at(0).size, c.size) << c.written;
    }
}

// Every case must fail with a non-empty message that contains the expected part. Field errors
// carry a path prefix such as files[0].size or componments[0].
TEST(FeedDocument, RefusesDocumentsThatBreakARule) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // a part of the error text
    };
    const std::string file_head = "files:\n  - url: a.zip\n    sha512: x\n    size: ";
    // The missing-field cases fix the order of reporting: role comes before everything else, and
    // md5 comes before size.
    const std::vector<Case> cases{
        {"quoted size", feed("1", file_head + "'1024'\n"), "files[0].size: invalid type"},
        {"double-quoted size", feed("1", file_head + "\"1024\"\n"), "expected an unsigned 64-bit integer"},
        {"negative size", feed("1", file_head + "-1\n"), "files[0].size"},
        {"fractional size", feed("1", file_head + "1.5\n"), "files[0].size"},
        {"size too large", feed("1", file_head + "18446744073709551616\n"), "does not fit"},
        {"size with a tag", feed("1", file_head + "!!str 5\n"), "files[0].size"},
        {"size is empty", feed("1", file_head + "\n"), "files[0].size: invalid type: a null value"},
        {"size is text", feed("1", file_head + "big\n"), "files[0].size"},
        {"hex without digits", feed("1", file_head + "0x\n"), "files[0].size"},
        {"size is a list", feed("1", file_head + "[1]\n"), "files[0].size: invalid type: a list"},
        {"version is a mapping", feed("{a: 1}"), "version: invalid type: a mapping, expected a text"},
        {"version is a list", feed("[1, 2]"), "version: invalid type: a list"},
        {"url is a mapping", feed("1", "files:\n  - url: {x: 1}\n    sha512: x\n    size: 1\n"),
         "files[0].url: invalid type: a mapping"},
        {"missing version", "files:\n  - {url: a, sha512: b, size: 1}\ncomponments: []\n", "missing field `version`"},
        {"missing files", "version: 1\ncomponments: []\n", "missing field `files`"},
        {"missing componments", "version: 1\nfiles:\n  - {url: a, sha512: b, size: 1}\n",
         "missing field `componments`"},
        {"missing sha512", feed("1", "files:\n  - {url: a, size: 1}\n"), "files[0]: missing field `sha512`"},
        {"missing md5 reported before size", feed("1", "", component("{role: r, version: v, url: u}")),
         "componments[0]: missing field `md5`"},
        {"missing role reported first", feed("1", "", component("{url: u, md5: m, size: 1}")), "missing field `role`"},
        {"duplicate version", "version: 1\n" + feed("2"), "duplicate field `version`"},
        {"duplicate files", feed("1") + "files: []\n", "duplicate field `files`"},
        {"duplicate field in an entry",
         feed("1", "", component("{role: r, version: v, url: u, md5: m, size: 1, role: again}")),
         "componments[0]: duplicate field `role`"},
        {"empty files", feed("1", "files: []\n"), "files: invalid length 0"},
        {"files is a mapping", feed("1", "files: {url: a}\n"), "files: invalid type: a mapping, expected a list"},
        {"files is empty value", feed("1", "files:\n"), "files: invalid type: a null value"},
        {"componments is a mapping", feed("1", "", "componments: {}\n"), "componments: invalid type"},
        {"componments entry is text", feed("1", "", "componments: [fonts]\n"), "componments[0]: invalid type"},
        {"root is a list", "- version: 1\n", "invalid type: a list, expected a feed document"},
        {"root is text", "just text", "invalid type"},
        {"empty document", "", "invalid type: a null value"},
        {"only a comment", "# nothing\n", "invalid type"},
        {"bad syntax", "version: [1\n", "at line"},
        {"tab indentation", "version: 1\nfiles:\n\t- url: a\n", "at line"},
        {"binary junk", std::string("\x00\x01\xff\xfe: [", 6), ""},
    };
    for (const auto& c : cases) {
        const auto config = parse_feed_document(c.text);
        ASSERT_FALSE(config.has_value()) << c.name;
        // find of an empty part returns 0, so the binary junk case checks only that parsing fails
        // with some message.
        EXPECT_NE(config.error().message.find(c.error), std::string::npos) << c.name << ": " << config.error().message;
        EXPECT_FALSE(config.error().message.empty()) << c.name;
    }
}

TEST(FeedDocument, ErrorsGiveTheLineOfTheFault) {
    const auto config = parse_feed_document(feed("1", "files:\n  - url: a.zip\n    sha512: x\n    size: '7'\n"));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message,
              "files[0].size: invalid type: the quoted text \"7\", expected an unsigned 64-bit integer at line 5 "
              "column 11");
}

// 100000 unclosed brackets must be refused without crashing. 100 closed levels under the ignored
// key x stay under the limit, so the document is accepted.
TEST(FeedDocument, SurvivesDeeplyNestedInput) {
    const std::string deep = "version: 1\nx: " + std::string(100000, '[') + "\n";
    EXPECT_FALSE(parse_feed_document(deep).has_value());
    const std::string deep_ignored = feed("1") + "x: " + std::string(100, '[') + std::string(100, ']') + "\n";
    EXPECT_TRUE(parse_feed_document(deep_ignored).has_value());
}

// The three BOM bytes are skipped before parsing, and the version "~" that follows is still read
// as text.
TEST(FeedDocument, SkipsAByteOrderMark) {
    const auto config = parse_feed_document("\xEF\xBB\xBF" + feed("~"));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->version, "~");
}

// A feed needs three levels; deeper documents are refused with the limit
// named, before the YAML reader's own recursion gets deep, in block and flow
// style, inside ignored keys too.
TEST(FeedDocument, NestingPastTheLimitIsRefusedWithTheLimitNamed) {
    // Builds depth nested flow lists under extra. Adding the root mapping gives depth + 1 levels
    // in all.
    const auto flow = [](std::size_t depth) {
        return feed() + "extra: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    };
    const auto block = [](std::size_t depth) {
        std::string text = feed() + "extra:\n";
        // Adds depth - 1 open keys, each indented two spaces deeper, and then a final "k: v".
        // Depth 2 gives "  k:\n    k: v\n", which is two nested mappings under extra.
        for (std::size_t i = 1; i < depth; ++i) text += std::string(2 * i, ' ') + "k:\n";
        return text + std::string(2 * depth, ' ') + "k: v\n";
    };
    // The root mapping is one level: `extra` can hold MAX_FEED_DEPTH - 1 more.
    EXPECT_TRUE(parse_feed_document(flow(MAX_FEED_DEPTH - 1)).has_value());
    EXPECT_TRUE(parse_feed_document(block(MAX_FEED_DEPTH - 1)).has_value());
    // One level over the limit in either style is refused, and so is a far deeper flow text. The
    // message must state the limit and a line.
    for (const std::string& text : {flow(MAX_FEED_DEPTH), block(MAX_FEED_DEPTH), flow(100000)}) {
        const auto config = parse_feed_document(text);
        ASSERT_FALSE(config.has_value());
        EXPECT_TRUE(config.error().message.starts_with("the feed nests deeper than the limit of 128 levels at line "))
            << config.error().message;
    }
}

TEST(FeedDocument, SizesWhoseSumDoesNotFitSixtyFourBitsAreRefused) {
    // 18446744073709551000 + 616 = 2^64, one over the largest 64-bit value, so the sum check on
    // files[0] and the components must refuse it.
    const std::string files = "files:\n  - {url: a.zip, sha512: s, size: 18446744073709551000}\n";
    const auto over =
        parse_feed_document(feed("1", files, component("{role: r, version: v, url: u, md5: '', size: 616}")));
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().message.starts_with(
        "componments: the sizes of files[0] and the components add up to more than 18446744073709551615 bytes"))
        << over.error().message;
    // 18446744073709551000 + 615 = 18446744073709551615, which is exactly 2^64 - 1, so this sum is
    // accepted.
    EXPECT_TRUE(parse_feed_document(feed("1", files, component("{role: r, version: v, url: u, md5: '', size: 615}")))
                    .has_value())
        << "exactly 2^64 - 1 fits";
}

// Only the listed fields are kept while reading; aliases still reach them.
TEST(FeedDocument, AnchorsAndAliasesOfListedFieldsStillRead) {
    // A scalar anchored under the ignored key v reaches both version and a component's version
    // through *v. An anchor on a files entry does not get in the way.
    const auto config = parse_feed_document(
        "v: &v 2.0\nversion: *v\nfiles:\n  - &app {url: a.zip, sha512: s, size: 5}\n"
        "componments:\n  - {role: r, version: *v, url: u, md5: '', size: 1}\n");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->version, "2.0");
    EXPECT_EQ(config->componments.at(0).version, "2.0");
    // A mapping anchored under an ignored key and aliased into version is refused, with a message
    // that mentions the alias.
    const auto skipped = parse_feed_document("x: &m {a: 1}\nversion: *m\n");
    ASSERT_FALSE(skipped.has_value());
    EXPECT_NE(skipped.error().message.find("alias"), std::string::npos) << skipped.error().message;
}

}  // namespace
}  // namespace larkwell::feed
