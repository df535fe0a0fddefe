/*
 * Resolves feed locations against the feed's URL and extracts file names, both through net::Url
 * parsing and serialisation.
 */
#include "feed/url_helpers.h"

namespace larkwell::feed {

Result<std::string> convert_to_absolute_url(const net::Url& base, std::string_view reference) {
    // This is a plain prefix test, so http and https references, and any text that starts with
    // those letters, are returned unresolved.
    if (reference.starts_with("http")) return std::string(reference);
    if (reference.starts_with('/')) reference.remove_prefix(1);
    auto resolved = net::Url::parse(reference, &base);
    if (!resolved) return std::unexpected(resolved.error());
    return resolved->href();
}

std::optional<std::string> get_filename_from_url(std::string_view url) {
    auto parsed = net::Url::parse(url);
    if (!parsed) return std::nullopt;
    std::string path = parsed->pathname();
    std::string_view view = path;
    while (!view.empty() && view.back() == '/') view.remove_suffix(1);
    auto slash = view.rfind('/');
    std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

Result<net::Url> dummy_base_url(const Settings& settings) { return net::Url::parse(settings.dummy_base_url); }

}  // namespace larkwell::feed
