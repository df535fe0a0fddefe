// The product profile compiled into the executable (generated from
// ui/profile by cmake/Profile.cmake, site origin already rewritten), and the
// page's lookup rule over it, so that the silent mode sends exactly the
// values the page would.
//
// profile_value(key): the top-level value of `key` if present, else the value
// in the "mac" section as it is (an empty text there is still a value), else
// nothing. A top-level value is absent when the key is missing or the value is
// null, false, a zero number or "". Objects and arrays count as present even
// when empty. "win" is never read.
// Thread: pure functions over constant data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "install/app_info.h"

namespace larkwell::silent {

// The documents as compiled in.
std::string_view app_info_json();
std::string_view app_resource_json();

bool is_present_value(const nlohmann::ordered_json& value);

std::optional<nlohmann::ordered_json> profile_value(const nlohmann::ordered_json& app_info, std::string_view key);

// The install command's arguments from a profile: name, appId, feedURL,
// business, app (→ product), brand. Error "missing profile value: {key}" when
// one is absent or not a text.
Result<install::AppInfo> app_info_from_profile(const nlohmann::ordered_json& app_info);

// The extra application information text to write after a success: the
// compact JSON of profile_value("extraInfo") (keys in document order), but
// only when the top-level "extraInfo" is present; nothing otherwise.
std::optional<std::string> extra_info_text(const nlohmann::ordered_json& app_info);

// The compiled-in appInfo document parsed (an empty object if it is invalid).
const nlohmann::ordered_json& compiled_app_info();

}  // namespace larkwell::silent
