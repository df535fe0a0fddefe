// The URL Standard's basic URL parser (with state overrides for the setters),
// the serialiser and the component getters. Works on UTF-8 bytes: every state
// that looks at a character only looks at ASCII, and every byte above 0x7E is
// percent-encoded or handed to the host parser whole.
#include "net/url.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ascii.h"
#include "core/utf8.h"
#include "net/url_host.h"
#include "net/unicode.h"
#include "net/url_percent.h"

namespace larkwell::net {

using url_detail::EncodeSet;
using url_detail::percent_encode_append;

namespace {

// -1 differs from every byte value 0–255, so end-of-input matches no character test.
constexpr int END = -1;  // the end-of-input "code point"

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A port equal to the scheme's default is never stored. Schemes without a default keep any port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Also matches percent-encoded dots, case-insensitively, so "%2E%2e" counts as "..".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// "C:" and "c|" are drive letters; only the form with ':' counts as normalized.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

class UrlParser {
public:
    // Each case in run() handles one code point in one of these states. A state that wants the
    // same character read again in another state steps the pointer back.
    enum class State {
        SCHEME_START,
        SCHEME,
        NO_SCHEME,
        SPECIAL_RELATIVE_OR_AUTHORITY,
        PATH_OR_AUTHORITY,
        RELATIVE,
        RELATIVE_SLASH,
        SPECIAL_AUTHORITY_SLASHES,
        SPECIAL_AUTHORITY_IGNORE_SLASHES,
        AUTHORITY,
        HOST,
        HOSTNAME,
        PORT,
        FILE,
        FILE_SLASH,
        FILE_HOST,
        PATH_START,
        PATH,
        OPAQUE_PATH,
        QUERY,
        FRAGMENT,
    };

    // Runs the basic URL parser over `input`. Returns false on failure. With a
    // state override, `url` is modified in place as the Standard's setters do.
    static bool run(std::string_view raw_input, const Url* base, Url& url, std::optional<State> state_override);

private:
    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) {
            return;
        }
        if (!url.path_.empty()) url.path_.pop_back();
    }
};

