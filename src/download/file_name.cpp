/*
 * Returns the URL path's last segment, lower-cased, or empty text when parsing fails or the path
 * is opaque.
 */
#include "download/file_name.h"

#include "core/ascii.h"
#include "net/url.h"

namespace larkwell::download {

std::string get_file_name(std::string_view url) {
    auto parsed = net::Url::parse(url);
    if (!parsed || parsed->has_opaque_path()) return {};
    const std::string path = parsed->pathname();
    const auto slash = path.rfind('/');
    // A trailing slash leaves an empty segment, so "/a/" gives empty text.
    return to_ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace larkwell::download
