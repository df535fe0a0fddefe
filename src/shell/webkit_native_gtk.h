// GTK-only: settings of the native WebKitGTK view and of its GTK window that
// wxWidgets does not expose. Built only with wxGTK (the one port this shell
// runs on); another port needs its own file with these functions.
//
// The functions are looked up at run time in the already loaded WebKitGTK,
// GTK and GDK libraries, so the build needs no GTK or WebKit headers; each
// one is a no-op returning false when a symbol is missing or a handle is
// null. Handles are borrowed (wxWebView::GetNativeBackend(),
// wxWindow::GetHandle()), never owned.
// Thread: main thread, unless said otherwise.
#pragma once

#include <string_view>

namespace larkwell::shell {

// Has every web view of the process paint the parts of its page that change
// instead of compositing whole frames: without a GPU, compositing runs in
// software and redraws the whole window for every frame of an animation,
// several times the cost of painting the bar or the slide that changed.
// Call before the window system starts; a choice already made in the
// environment (WEBKIT_DISABLE_COMPOSITING_MODE) is kept. Any thread, once.
void paint_without_compositing();

// Registers `scheme` as secure and CORS-enabled in the view's web context, so
// that module scripts load from it like from an https origin.
bool register_scheme_as_secure(void* native_web_view, std::string_view scheme);

// Removes the view as a drag-and-drop target: a dropped file neither
// navigates the page nor reaches it.
bool disable_drop_target(void* native_web_view);

// Gives the view the keyboard focus of its window, so that keys reach the
// page without a first Tab.
bool grab_keyboard_focus(void* native_web_view);

// Maps a top-level window unseen: unmanaged by any window manager, with an
// empty shape (nothing of it on the screen, no input). A mapped window's web
// view paints as if seen. Realizes the window.
bool conceal_window(void* gtk_window);

// Whether the web view has painted its page (its picture is not one flat
// colour); if so, that picture becomes the window's background, which the X
// server shows as soon as the window is visible, before the toolkit has
// redrawn it.
bool paint_behind(void* gtk_window, void* native_web_view);

// Undoes conceal_window(): the X window is mapped again, managed and whole,
// at the position the window was last given.
bool unconceal_window(void* gtk_window);

}  // namespace larkwell::shell
