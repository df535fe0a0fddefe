// Turning values into JavaScript source text for scripts that the shell runs in
// a page (answers, events, the tracking window's navigation).
//
// Every output is pure ASCII: characters outside ASCII become \uXXXX escapes
// (so U+2028/U+2029 can never end a line inside a literal), "<" is escaped so
// that no "</script" sequence appears, and invalid UTF-8 becomes U+FFFD. The
// value read back by a JavaScript engine is exactly the input text.
// Thread: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkwell::shell {

// A single-quoted JavaScript string literal holding `text`.
std::string to_js_string(std::string_view text);

// A JSON value as a JavaScript expression (a JSON text is valid JavaScript once
// U+2028/U+2029 are escaped).
std::string to_js_literal(const nlohmann::json& value);
std::string to_js_literal(const nlohmann::ordered_json& value);

// "window.location.replace('<url>')" with the URL as a quoted script string, so
// the window always navigates to exactly `url`.
std::string tracer_navigation_script(std::string_view url);

}  // namespace larkwell::shell
