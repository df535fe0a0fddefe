// The Linux form of the system proxy answer: libproxy (0.4, Debian's
// libproxy1v5) with its GNOME settings module and its JavaScript runner, so a
// GNOME desktop's org.gnome.system.proxy settings apply: manual (per scheme,
// with SOCKS), auto with an autoconfig URL (the script runs in this process),
// and ignore-hosts. libproxy sees a GNOME desktop by GNOME_DESKTOP_SESSION_ID
// or DESKTOP_SESSION (gnome, gnome-wayland, mate); elsewhere it reads only the
// proxy variables, which are unset whenever this is asked, and answers direct.
//
// libproxy fetches an autoconfig URL itself, without a time limit, and says
// nothing when the script cannot be had. So before asking it, the script is
// fetched once through the caller's bounded fetch (which caches): a script
// that is missing, too large or too slow is reported here and the answer is
// direct without asking libproxy.
//
// Thread: any; libproxy's factory is made once and serialises its lookups.
#if !defined(__APPLE__)

#include <proxy.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "system/system_proxy.h"

namespace larkwell::sys {
namespace {

// Made on first use and kept for the life of the process: a lookup that
// overran the caller's time limit may still be running inside it. Its
// settings helper (pxgsettings) ends when this process's end closes its pipe.
pxProxyFactory* factory() {
    static pxProxyFactory* const instance = px_proxy_factory_new();
    return instance;
}

// The same test libproxy's GNOME module makes before it reads the settings.
bool gnome_desktop() {
    if (std::getenv("GNOME_DESKTOP_SESSION_ID")) return true;
    const char* session = std::getenv("DESKTOP_SESSION");
    if (!session) return false;
    const std::string_view s(session);
    return s == "gnome" || s == "gnome-wayland" || s == "mate";
}

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct GUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// The desktop's proxy mode ("none", "manual", "auto") and its autoconfig URL;
// empty when the settings schema is not installed (g_settings_new would abort).
struct GnomeProxyMode {
    std::string mode;
    std::string autoconfig_url;
};

GnomeProxyMode gnome_proxy_mode() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
    if (!source) return {};
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (!schema) return {};
    g_settings_schema_unref(schema);
    std::unique_ptr<GSettings, GUnref> settings(g_settings_new("org.gnome.system.proxy"));
    if (!settings) return {};
    std::unique_ptr<gchar, GFree> mode(g_settings_get_string(settings.get(), "mode"));
    std::unique_ptr<gchar, GFree> url(g_settings_get_string(settings.get(), "autoconfig-url"));
    return {.mode = mode ? std::string(mode.get()) : std::string(),
            .autoconfig_url = url ? std::string(url.get()) : std::string()};
}

}  // namespace

SystemProxyAnswer system_proxies_for_url(const std::string& url, const ProxyScriptFetch& fetch_script) {
    SystemProxyAnswer answer;
    if (gnome_desktop()) {
        const GnomeProxyMode settings = gnome_proxy_mode();
        answer.configured = settings.mode == "manual" || settings.mode == "auto";
        if (const std::string& script_url = settings.autoconfig_url; settings.mode == "auto" && !script_url.empty()) {
            if (auto script = fetch_script(script_url); !script) {
                answer.warnings.push_back(fmt::format("the proxy auto-config script {} cannot be used: {}", script_url,
                                                      script.error().message));
                return answer;
            }
        }
    }
    pxProxyFactory* proxies_factory = factory();
    if (!proxies_factory) {
        answer.warnings.push_back("libproxy could not start");
        return answer;
    }
    char** proxies = px_proxy_factory_get_proxies(proxies_factory, url.c_str());
    if (!proxies) {
        answer.warnings.push_back("libproxy gave no answer");
        return answer;
    }
    for (char** p = proxies; *p; ++p) {
        const std::string_view entry(*p);
        auto route = route_from_proxy_url(entry);
        if (!route) {
            // Only the scheme: the rest may carry a password.
            answer.warnings.push_back(fmt::format("an entry of the system proxy settings is not usable: {}://...",
                                                  entry.substr(0, std::min(entry.find("://"), std::size_t{16}))));
            continue;
        }
        if (std::ranges::find(answer.routes, *route) == answer.routes.end()) answer.routes.push_back(std::move(*route));
    }
    px_proxy_factory_free_proxies(proxies);
    return answer;
}

}  // namespace larkwell::sys

#endif
