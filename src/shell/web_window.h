// One top-level window holding one web view, identified by its label.
//
// The window enforces its own policies: a window locked to the page's origin
// vetoes every navigation elsewhere (file: URLs included, so a dropped file
// never replaces the page); a window with the bridge gets the injected script
// and forwards script messages only while it shows a page of that origin. The
// close button of a window with `veto_close` is refused and reported through
// `on_close_requested`; close_without_asking() hides it for good (the view
// stays alive until the process exits).
//
// A visible window with `show_when_asked` is mapped from the start but
// concealed (no frame, nothing of it on the screen), so that its web view
// paints the page's first view; it appears when reveal() is called (the page
// asks once it has painted) and its view has painted, with that picture as
// the window's background, so it never shows a grey frame or a blank page,
// with or without a window manager. If its first page loaded but nobody
// asked within `reveal_limit`, or the page failed to load, it appears by
// itself. It is centred as it appears when `centred`. reveal() also gives
// the web view the keyboard focus.
//
// Navigations queued with navigate() run one at a time: each waits until
// the page of the one before has loaded or failed, or `navigation_limit`
// passed, so that no page is replaced before its request went out.
// Thread: main thread only (wx), except navigating(), which any thread may
// read.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "core/error.h"

namespace larkwell::shell {

class WebWindow;

struct WebWindowSpec {
    std::string label;
    std::string title;  // until the page names itself, with `title_from_page`
    // The window's title follows its page's title (document.title) whenever
    // the page gives one that is not empty: the page knows the user's language.
    bool title_from_page = false;
    long style = wxDEFAULT_FRAME_STYLE;
    wxSize client_size = wxDefaultSize;
    bool visible = true;
    bool show_when_asked = false;  // with `visible`: hidden until reveal()
    std::chrono::milliseconds reveal_limit{1500};
    std::chrono::milliseconds navigation_limit{3000};
    bool centred = false;
    std::string url;     // the first page
    std::string origin;  // the page's origin (bridge and navigation lock)
    bool lock_to_origin = false;
    bool veto_close = false;
    std::string user_script;  // injected at document start when not empty; enables messages
    // A window whose web process this window's view joins instead of starting
    // one of its own, where the engine allows it; nullptr: a process of its
    // own. The view gets none of that window's scripts or message handlers.
    WebWindow* shares_process_with = nullptr;
};

class WebWindow final : public wxFrame {
public:
    using MessageHandler = std::function<void(WebWindow& window, const std::string& message)>;
    using CloseHandler = std::function<void(WebWindow& window)>;

    // Creates the window and starts loading its page. Error: the web view's
    // backend is missing or the view could not be created.
    static Result<WebWindow*> create(WebWindowSpec spec, MessageHandler on_message, CloseHandler on_close_requested);

    const std::string& label() const { return spec_.label; }
    wxWebView& view() { return *view_; }
    // Runs `script` in the current page. Until the window's first page has
    // loaded (or failed to), scripts are held back and then run in order: a
    // script run earlier would reach the blank document that the view starts
    // with, and a navigation it starts would be overtaken by the first page.
    void run_script(const std::string& script);
    // Runs `script`, which navigates the page, after the navigations queued
    // before it (see above).
    void navigate(const std::string& script);
    // Whether a queued navigation has not yet loaded, failed or timed out.
    // Any thread.
    bool navigating() const { return pending_navigations_.load() > 0; }
    void close_without_asking();
    // Shows a window that waits for it, as soon as its view has painted;
    // nothing once shown or closed.
    void reveal();
    std::string current_url() const;

private:
    WebWindow(WebWindowSpec spec, MessageHandler on_message, CloseHandler on_close_requested);
    Result<> build();
    void on_close(wxCloseEvent& event);
    void on_navigating(wxWebViewEvent& event);
    void on_loaded(wxWebViewEvent& event);
    void on_script_message(wxWebViewEvent& event);
    void on_error(wxWebViewEvent& event);
    void on_title_changed(wxWebViewEvent& event);
    void first_page_done();
    void on_reveal_timer(wxTimerEvent& event);
    // Shows the window once its view has painted (at once with `now`).
    void show_when_painted(bool now);
    void next_navigation();
    void navigation_done();
    void on_navigation_timer(wxTimerEvent& event);

    WebWindowSpec spec_;
    MessageHandler on_message_;
    CloseHandler on_close_requested_;
    wxWebView* view_ = nullptr;
    bool closing_ = false;
    bool first_page_done_ = false;
    bool revealed_ = false;
    bool concealed_ = false;
    wxTimer reveal_timer_;
    wxTimer paint_timer_;
    std::vector<std::string> held_scripts_;
    std::deque<std::string> navigations_;
    bool navigation_running_ = false;
    wxTimer navigation_timer_;
    std::atomic<int> pending_navigations_{0};
};

}  // namespace larkwell::shell