bool UrlParser::run(std::string_view raw_input, const Url* base, Url& url, std::optional<State> state_override) {
    std::string input;
    {
        std::string_view trimmed = raw_input;
        // Leading and trailing C0 controls and spaces are stripped only in a full parse, not for
        // setters. Tab, LF and CR are removed anywhere. Invalid UTF-8 is then replaced, so every
        // later state sees well-formed bytes.
        if (!state_override) {
            while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
                trimmed.remove_prefix(1);
            }
            while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
                trimmed.remove_suffix(1);
            }
        }
        input.reserve(trimmed.size());
        for (char c : trimmed) {
            if (c != '\t' && c != '\n' && c != '\r') input += c;
        }
        input = replace_invalid_utf8(input);
    }

    State state = state_override.value_or(State::SCHEME_START);
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // The pointer is signed because states step back with --pointer, and the NO_SCHEME restart
    // sets it to -1 before the loop's increment.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t pointer = 0;

    auto char_at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < size) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : END;
    };
    // Gives the text after the current character; it is empty at the last character and at the
    // end.
    auto remaining = [&]() -> std::string_view {
        return pointer + 1 < size ? std::string_view(input).substr(static_cast<std::size_t>(pointer + 1))
                                  : std::string_view();
    };
    // Cached: the scheme changes only in a few states, "special" is asked per character.
    bool url_is_special = is_special_scheme(url.scheme_);
    auto special = [&]() { return url_is_special; };

    // The loop runs once more with c == END after the last byte, so each state can finish its
    // buffer; the check at the bottom then ends it.
    for (;; ++pointer) {
        const int c = char_at(pointer);
        switch (state) {
        case State::SCHEME_START:
            if (is_alpha(c)) {
                // The scheme is lowercased as it is collected, so "HTTP:" gives "http".
                buffer += ascii_lower(static_cast<char>(c));
                state = State::SCHEME;
            } else if (!state_override) {
                state = State::NO_SCHEME;
                // Stepping back means the next iteration reads the same character again, in
                // NO_SCHEME.
                --pointer;
            } else {
                return false;
            }
            break;

        case State::SCHEME:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                // Setter rules: a scheme cannot switch between special and non-special, cannot
                // become file while credentials or a port are present, and a file URL with an
                // empty host keeps its scheme.
                if (state_override) {
                    if (is_special_scheme(url.scheme_) != is_special_scheme(buffer)) return false;
                    if ((url.includes_credentials() || url.port_) && buffer == "file") return false;
                    if (url.scheme_ == "file" && url.host_ && url.host_->empty()) return false;
                }
                url.scheme_ = buffer;
                url_is_special = is_special_scheme(url.scheme_);
                if (state_override) {
                    if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
                    return true;
                }
                buffer.clear();
                if (url.scheme_ == "file") {
                    state = State::FILE;
                } else if (special() && base && base->scheme_ == url.scheme_) {
                    state = State::SPECIAL_RELATIVE_OR_AUTHORITY;
                } else if (special()) {
                    state = State::SPECIAL_AUTHORITY_SLASHES;
                } else if (remaining().starts_with('/')) {
                    state = State::PATH_OR_AUTHORITY;
                    ++pointer;
                } else {
                    // With no slash after the colon the path is opaque, as in "mailto:a@b".
                    url.has_opaque_path_ = true;
                    url.opaque_path_.clear();
                    state = State::OPAQUE_PATH;
                }
            } else if (!state_override) {
                buffer.clear();
                state = State::NO_SCHEME;
                // A character that cannot be in a scheme, as in "foo/bar", means there is no
                // scheme. After the loop's increment the pointer is 0, so the whole input is read
                // again as relative.
                pointer = -1;
            } else {
                return false;
            }
            break;

        case State::NO_SCHEME:
            // Relative input needs a base. Against a base with an opaque path, only a bare
            // fragment such as "#x" is accepted.
            if (!base || (base->has_opaque_path_ && c != '#')) {
                return false;
            } else if (base->has_opaque_path_ && c == '#') {
                url.scheme_ = base->scheme_;
                url_is_special = is_special_scheme(url.scheme_);
                url.has_opaque_path_ = true;
                url.opaque_path_ = base->opaque_path_;
                url.query_ = base->query_;
                url.fragment_ = "";
                state = State::FRAGMENT;
            } else if (base->scheme_ != "file") {
                state = State::RELATIVE;
                --pointer;
            } else {
                state = State::FILE;
                --pointer;
            }
            break;

        case State::SPECIAL_RELATIVE_OR_AUTHORITY:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SPECIAL_AUTHORITY_IGNORE_SLASHES;
                ++pointer;
            } else {
                state = State::RELATIVE;
                --pointer;
            }
            break;

        case State::PATH_OR_AUTHORITY:
            if (c == '/') {
                state = State::AUTHORITY;
            } else {
                state = State::PATH;
                --pointer;
            }
            break;

        case State::RELATIVE:
            url.scheme_ = base->scheme_;
            url_is_special = is_special_scheme(url.scheme_);
            if (c == '/' || (special() && c == '\\')) {
                state = State::RELATIVE_SLASH;
            } else {
                url.username_ = base->username_;
                url.password_ = base->password_;
                url.host_ = base->host_;
                url.port_ = base->port_;
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    url.query_ = "";
                    state = State::QUERY;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::FRAGMENT;
                } else if (c != END) {
                    url.query_.reset();
                    shorten_path(url);
                    state = State::PATH;
                    --pointer;
                }
            }
            break;

        case State::RELATIVE_SLASH:
            // For special schemes "\" counts as "/": "\\h" against an http base names host h.
            if (special() && (c == '/' || c == '\\')) {
                state = State::SPECIAL_AUTHORITY_IGNORE_SLASHES;
            } else if (c == '/') {
                state = State::AUTHORITY;
            } else {
                url.username_ = base->username_;
                url.password_ = base->password_;
                url.host_ = base->host_;
                url.port_ = base->port_;
                state = State::PATH;
                --pointer;
            }
            break;

        case State::SPECIAL_AUTHORITY_SLASHES:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SPECIAL_AUTHORITY_IGNORE_SLASHES;
                ++pointer;
            } else {
                state = State::SPECIAL_AUTHORITY_IGNORE_SLASHES;
                --pointer;
            }
            break;

        case State::SPECIAL_AUTHORITY_IGNORE_SLASHES:
            if (c != '/' && c != '\\') {
                state = State::AUTHORITY;
                --pointer;
            }
            break;

        case State::AUTHORITY:
            if (c == '@') {
                // A later '@' shows the earlier one belonged to the userinfo, so it is added back
                // as "%40". For example, "a@b@h" gives username "a%40b" and host h.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first ':' splits user from password; later colons stay in the
                    // password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    std::string& target = password_token_seen ? url.password_ : url.username_;
                    percent_encode_append(target, std::string_view(&b, 1), EncodeSet::USERINFO);
                }
                buffer.clear();
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return false;
                // The pointer goes back over the collected text and the current character, so HOST
                // reads the host text again from its start.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::HOST;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::HOST:
        case State::HOSTNAME:
            // A host setter on a file URL is handled by FILE_HOST instead.
            if (state_override && url.scheme_ == "file") {
                --pointer;
                state = State::FILE_HOST;
            } else if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return false;
                // The hostname setter accepts no port.
                if (state_override == State::HOSTNAME) return false;
                // The second argument is true for non-special schemes.
                auto host = url_detail::parse_host(buffer, !special());
                if (!host) return false;
                url.host_ = std::move(*host);
                buffer.clear();
                state = State::PORT;
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --pointer;
                if (special() && buffer.empty()) return false;
                // A setter cannot empty the host of a URL that has credentials or a port.
                if (state_override && buffer.empty() && (url.includes_credentials() || url.port_)) {
                    return false;
                }
                auto host = url_detail::parse_host(buffer, !special());
                if (!host) return false;
                url.host_ = std::move(*host);
                buffer.clear();
                state = State::PATH_START;
                if (state_override) return true;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::PORT:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || state_override) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        // Checked after each digit, so the number never overflows. "65536" fails;
                        // "0080" gives 80, which is dropped for http.
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return false;
                    }
                    if (default_port(url.scheme_) == port) {
                        url.port_.reset();
                    } else {
                        url.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                    if (state_override) return true;
                }
                if (state_override) return false;
                state = State::PATH_START;
                --pointer;
            } else {
                return false;
            }
            break;

        // A file URL always has a host, empty by default. Without a leading slash it takes the
        // base's host, path and query when the base is a file URL.
        case State::FILE:
            url.scheme_ = "file";
            url_is_special = is_special_scheme(url.scheme_);
            url.host_ = "";
            if (c == '/' || c == '\\') {
                state = State::FILE_SLASH;
            } else if (base && base->scheme_ == "file") {
                url.host_ = base->host_;
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    url.query_ = "";
                    state = State::QUERY;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::FRAGMENT;
                } else if (c != END) {
                    url.query_.reset();
                    std::string_view rest = std::string_view(input).substr(static_cast<std::size_t>(pointer));
                    // A relative "C:/x" against a file base replaces the base path rather than
                    // shortening it.
                    if (!starts_with_windows_drive_letter(rest)) {
                        shorten_path(url);
                    } else {
                        url.path_.clear();
                    }
                    state = State::PATH;
                    --pointer;
                }
            } else {
                state = State::PATH;
                --pointer;
            }
            break;

        case State::FILE_SLASH:
            if (c == '/' || c == '\\') {
                state = State::FILE_HOST;
            } else {
                if (base && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    std::string_view rest = c == END
                                                ? std::string_view()
                                                : std::string_view(input).substr(static_cast<std::size_t>(pointer));
                    if (!starts_with_windows_drive_letter(rest) && !base->path_.empty() &&
                        is_normalized_windows_drive_letter(base->path_[0])) {
                        url.path_.push_back(base->path_[0]);
                    }
                }
                state = State::PATH;
                --pointer;
            }
            break;

        case State::FILE_HOST:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (!state_override && is_windows_drive_letter(buffer)) {
                    state = State::PATH;
                } else if (buffer.empty()) {
                    url.host_ = "";
                    if (state_override) return true;
                    state = State::PATH_START;
                } else {
                    auto host = url_detail::parse_host(buffer, !special());
                    if (!host) return false;
                    if (*host == "localhost") host->clear();
                    url.host_ = std::move(*host);
                    if (state_override) return true;
                    buffer.clear();
                    state = State::PATH_START;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::PATH_START:
            if (special()) {
                state = State::PATH;
                // A leading "/" or "\" of a special URL is consumed here; any other character is
                // read again in PATH.
                if (c != '/' && c != '\\') --pointer;
            } else if (!state_override && c == '?') {
                url.query_ = "";
                state = State::QUERY;
            } else if (!state_override && c == '#') {
                url.fragment_ = "";
                state = State::FRAGMENT;
            } else if (c != END) {
                state = State::PATH;
                if (c != '/') --pointer;
            } else if (state_override && !url.host_) {
                // For a pathname setter that reaches the end on a URL without a host, one empty
                // segment is added.
                url.path_.emplace_back();
            }
            break;

        case State::PATH:
            // '?' and '#' end the path only in a full parse; for setters they are percent-encoded
            // into the path.
            if (c == END || c == '/' || (special() && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
                const bool slash = c == '/' || (special() && c == '\\');
                // ".." pops a segment. When it is the last segment, an empty one is added, so
                // "/a/b/.." gives "/a/". A lone "." is dropped the same way: "/a/./b" gives
                // "/a/b".
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash) url.path_.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path_.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
                        // The first segment of a file path is normalized: "c|" becomes "c:".
                        buffer[1] = ':';
                    }
                    url.path_.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query_ = "";
                    state = State::QUERY;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::FRAGMENT;
                }
            } else {
                char b = static_cast<char>(c);
                // Bytes are encoded one at a time, so each byte of a multi-byte character is
                // encoded on its own: "é" gives "%C3%A9".
                percent_encode_append(buffer, std::string_view(&b, 1), EncodeSet::PATH);
            }
            break;

        case State::OPAQUE_PATH:
            if (c == '?') {
                url.query_ = "";
                state = State::QUERY;
            } else if (c == '#') {
                url.fragment_ = "";
                state = State::FRAGMENT;
            } else if (c != END) {
                char b = static_cast<char>(c);
                // Opaque paths encode only the C0 control set, so spaces and most punctuation stay
                // as written.
                percent_encode_append(url.opaque_path_, std::string_view(&b, 1), EncodeSet::C0_CONTROL);
            }
            break;

        case State::QUERY:
            // The query is collected whole and then encoded with the set for special or
            // non-special schemes. In set_search a '#' is query text.
            if ((!state_override && c == '#') || c == END) {
                percent_encode_append(*url.query_, buffer, special() ? EncodeSet::SPECIAL_QUERY : EncodeSet::QUERY);
                buffer.clear();
                if (c == '#') {
                    url.fragment_ = "";
                    state = State::FRAGMENT;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::FRAGMENT:
            if (c != END) {
                char b = static_cast<char>(c);
                percent_encode_append(*url.fragment_, std::string_view(&b, 1), EncodeSet::FRAGMENT);
            }
            break;
        }
        // Ends the loop once the END step, at pointer == size, has been handled.
        if (pointer >= size) break;
    }
    return true;
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    Url url;
    if (!UrlParser::run(input, base, url, std::nullopt)) {
        // The error names the raw input, before trimming.
        return fail("Invalid URL: " + std::string(input));
    }
    // href_ is rebuilt here and after each setter. The getters below work from the components.
    url.serialise();
    return url;
}

