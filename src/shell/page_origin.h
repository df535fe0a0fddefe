// Where the page comes from and which addresses belong to it.
//
// Production: the embedded bundle under the custom scheme, origin
// "larkwell://app" (index.html = "larkwell://app/index.html"). Development
// builds (LARKWELL_DEV_SERVER): "http://localhost:1420".
// Only a page whose address lies under the origin gets the bridge's commands,
// and "main" never navigates anywhere else.
// Thread: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace larkwell::shell {

inline constexpr std::string_view BUNDLE_SCHEME = "larkwell";
inline constexpr std::string_view BUNDLE_ORIGIN = "larkwell://app";
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://localhost:1420";

// The address of `page` ("index.html") under `origin`.
std::string page_url(std::string_view origin, std::string_view page);

// True when `url` is `origin` itself or lies under "<origin>/". Case-sensitive
// on purpose: the shell produces these addresses itself, and anything that
// differs (another host, user info, a longer host name, another port) is not
// the page.
bool is_under_origin(std::string_view url, std::string_view origin);

}  // namespace larkwell::shell
