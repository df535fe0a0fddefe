// The local file name of a download URL.
//
// get_file_name(url): the last path segment of the serialised URL, percent
// escapes kept, lower-cased as a whole ("https://h/a/Setup.DMG?x=1" ->
// "setup.dmg", "%2D" -> "%2d"); query and fragment play no part.
// Returns the empty text when the URL does not parse, has no path segments
// (an opaque path such as "mailto:x") or ends in "/": there is then no file
// name, and download_file fails with "download error" before any request.
// Thread: pure function.
#pragma once

#include <string>
#include <string_view>

namespace larkwell::download {

std::string get_file_name(std::string_view url);

}  // namespace larkwell::download
