/*
 * Applies the page's lookup rule to nlohmann::ordered_json profiles. profile_value() is the core:
 * app_info_from_profile() and extra_info_text() read through it, and compiled_app_info() parses
 * the compiled-in document once for all callers.
 */
#include "silent/profile.h"

namespace larkwell::silent {

using nlohmann::ordered_json;

// Examples: 0 and 0.0 are absent, -1 is present; false is absent; {} and [] are present.
bool is_present_value(const ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return true;
}

std::optional<ordered_json> profile_value(const ordered_json& app_info, std::string_view key) {
    if (!app_info.is_object()) return std::nullopt;
    const std::string name(key);
    // With {"name":"","mac":{"name":"X"}} this gives "X"; with {"name":"A","mac":{"name":"X"}} it
    // gives "A".
    if (auto it = app_info.find(name); it != app_info.end() && is_present_value(*it)) return *it;
    if (auto mac = app_info.find("mac"); mac != app_info.end() && mac->is_object()) {
        // The platform section's value is taken as it is: an empty text there
        // is still the product's value (the page does the same).
        if (auto it = mac->find(name); it != mac->end()) return *it;
    }
    return std::nullopt;
}

Result<install::AppInfo> app_info_from_profile(const ordered_json& app_info) {
    install::AppInfo info;
    const std::pair<std::string_view, std::string*> fields[] = {
        {"name", &info.name},         {"appId", &info.appId}, {"feedURL", &info.feedUrl},
        {"business", &info.business}, {"app", &info.product}, {"brand", &info.brand},
    };
    for (const auto& [key, target] : fields) {
        auto value = profile_value(app_info, key);
        // A "mac" value that is null or a number fails here; an empty "mac" text passes as "".
        if (!value || !value->is_string()) return fail("missing profile value: " + std::string(key));
        *target = value->get<std::string>();
    }
    return info;
}

std::optional<std::string> extra_info_text(const ordered_json& app_info) {
    if (!app_info.is_object()) return std::nullopt;
    auto top = app_info.find("extraInfo");
    // Checking the top level first means an "extraInfo" found only in the "mac" section yields
    // nothing.
    if (top == app_info.end() || !is_present_value(*top)) return std::nullopt;
    auto value = profile_value(app_info, "extraInfo");
    if (!value) return std::nullopt;
    // Indent -1 gives compact output; invalid UTF-8 is replaced instead of throwing.
    return value->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

const ordered_json& compiled_app_info() {
    // A function-local static is initialised once, even with concurrent callers; an invalid
    // document becomes an empty object, so app_info_from_profile() then fails on "name".
    static const ordered_json parsed = [] {
        auto value = ordered_json::parse(app_info_json(), nullptr, false);
        return value.is_discarded() ? ordered_json::object() : value;
    }();
    return parsed;
}

}  // namespace larkwell::silent