std::string Url::serialised_path() const {
    // For example, ["a", ""] gives "/a/" and an empty list gives "".
    if (has_opaque_path_) return opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

void Url::serialise() {
    std::string out = scheme_;
    out += ':';
    if (host_) {
        out += "//";
        if (includes_credentials()) {
            out += username_;
            // An empty password leaves out the ':'.
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!has_opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        out += "/.";
    }
    out += serialised_path();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    href_ = std::move(out);
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::scheme() const { return scheme_; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }
std::string Url::pathname() const { return serialised_path(); }
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : ""; }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : ""; }

std::string Url::origin() const {
    // A blob URL takes the origin of the URL inside it when that is http or https. Every other
    // scheme, file included, gives "null".
    if (scheme_ == "blob") {
        auto inner = Url::parse(serialised_path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        return scheme_ + "://" + host();
    }
    return "null";
}

bool Url::has_opaque_path() const { return has_opaque_path_; }
bool Url::is_special() const { return is_special_scheme(scheme_); }

// Setters. Each runs the parser on *this with the Standard's state override
// and re-serialises; the Standard keeps partial changes, and so do we.

bool Url::set_protocol(std::string_view value) {
    // The ':' is added so the SCHEME state reaches its end and returns. "ht tp" fails at the space
    // and changes nothing.
    bool ok = UrlParser::run(std::string(value) + ":", nullptr, *this, UrlParser::State::SCHEME_START);
    serialise();
    return ok;
}

bool Url::set_username(std::string_view value) {
    // The whole value is encoded with the USERINFO set. Nothing in it is parsed, so ':' and '@'
    // stay inside the username.
    if (cannot_have_credentials_or_port()) return false;
    username_.clear();
    percent_encode_append(username_, value, EncodeSet::USERINFO);
    serialise();
    return true;
}

bool Url::set_password(std::string_view value) {
    if (cannot_have_credentials_or_port()) return false;
    password_.clear();
    percent_encode_append(password_, value, EncodeSet::USERINFO);
    serialise();
    return true;
}

bool Url::set_host(std::string_view value) {
    if (has_opaque_path_) return false;
    // A host setter with a port, such as "h:81", sets the port too. set_hostname rejects the
    // colon.
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::HOST);
    serialise();
    return ok;
}

bool Url::set_hostname(std::string_view value) {
    if (has_opaque_path_) return false;
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::HOSTNAME);
    serialise();
    return ok;
}

