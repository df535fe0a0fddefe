#include "shell/web_window.h"

#include <optional>
#include <utility>

#include <wx/sharedptr.h>

#include "core/log.h"
#include "shell/bridge_protocol.h"
#include "shell/bundle_scheme_handler.h"
#include "shell/page_origin.h"
#include "shell/native_view.h"

namespace larkwell::shell {

namespace {
// How often a window whose page asked to be shown looks again whether its
// web view has painted.
constexpr int PAINT_POLL_MS = 30;
}  // namespace

WebWindow::WebWindow(WebWindowSpec spec, MessageHandler on_message, CloseHandler on_close_requested)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(spec.title), wxDefaultPosition, wxDefaultSize, spec.style),
      spec_(std::move(spec)),
      on_message_(std::move(on_message)),
      on_close_requested_(std::move(on_close_requested)),
      reveal_timer_(this),
      paint_timer_(this),
      navigation_timer_(this) {}

Result<WebWindow*> WebWindow::create(WebWindowSpec spec, MessageHandler on_message, CloseHandler on_close_requested) {
    if (!wxWebView::IsBackendAvailable(wxWebViewBackendDefault)) return fail("the web view backend is not available");
    auto* window = new WebWindow(std::move(spec), std::move(on_message), std::move(on_close_requested));
    if (auto built = window->build(); !built) {
        window->Destroy();
        return std::unexpected(built.error());
    }
    return window;
}

Result<> WebWindow::build() {
    view_ = wxWebView::New(wxWebViewBackendDefault);
    if (!view_) return fail("failed to create the web view of window " + spec_.label);
    // WebKit keeps one handler per scheme for all views of the process (a
    // second registration is refused), so only the first view registers it;
    // that is "main", which lives until the process ends.
    static bool scheme_registered = false;
    if (!scheme_registered) {
        view_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new BundleSchemeHandler()));
        scheme_registered = true;
    }
    {
        std::optional<SharedWebProcess> sharing;
        if (spec_.shares_process_with) sharing.emplace(spec_.shares_process_with->view().GetNativeBackend());
        if (!view_->Create(this, wxID_ANY, wxWebViewDefaultURLStr, wxDefaultPosition, wxDefaultSize))
            return fail("failed to create the web view of window " + spec_.label);
        if (sharing && sharing->shared())
            log::debug(log::MAIN, "window {} shares the web process of window {}", spec_.label,
                       spec_.shares_process_with->label());
        else if (sharing)
            log::debug(log::MAIN, "window {} has a web process of its own", spec_.label);
    }
    void* native = view_->GetNativeBackend();
    if (!register_scheme_as_secure(native, BUNDLE_SCHEME))
        log::warn(log::MAIN, "could not register scheme {} as secure", BUNDLE_SCHEME);
    if (spec_.lock_to_origin && !disable_drop_target(native))
        log::warn(log::MAIN, "could not disable dropping onto window {}", spec_.label);
    view_->EnableContextMenu(false);
    if (!spec_.user_script.empty()) {
        if (!view_->AddScriptMessageHandler(wxString::FromUTF8(std::string(MESSAGE_HANDLER))))
            return fail("failed to add the message handler to window " + spec_.label);
        if (!view_->AddUserScript(wxString::FromUTF8(spec_.user_script), wxWEBVIEW_INJECT_AT_DOCUMENT_START))
            return fail("failed to add the bridge script to window " + spec_.label);
    }

    Bind(wxEVT_CLOSE_WINDOW, &WebWindow::on_close, this);
    view_->Bind(wxEVT_WEBVIEW_NAVIGATING, &WebWindow::on_navigating, this);
    view_->Bind(wxEVT_WEBVIEW_LOADED, &WebWindow::on_loaded, this);
    view_->Bind(wxEVT_WEBVIEW_ERROR, &WebWindow::on_error, this);
    view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &WebWindow::on_script_message, this);
    if (spec_.title_from_page) view_->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, &WebWindow::on_title_changed, this);
    Bind(wxEVT_TIMER, &WebWindow::on_reveal_timer, this, reveal_timer_.GetId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { show_when_painted(false); }, paint_timer_.GetId());
    Bind(wxEVT_TIMER, &WebWindow::on_navigation_timer, this, navigation_timer_.GetId());

    if (spec_.client_size != wxDefaultSize) SetClientSize(spec_.client_size);
    if (spec_.centred) Centre(wxBOTH);
    view_->LoadURL(wxString::FromUTF8(spec_.url));
    if (spec_.visible && spec_.show_when_asked) {
        // Mapped but invisible, so that the view paints; where concealing is
        // not possible, the window is mapped when shown (and may show
        // unpainted for a moment).
        concealed_ = conceal_window(GetHandle());
        if (concealed_)
            Show(true);
        else
            log::warn(log::MAIN, "window {} cannot be hidden while its page paints", spec_.label);
    } else if (spec_.visible) {
        show_when_painted(true);
    }
    log::debug(log::MAIN, "window {} created", spec_.label);
    return {};
}

void WebWindow::run_script(const std::string& script) {
    if (!first_page_done_) {
        held_scripts_.push_back(script);
        return;
    }
    view_->RunScriptAsync(wxString::FromUTF8(script));
}

