// larkwell-feedgen: writes the release feed "latest-mac.yml" for a release
// engineer, and checks it by reading it back with the installer's own parser.
//
//   larkwell-feedgen --out latest-mac.yml --version 1.2.0 --app Olvenna-1.2.0.zip
//                    [--component ROLE:VERSION:FILE]... [--no-md5 ROLE]...
//                    [--base-url https://dl.example.com/releases/1.2.0/]
//                    [--sign-key feed-key.pem] [--expires-in DAYS]
//   larkwell-feedgen --print-public-key feed-key.pem
//
// With --sign-key (an Ed25519 private key in PEM, as `openssl genpkey
// -algorithm ed25519` writes it) it also writes "<out>.sig", the Base64
// signature of the feed's exact bytes, which an installer built with the
// matching public key (LARKWELL_FEED_PUBLIC_KEYS) requires. Without it, a
// "<out>.sig" left from an earlier run is removed: it would not match.
// --print-public-key prints that Base64 public key for the build setting.
// --expires-in DAYS writes the key `expires`, that many days from now (UTC,
// to the millisecond); the signature covers it like every other byte. A
// signed build refuses the feed a day after that time, so the release team
// signs the feed again before then (feed/feed_freshness.h).
//
// Without --base-url every url is the archive's file name, resolved by the
// installer against the feed's own URL. An offline installer needs absolute
// URLs (the installer takes the file name from their last path segment), so
// give --base-url when the feed is meant for an offline folder too.
//
// Exit status 0 when the feed was written and read back; 1 with a message on
// standard error otherwise (missing or unreadable file, duplicate role, a role
// the installer refuses, a feed that does not read back as written).
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "feed/feed_document.h"
#include "feed/feed_freshness.h"
#include "feed/feed_parser.h"
#include "feed/feed_signature.h"
#include "feed/feed_signing.h"
#include "feed/records.h"
#include "install/path_safety.h"
#include "system/digest.h"

namespace fs = std::filesystem;
using larkwell::fail;
using larkwell::Result;

namespace {

struct ComponentArg {
    std::string role;
    std::string version;
    fs::path file;
    bool md5 = true;
};

struct Options {
    fs::path out;
    std::string version;
    fs::path app;
    std::string base_url;
    fs::path sign_key;
    std::optional<unsigned> expires_in_days;
    std::vector<ComponentArg> components;
};

const char* USAGE =
    "usage: larkwell-feedgen --out FILE --version VERSION --app ARCHIVE\n"
    "                        [--component ROLE:VERSION:FILE]... [--no-md5 ROLE]...\n"
    "                        [--base-url URL] [--sign-key PEM_FILE] [--expires-in DAYS]\n"
    "       larkwell-feedgen --print-public-key PEM_FILE\n";

// --help and --version (given alone: with a value it is the release's
// version) answer on standard output; an unknown argument ends with the usage
// on standard error and status 2.
const char* HELP =
    "       larkwell-feedgen --help | --version\n"
    "Writes the release feed and reads it back with the installer's parser.\n";
constexpr std::string_view UNKNOWN_ARGUMENT = "unknown argument ";

// Longer than any sensible period between two signings, short enough that the
// time stays a plain four-digit year.
constexpr unsigned MAX_EXPIRY_DAYS = 3660;

Result<unsigned> expiry_days(const std::string& text) {
    unsigned days = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || days == 0 || days > MAX_EXPIRY_DAYS)
        return fail("--expires-in takes a number of days from 1 to " + std::to_string(MAX_EXPIRY_DAYS) + ", got \"" +
                    text + "\"");
    return days;
}

// The installer refuses roles that cannot be file names; "installer" is the
// role the installer gives the application archive itself.
Result<> check_role(const std::string& role) {
    if (role == "installer") return fail("the role \"installer\" is reserved for the application archive (--app)");
    return larkwell::install::check_component_role(role);
}

