// Texts from outside (a feed's component roles, the page's product name and
// application identifier) become single file names inside the installer's
// folders. A name that is empty, "." or "..", or that holds "/" or NUL, would
// name another folder (or a parent) and is refused before anything is written
// or removed. The role feed::APP_ROLE is reserved for the application archive.
// Thread: pure functions.
#pragma once

#include <string_view>

#include "core/error.h"

namespace larkwell::install {

bool is_safe_file_name(std::string_view name);

// Errors: "Invalid component role: {}" / "Invalid application name: {}" /
// "Invalid application id: {}" with the text quoted.
Result<> check_component_role(std::string_view role);
Result<> check_app_name(std::string_view name);
Result<> check_app_id(std::string_view app_id);

// An online feed's download location must be an http(s) URL; anything else
// ("x:payload.7z", a bare path) would be read as a local file. Error:
// "Invalid download url: {}" with the text quoted.
Result<> check_download_url(std::string_view url);

}  // namespace larkwell::install
