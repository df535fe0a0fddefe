/*
 * Builds page addresses under an origin, and tests membership by exact prefix followed by nothing
 * or a slash.
 */
#include "shell/page_origin.h"

namespace larkwell::shell {

std::string page_url(std::string_view origin, std::string_view page) {
    std::string url(origin);
    url += '/';
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    // Leading slashes were stripped, so "/index.html" and "index.html" both give
    // "<origin>/index.html".
    url += page;
    return url;
}

bool is_under_origin(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return false;
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/';
}

}  // namespace larkwell::shell
