// Settings of the native WebKitGTK view that wxWebView does not expose.
// The functions are looked up at run time in the already loaded WebKitGTK and
// GTK libraries, so the build needs no WebKit headers; each one is a no-op
// (returning false) when a symbol is missing.
// Thread: main thread.
#pragma once

#include <string_view>

namespace larkwell::shell {

// Registers `scheme` as secure and CORS-enabled in the view's web context, so
// that module scripts load from it like from an https origin.
bool register_scheme_as_secure(void* native_web_view, std::string_view scheme);

// Removes the view as a drag-and-drop target: a dropped file neither
// navigates the page nor reaches it.
bool disable_drop_target(void* native_web_view);

}  // namespace larkwell::shell
