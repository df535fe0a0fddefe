/*
 * Checks the digest and encoding helpers. Whole-file MD5 and SHA-512 are checked against fixed hex
 * and base64 strings, including files longer than several read buffers and a missing file. The
 * streaming digest fed in pieces must equal the whole-file digest and give a value only once.
 * Standalone hex and base64 encoding and random version-4 UUID formatting are checked as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "system/digest.h"
#include "system/digest_stream.h"
#include "system/digest_value.h"
#include "support/paths.h"

using namespace larkwell;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;

TEST(Digest, MatchesKnownVectorsInHexAndBase64) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    struct Case {
        std::string file;
        bool sha512;
        bool base64;
        std::string expected;
    };
    // Each file is digested by both algorithms in both encodings, so all four calls are checked on
    // the same input.
    const Case cases[] = {
        {"empty", false, false, "d41d8cd98f00b204e9800998ecf8427e"},
        {"empty", false, true, "1B2M2Y8AsgTpgAmY7PhCfg=="},
        {"abc", false, false, "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", false, true, "kAFQmDzST7DWlj99KOF/cg=="},
        {"empty", true, false,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"empty", true, true,
         "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
        {"abc", true, false,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abc", true, true, "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
    };
    for (const Case& c : cases) {
        auto path = dir / c.file;
        auto result = c.sha512 ? sys::calc_sha512(path, c.base64) : sys::calc_md5(path, c.base64);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, c.expected) << c.file << (c.sha512 ? " sha512" : " md5") << (c.base64 ? " base64" : " hex");
    }
}

TEST(Digest, ReadsFilesLargerThanTheBufferWhole) {
    TempDir dir;
    // 8192 * 3 + 1 bytes: the last read is a single byte.
    write_file(dir / "big", std::string(8192 * 3, 'a') + "b");
    // Differs from "big" in its final byte alone.
    write_file(dir / "big2", std::string(8192 * 3, 'a') + "c");
    auto md5 = sys::calc_md5(dir / "big", false);
    auto sha = sys::calc_sha512(dir / "big", true);
    ASSERT_TRUE(md5 && sha);
    // 16 MD5 bytes make 32 hex characters. 64 SHA-512 bytes make ceil(64/3) = 22 base64 groups of
    // 4, which is 88 characters, and 64 mod 3 = 1 leaves two '=' at the end.
    EXPECT_EQ(md5->size(), 32u);
    EXPECT_EQ(sha->size(), 88u);
    EXPECT_TRUE(sha->ends_with("=="));
    EXPECT_NE(*md5, *sys::calc_md5(dir / "big2", false));  // the tail byte counts
}

TEST(Digest, FailsForAMissingFile) {
    TempDir dir;
    // A missing file is an error for both algorithms, not a digest of empty input.
    EXPECT_FALSE(sys::calc_md5(dir / "missing", false));
    EXPECT_FALSE(sys::calc_sha512(dir / "missing", true));
}

TEST(DigestStream, FedInPiecesGivesTheFileDigestOnceAndNothingWithoutAnAlgorithm) {
    TempDir dir;
    std::string bytes;
    // Varied but fixed bytes, so a mis-ordered or dropped piece changes the digest.
    for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i * 7919 % 251);
    write_file(dir / "file", bytes);
    for (const auto algorithm : {sys::DigestAlgorithm::md5, sys::DigestAlgorithm::sha512}) {
        sys::DigestStream stream(algorithm);
        // 20000 bytes in 3001-byte pieces is six full pieces and a last one of 1994, and `substr`
        // clamps that final count.
        for (std::size_t at = 0; at < bytes.size(); at += 3001) stream.update(std::string_view(bytes).substr(at, 3001));
        const auto digest = stream.finish();
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->text(), sys::compute_file_digest(dir / "file", algorithm)->text());
        EXPECT_FALSE(stream.finish()) << "a second finish() has nothing to give";
    }
    // `none` takes updates without complaint, but `finish()` has no digest to give.
    sys::DigestStream none(sys::DigestAlgorithm::none);
    none.update(bytes);
    EXPECT_FALSE(none.finish());
}

TEST(Encoding, RendersBytesAsLowerCaseHexAndPaddedBase64) {
    EXPECT_EQ(sys::to_hex(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(sys::to_base64(""), "");
    // Base64 padding by input length: 1 byte leaves two '=', 2 bytes one, and 3 bytes none.
    EXPECT_EQ(sys::to_base64("f"), "Zg==");
    EXPECT_EQ(sys::to_base64("fo"), "Zm8=");
    EXPECT_EQ(sys::to_base64("foo"), "Zm9v");
    // 100 bytes encode to 136 characters in one unbroken line.
    EXPECT_EQ(sys::to_base64(std::string(100, '\xfb')).find('\n'), std::string::npos);
}

TEST(RandomUuid, IsVersion4InLowerCaseHyphenatedFormAndDiffersEachTime) {
    std::string a = sys::random_uuid_v4();
    std::string b = sys::random_uuid_v4();
    EXPECT_NE(a, b);
    for (const std::string& u : {a, b}) {
        ASSERT_EQ(u.size(), 36u);
        // Hyphens split the 32 hex digits into 8-4-4-4-12 groups.
        for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
        // The version digit follows the second hyphen, and the variant digit after the third must
        // be one of 8, 9, a or b.
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    }
}