void WebWindow::first_page_done() {
    if (first_page_done_) return;
    first_page_done_ = true;
    for (const auto& script : std::exchange(held_scripts_, {})) view_->RunScriptAsync(wxString::FromUTF8(script));
    next_navigation();
}

void WebWindow::navigate(const std::string& script) {
    navigations_.push_back(script);
    ++pending_navigations_;
    next_navigation();
}

void WebWindow::next_navigation() {
    if (navigation_running_ || !first_page_done_ || navigations_.empty()) return;
    navigation_running_ = true;
    const std::string script = std::move(navigations_.front());
    navigations_.pop_front();
    navigation_timer_.StartOnce(static_cast<int>(spec_.navigation_limit.count()));
    view_->RunScriptAsync(wxString::FromUTF8(script));
}

void WebWindow::navigation_done() {
    if (!navigation_running_) return;
    navigation_running_ = false;
    navigation_timer_.Stop();
    --pending_navigations_;
    next_navigation();
}

void WebWindow::on_navigation_timer(wxTimerEvent&) {
    if (!navigation_running_) return;
    log::warn(log::MAIN, "window {}: page not loaded after {} ms, next navigation", spec_.label,
              spec_.navigation_limit.count());
    navigation_done();
}

void WebWindow::reveal() {
    if (revealed_ || closing_ || !spec_.visible) return;
    show_when_painted(false);
}

void WebWindow::show_when_painted(bool now) {
    if (revealed_ || closing_ || !spec_.visible) return;
    if (concealed_ && !now && !paint_behind(GetHandle(), view_->GetNativeBackend())) {
        if (!paint_timer_.IsRunning()) paint_timer_.StartOnce(PAINT_POLL_MS);
        return;
    }
    revealed_ = true;
    reveal_timer_.Stop();
    paint_timer_.Stop();
    // Its size may have changed while concealed (the page sets it).
    if (spec_.centred) Centre(wxBOTH);
    if (concealed_ && !unconceal_window(GetHandle()))
        log::warn(log::MAIN, "window {} could not be made visible", spec_.label);
    Show(true);
    Raise();
    view_->SetFocus();
    if (!grab_keyboard_focus(view_->GetNativeBackend()))
        log::warn(log::MAIN, "window {}: cannot give the page the keyboard focus", spec_.label);
    log::debug(log::MAIN, "window {} shown", spec_.label);
}

void WebWindow::on_reveal_timer(wxTimerEvent&) {
    if (revealed_) return;
    log::warn(log::MAIN, "window {} shown without its page asking", spec_.label);
    show_when_painted(true);
}

void WebWindow::on_error(wxWebViewEvent& event) {
    log::debug(log::MAIN, "window {} failed to load {}: {}", spec_.label, event.GetURL().utf8_string(),
               event.GetString().utf8_string());
    if (event.GetURL().utf8_string() == spec_.url) {
        first_page_done();
        show_when_painted(true);  // nothing will be drawn that is worth waiting for
        return;
    }
    navigation_done();
}

void WebWindow::on_title_changed(wxWebViewEvent& event) {
    const wxString title = event.GetString();
    if (title.empty() || title == GetTitle()) return;
    SetTitle(title);
    log::debug(log::MAIN, "window {} titled {}", spec_.label, title.utf8_string());
}

void WebWindow::close_without_asking() {
    // The window disappears and takes no more input, but its web view is not
    // torn down: the process exits moments later (quit_app), and destroying
    // the view that registered the bundle's scheme handler while WebKit may
    // still call it (the tracking window serves from the same scheme) can
    // crash the process before it exits with its status.
    closing_ = true;
    Disable();
    Hide();
}

std::string WebWindow::current_url() const { return view_->GetCurrentURL().utf8_string(); }

void WebWindow::on_close(wxCloseEvent& event) {
    if (spec_.veto_close && !closing_ && event.CanVeto()) {
        event.Veto();
        if (on_close_requested_) on_close_requested_(*this);
        return;
    }
    Destroy();
}

void WebWindow::on_navigating(wxWebViewEvent& event) {
    const std::string url = event.GetURL().utf8_string();
    if (spec_.lock_to_origin && !is_under_origin(url, spec_.origin) && url != "about:blank") {
        log::warn(log::MAIN, "blocked navigation of window {} to {}", spec_.label, url);
        event.Veto();
        return;
    }
    log::debug(log::MAIN, "window {} navigating to {}", spec_.label, url);
}

void WebWindow::on_loaded(wxWebViewEvent& event) {
    const std::string url = event.GetURL().utf8_string();
    log::debug(log::MAIN, "window {} loaded {}", spec_.label, url);
    if (url == "about:blank") return;
    if (spec_.show_when_asked && !revealed_ && !first_page_done_)
        reveal_timer_.StartOnce(static_cast<int>(spec_.reveal_limit.count()));
    if (first_page_done_) navigation_done();
    first_page_done();
}

void WebWindow::on_script_message(wxWebViewEvent& event) {
    // Only the page of the shell's own origin may call commands. The handler
    // is bound to this window's view alone, so the message came from it; the
    // address is checked at the time the message arrived.
    const std::string url = current_url();
    if (spec_.user_script.empty() || !is_under_origin(url, spec_.origin)) {
        log::warn(log::MAIN, "refused a message to window {} from {}", spec_.label, url);
        return;
    }
    if (on_message_) on_message_(*this, event.GetString().utf8_string());
}

}  // namespace larkwell::shell
