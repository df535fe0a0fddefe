// A download in a process of its own, for the tests that kill one halfway:
//
//   download_child URL DIRECTORY SIZE DIGEST
//
// Runs download_file() for URL into DIRECTORY with the feed's SIZE and
// DIGEST text ("-" for none). Exit 0 when the file is complete, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/downloader.h"
#include "net/http_client.h"

int main(int argc, char** argv) {
    using namespace larkwell;
    if (argc != 5) {
        std::fprintf(stderr, "usage: download_child URL DIRECTORY SIZE DIGEST\n");
        return 2;
    }
    auto client = net::create_http_client(30);
    if (!client) return 1;
    const std::string digest = argv[4] == std::string("-") ? std::string() : std::string(argv[4]);
    download::ByteCounter progress;
    auto done = download::download_file("child", argv[1], argv[2], *client, {}, progress,
                                        {.expected_size = std::strtoull(argv[3], nullptr, 10),
                                         .stop = {},
                                         .digest = sys::ExpectedDigest::from_text(digest)});
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return done ? 0 : 1;
}
