/*
 * Serves the web view's bundle scheme. GetFile accepts only URLs under the bundle origin, looks up
 * the entry for the remainder of the URL, inflates it, and hands wx a file whose stream owns the
 * bytes. Every failure returns null; a missing entry is logged at debug level and a corrupt one as
 * an error.
 */
#include "shell/bundle_scheme_handler.h"

#include <string>
#include <utility>

#include <wx/filesys.h>
#include <wx/mstream.h>

#include "core/log.h"
#include "shell/bundle.h"
#include "shell/page_origin.h"

namespace larkwell::shell {

namespace {

// Keeps the inflated bytes alive for as long as the web view reads the stream.
struct OwnedBytes {
    std::string bytes;
};

// OwnedBytes comes first among the bases, so its string is constructed before wxMemoryInputStream
// reads bytes.data() and is destroyed after the stream.
class OwnedMemoryStream final : private OwnedBytes, public wxMemoryInputStream {
public:
    explicit OwnedMemoryStream(std::string data)
        : OwnedBytes{std::move(data)}, wxMemoryInputStream(bytes.data(), bytes.size()) {}
};

}  // namespace

BundleSchemeHandler::BundleSchemeHandler() : wxWebViewHandler(wxString::FromUTF8(std::string(BUNDLE_SCHEME))) {}

wxFSFile* BundleSchemeHandler::GetFile(const wxString& uri) {
    const std::string url = uri.utf8_string();
    if (!is_under_origin(url, BUNDLE_ORIGIN)) return nullptr;
    // The origin prefix is stripped, and the rest, with any query or fragment, goes to the lookup.
    const BundleEntry* entry = find_bundle_entry(std::string_view(url).substr(BUNDLE_ORIGIN.size()));
    if (!entry) {
        log::debug(log::MAIN, "bundle has no {}", url);
        return nullptr;
    }
    auto bytes = inflate_entry(*entry);
    if (!bytes) {
        log::error(log::MAIN, "{}", bytes.error().message);
        return nullptr;
    }
    return new wxFSFile(new OwnedMemoryStream(std::move(*bytes)), uri, wxString::FromUTF8(entry->mime_type),
                        wxEmptyString, wxDateTime::Now());
}

}  // namespace larkwell::shell
