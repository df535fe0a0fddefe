/*
 * Calls WebKitGTK and GTK functions that it finds by name among the symbols already loaded into
 * the process, on a borrowed native view handle. Each function looks up its symbols first and
 * returns false, calling nothing, if a symbol is missing or the handle is null; otherwise it calls
 * them and returns true.
 */
#include "shell/webkit_native_gtk.h"

#include <dlfcn.h>

#include <string>

namespace larkwell::shell {

namespace {

template <typename Fn>
Fn lookup(const char* name) {
    // RTLD_DEFAULT searches every loaded library and gives null for an unknown name; the cast is
    // unchecked, so Fn must match the C function's real signature.
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

bool register_scheme_as_secure(void* native_web_view, std::string_view scheme) {
    using GetContext = void* (*)(void*);
    using GetSecurityManager = void* (*)(void*);
    using Register = void (*)(void*, const char*);
    auto get_context = lookup<GetContext>("webkit_web_view_get_context");
    auto get_security_manager = lookup<GetSecurityManager>("webkit_web_context_get_security_manager");
    auto as_secure = lookup<Register>("webkit_security_manager_register_uri_scheme_as_secure");
    auto as_cors = lookup<Register>("webkit_security_manager_register_uri_scheme_as_cors_enabled");
    // All four symbols are checked before any call, so a scheme is never registered as secure
    // without also being CORS-enabled.
    if (!native_web_view || !get_context || !get_security_manager || !as_secure || !as_cors) return false;
    void* context = get_context(native_web_view);
    void* manager = context ? get_security_manager(context) : nullptr;
    if (!manager) return false;
    // The C functions need a NUL-terminated string, which a string_view does not promise.
    const std::string name(scheme);
    as_secure(manager, name.c_str());
    as_cors(manager, name.c_str());
    return true;
}

bool disable_drop_target(void* native_web_view) {
    using DragDestUnset = void (*)(void*);
    auto unset = lookup<DragDestUnset>("gtk_drag_dest_unset");
    if (!native_web_view || !unset) return false;
    unset(native_web_view);
    return true;
}

bool grab_keyboard_focus(void* native_web_view) {
    using GrabFocus = void (*)(void*);
    auto grab = lookup<GrabFocus>("gtk_widget_grab_focus");
    if (!native_web_view || !grab) return false;
    grab(native_web_view);
    return true;
}

}  // namespace larkwell::shell