Result<Options> parse_args(int argc, char** argv) {
    Options options;
    std::set<std::string> no_md5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return fail(arg + " needs a value");
            return std::string(argv[++i]);
        };
        Result<std::string> v;
        if (arg == "--out" && (v = value()))
            options.out = *v;
        else if (arg == "--version" && (v = value()))
            options.version = *v;
        else if (arg == "--app" && (v = value()))
            options.app = *v;
        else if (arg == "--base-url" && (v = value()))
            options.base_url = *v;
        else if (arg == "--sign-key" && (v = value()))
            options.sign_key = *v;
        else if (arg == "--expires-in" && (v = value())) {
            auto days = expiry_days(*v);
            if (!days) return std::unexpected(days.error());
            options.expires_in_days = *days;
        } else if (arg == "--print-public-key")
            return fail("--print-public-key takes one PEM file and nothing else");
        else if (arg == "--no-md5" && (v = value()))
            no_md5.insert(*v);
        else if (arg == "--component" && (v = value())) {
            auto first = v->find(':');
            auto second = first == std::string::npos ? first : v->find(':', first + 1);
            if (second == std::string::npos) return fail("--component takes ROLE:VERSION:FILE, got \"" + *v + "\"");
            options.components.push_back(
                {v->substr(0, first), v->substr(first + 1, second - first - 1), v->substr(second + 1)});
        } else if (!v) {
            return std::unexpected(v.error());
        } else {
            return fail(std::string(UNKNOWN_ARGUMENT) + "\"" + arg + "\"");
        }
    }
    if (options.out.empty() || options.version.empty() || options.app.empty())
        return fail("--out, --version and --app are required");
    std::set<std::string> roles;
    for (auto& c : options.components) {
        if (auto ok = check_role(c.role); !ok) return std::unexpected(ok.error());
        if (!roles.insert(c.role).second) return fail("the role \"" + c.role + "\" is given twice");
        if (c.version.empty()) return fail("the component \"" + c.role + "\" has no version");
        c.md5 = !no_md5.contains(c.role);
    }
    for (auto& role : no_md5)
        if (!roles.contains(role)) return fail("--no-md5 names no component: \"" + role + "\"");
    if (!options.base_url.empty() && options.base_url.back() != '/') options.base_url += '/';
    return options;
}

Result<std::uint64_t> size_of(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return fail("no such file: " + path.string());
    if (!fs::is_regular_file(status)) return fail("not a regular file: " + path.string());
    auto size = fs::file_size(path, ec);
    if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
    return size;
}

// URL-escapes the characters of a file name that a URL path cannot carry as
// they are, so the installer's file-name rule gives the name back.
std::string escape_path_segment(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) ||
            std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A YAML double-quoted scalar; the parser reads it back as exactly `text`.
std::string yaml_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

Result<larkwell::feed::Config> describe_release(const Options& options) {
    larkwell::feed::Config config;
    config.version = options.version;
    if (options.expires_in_days) {
        const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        config.expires = larkwell::feed::format_utc_time(now + std::chrono::days(*options.expires_in_days));
    }
    auto url_of = [&](const fs::path& file) {
        return options.base_url + escape_path_segment(file.filename().string());
    };
    auto app_size = size_of(options.app);
    if (!app_size) return std::unexpected(app_size.error());
    auto sha512 = larkwell::sys::calc_sha512(options.app, true);
    if (!sha512) return fail("cannot read " + options.app.string() + ": " + sha512.error().message);
    config.files.push_back({url_of(options.app), *sha512, *app_size});
    for (const auto& c : options.components) {
        auto size = size_of(c.file);
        if (!size) return std::unexpected(size.error());
        std::string md5;
        if (c.md5) {
            auto digest = larkwell::sys::calc_md5(c.file, false);
            if (!digest) return fail("cannot read " + c.file.string() + ": " + digest.error().message);
            md5 = *digest;
        }
        config.componments.push_back({c.role, c.version, url_of(c.file), md5, *size});
    }
    return config;
}

std::string render(const larkwell::feed::Config& config) {
    std::ostringstream out;
    out << "version: " << yaml_text(config.version) << "\n";
    if (config.expires) out << "expires: " << yaml_text(*config.expires) << "\n";
    out << "files:\n";
    for (const auto& f : config.files) {
        out << "  - url: " << yaml_text(f.url) << "\n";
        out << "    sha512: " << yaml_text(f.sha512) << "\n";
        out << "    size: " << f.size << "\n";
    }
    if (config.componments.empty())
        out << "componments: []\n";
    else
        out << "componments:\n";
    for (const auto& c : config.componments) {
        out << "  - role: " << yaml_text(c.role) << "\n";
        out << "    version: " << yaml_text(c.version) << "\n";
        out << "    url: " << yaml_text(c.url) << "\n";
        out << "    md5: " << yaml_text(c.md5) << "\n";
        out << "    size: " << c.size << "\n";
    }
    return out.str();
}

