// The Cocoa form of the native view settings (WKWebView in an NSWindow).
// None of them is made by hand here: every function answers false and the
// window keeps the toolkit's defaults. The window is then shown when its page
// asks (not concealed first), and a dropped file is still stopped by the
// window's lock to its origin. WKWebView composites on the GPU, so there is
// no software compositing to turn off.
// Thread: stateless; any thread.
#if defined(__APPLE__)

#include "shell/native_view.h"

namespace larkwell::shell {

// WKWebView has no public way to place a view in the web process of
// another; the engine decides.
SharedWebProcess::SharedWebProcess(void*) {}
SharedWebProcess::~SharedWebProcess() = default;
bool SharedWebProcess::shared() const { return false; }

void paint_without_compositing() {}

bool register_scheme_as_secure(void*, std::string_view) { return false; }

bool disable_drop_target(void*) { return false; }

bool grab_keyboard_focus(void*) { return false; }

bool conceal_window(void*) { return false; }

bool paint_behind(void*, void*) { return false; }

bool unconceal_window(void*) { return false; }

}  // namespace larkwell::shell

#endif
