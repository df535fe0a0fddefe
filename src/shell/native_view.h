// Settings of the native web view and of its top-level window that
// wxWidgets does not expose: one contract, one file per toolkit
// (native_view_gtk.cpp for WebKitGTK under GTK, native_view_cocoa.cpp for
// WKWebView under Cocoa); the build compiles the toolkit's own file only.
//
// Every function is best effort: it returns false when the toolkit has no
// such setting or the setting could not be made, and the caller carries on
// with the toolkit's default (logging what is missing). Handles are borrowed
// (wxWebView::GetNativeBackend(), wxWindow::GetHandle()), never owned.
// Thread: main thread, unless said otherwise.
#pragma once

#include <string_view>

namespace larkwell::shell {

// Has every web view of the process paint the parts of its page that change
// instead of compositing whole frames: without a GPU, compositing runs in
// software and redraws the whole window for every frame of an animation,
// several times the cost of painting the bar or the slide that changed.
// Call before the window system starts; a choice already made in the
// environment (WEBKIT_DISABLE_COMPOSITING_MODE) is kept. Leaves the
// toolkit's own GL off too (GDK_GL), unless the environment chose. Any
// thread, once.
void paint_without_compositing();

// While it lives, the web view that the toolkit creates next runs in the web
// process of `native_web_view` instead of starting one of its own (WebKit's
// related view), with its own settings and its own user content manager: the
// scripts and message handlers of `native_web_view` do not reach it. Wrap the
// creation of exactly one view (wxWebView::Create) in it; shared() says
// afterwards whether that view was related. Main thread; not nested.
class SharedWebProcess {
public:
    explicit SharedWebProcess(void* native_web_view);
    ~SharedWebProcess();
    SharedWebProcess(const SharedWebProcess&) = delete;
    SharedWebProcess& operator=(const SharedWebProcess&) = delete;
    bool shared() const;
};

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
// view paints as if seen. Realizes the window. False where the toolkit
// cannot: the window is then mapped when it is shown.
bool conceal_window(void* native_window);

// Whether the web view has painted its page (its picture is not one flat
// colour); if so, that picture becomes the window's background, which the
// window system shows as soon as the window is visible, before the toolkit
// has redrawn it.
bool paint_behind(void* native_window, void* native_web_view);

// Undoes conceal_window(): the window is mapped again, managed and whole, at
// the position it was last given.
bool unconceal_window(void* native_window);

}  // namespace larkwell::shell