fs::path signature_path(const fs::path& feed) {
    fs::path sig = feed;
    sig += std::string(larkwell::feed::SIGNATURE_SUFFIX);
    return sig;
}

// Writes "<out>.sig" for the feed `text` and checks it the way the installer
// does, with the key's public half.
Result<> write_signature(const fs::path& out, const std::string& text, const larkwell::feed::SigningKey& key) {
    auto signature = key.sign(text);
    if (!signature) return std::unexpected(signature.error());
    auto keys = larkwell::feed::parse_public_keys(key.public_key_base64());
    if (!keys || larkwell::feed::check_signature(text, *signature, *keys) != larkwell::feed::SignatureCheck::verified)
        return fail("the signature does not verify with its own key");
    if (auto written = larkwell::write_file_atomic(signature_path(out), *signature); !written)
        return fail(written.error().message);
    return {};
}

Result<> write_and_check(const Options& options, const larkwell::feed::Config& config) {
    std::string text = render(config);
    auto read_back = larkwell::feed::parse_feed_document(text);
    if (!read_back) return fail("the feed does not read back: " + read_back.error().message);
    if (*read_back != config) return fail("the feed reads back differently from what was written");

    // A bad key stops the run before any file is written.
    std::optional<larkwell::feed::SigningKey> key;
    if (!options.sign_key.empty()) {
        auto loaded = larkwell::feed::SigningKey::from_pem_file(options.sign_key);
        if (!loaded) return fail("--sign-key: " + loaded.error().message);
        key = std::move(*loaded);
    }

    if (auto written = larkwell::write_file_atomic(options.out, text); !written) return fail(written.error().message);
    if (key) {
        if (auto signed_ = write_signature(options.out, text, *key); !signed_) return signed_;
    } else {
        std::error_code ec;
        if (fs::remove(signature_path(options.out), ec))
            std::cout << "removed " << signature_path(options.out).string() << ": it signed an earlier feed\n";
    }

    // An absolute feed also serves an offline folder: read it as the installer
    // would, as a build with this key (or with none) reads it.
    if (!options.base_url.empty()) {
        larkwell::Settings settings = larkwell::build_settings();
        settings.feed_public_keys = key ? key->public_key_base64() : "";
        auto local = larkwell::feed::parse_yml_from_file(options.out, settings);
        if (!local) return fail("the feed does not read as a local feed: " + local.error().message);
    }
    return {};
}

int print_public_key(const fs::path& pem) {
    auto key = larkwell::feed::public_key_of_pem_file(pem);
    if (!key) {
        std::cerr << "larkwell-feedgen: " << key.error().message << "\n";
        return 1;
    }
    std::cout << *key << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::cout << USAGE << HELP;
            return 0;
        }
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "larkwell-feedgen " << LARKWELL_TOOLS_VERSION << "\n";
        return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--print-public-key") return print_public_key(argv[2]);
    auto options = parse_args(argc, argv);
    if (!options) {
        std::cerr << "larkwell-feedgen: " << options.error().message << "\n" << USAGE;
        return options.error().message.starts_with(UNKNOWN_ARGUMENT) ? 2 : 1;
    }
    auto config = describe_release(*options);
    if (!config) {
        std::cerr << "larkwell-feedgen: " << config.error().message << "\n";
        return 1;
    }
    if (auto ok = write_and_check(*options, *config); !ok) {
        std::cerr << "larkwell-feedgen: " << ok.error().message << "\n";
        return 1;
    }
    std::cout << "wrote " << options->out.string() << ": version " << config->version << ", "
              << config->componments.size() << " component(s)";
    if (config->expires) std::cout << ", expires " << *config->expires;
    std::cout << "\n";
    if (!options->sign_key.empty()) std::cout << "signed " << signature_path(options->out).string() << "\n";
    return 0;
}
