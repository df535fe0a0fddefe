// Serves the embedded page bundle to the web views under the scheme
// "larkwell" (larkwell://app/<path>), with the entry's MIME type.
// Thread: called by the web view on the main thread.
#pragma once

#include <wx/webview.h>

namespace larkwell::shell {

class BundleSchemeHandler final : public wxWebViewHandler {
public:
    BundleSchemeHandler();
    // nullptr (the web view answers "not found") for addresses outside
    // larkwell://app/ and paths that are not in the bundle.
    wxFSFile* GetFile(const wxString& uri) override;
};

}  // namespace larkwell::shell
