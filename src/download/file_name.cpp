#include "download/file_name.h"

#include <algorithm>

#include "net/url.h"

namespace larkwell::download {

std::string get_file_name(std::string_view url) {
    auto parsed = net::Url::parse(url);
    if (!parsed || parsed->has_opaque_path()) return {};
    const std::string path = parsed->pathname();
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return name;
}

}  // namespace larkwell::download
