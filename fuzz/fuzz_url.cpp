// Any bytes as a URL, alone and against a base. A parsed URL must serialise to
// a text that parses again to the same URL (the standard's idempotence).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.h"

using larkwell::net::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const Url base = *Url::parse("https://user:pw@example.com:8080/a/b/c?q#f");
    for (const Url* b : {static_cast<const Url*>(nullptr), &base}) {
        auto url = Url::parse(input, b);
        if (!url) continue;
        auto again = Url::parse(url->href());
        if (!again || again->href() != url->href()) __builtin_trap();
        (void)url->pathname();
        (void)url->hostname();
        Url copy = *url;
        copy.set_hostname("dl-alt.example");
    }
    return 0;
}