bool Url::set_port(std::string_view value) {
    if (cannot_have_credentials_or_port()) return false;
    // An empty value removes the port.
    if (value.empty()) {
        port_.reset();
        serialise();
        return true;
    }
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::PORT);
    serialise();
    return ok;
}

bool Url::set_pathname(std::string_view value) {
    if (has_opaque_path_) return false;
    // The old segments are put back if the run fails.
    auto saved = path_;
    path_.clear();
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::PATH_START);
    if (!ok) path_ = std::move(saved);
    serialise();
    return ok;
}

namespace {

// After the query or fragment of a URL with an opaque path is removed, the
// path's trailing spaces would no longer be protected; the Standard drops them.
void strip_trailing_spaces(std::string& opaque_path) {
    while (!opaque_path.empty() && opaque_path.back() == ' ') opaque_path.pop_back();
}

}  // namespace

bool Url::set_search(std::string_view value) {
    if (value.empty()) {
        query_.reset();
        // Removing the query of an opaque-path URL that has no fragment also drops the path's
        // trailing spaces.
        if (has_opaque_path_ && !fragment_) strip_trailing_spaces(opaque_path_);
        serialise();
        return true;
    }
    // A leading '?' is dropped, so "?a=b" and "a=b" give the same query.
    if (value.front() == '?') value.remove_prefix(1);
    // The query must exist before the run, because the QUERY state appends into *query_.
    query_ = "";
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::QUERY);
    serialise();
    return ok;
}

bool Url::set_hash(std::string_view value) {
    if (value.empty()) {
        fragment_.reset();
        if (has_opaque_path_ && !query_) strip_trailing_spaces(opaque_path_);
        serialise();
        return true;
    }
    if (value.front() == '#') value.remove_prefix(1);
    // The fragment must exist before the run, because the FRAGMENT state appends into *fragment_.
    // A leading '#' is dropped, as with '?' above.
    fragment_ = "";
    bool ok = UrlParser::run(value, nullptr, *this, UrlParser::State::FRAGMENT);
    serialise();
    return ok;
}

}  // namespace larkwell::net
