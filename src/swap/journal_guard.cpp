/*
 * Checks, before a repair obeys a journal read from disk, that every path it names is one the
 * installer owns. Each entry's place must be the bundle or a visible name directly in the
 * components folder, and its staged path must sit in a hidden staging folder beside that place.
 * Each aside must be a hidden ".<name>.previous-" sibling of its own place, and the registry file
 * must match exactly. The first path that fails is returned as quoted text with its reason; the
 * checks read the file system only through lstat, so no link is followed.
 */
#include "swap/journal_guard.h"

#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/path_entry.h"

namespace larkwell::swap {

namespace fs = std::filesystem;

namespace {

// A single, visible-or-hidden file name: not empty, ".", ".." or with a '/'.
bool is_plain_name(const fs::path& name) {
    const std::string text = name.string();
    // The '/' and NUL checks refuse a step that could name more than one entry or be cut short by
    // a C call.
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\0') == std::string::npos;
}

// Absolute, and every step a plain name: no ".", "..", or empty step.
bool is_clean(const fs::path& path) {
    // filename() is empty for a trailing separator, so "/a/b/" is refused along with any relative
    // path.
    if (!path.is_absolute() || path.filename().empty()) return false;
    for (const auto& step : path.relative_path())
        if (!is_plain_name(step)) return false;
    return true;
}

bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder reports symlink and is not a
    // real folder.
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// ".<name>.<tag>-<something>"
bool is_hidden_sibling_name(const std::string& file, const std::string& name, std::string_view tag) {
    const std::string prefix = fmt::format(".{}.{}-", name, tag);
    // The strict length check demands a non-empty suffix: for name "Foo.app" and tag "staging",
    // ".Foo.app.staging-x" passes and ".Foo.app.staging-" does not.
    return file.size() > prefix.size() && file.starts_with(prefix);
}

// ".<some name>.staging-<something>", the name a plain one.
bool is_staging_name(const std::string& file, const std::string& name) {
    if (!name.empty()) return is_hidden_sibling_name(file, name, "staging");
    // With no name given, any plain name is accepted: for ".lib.staging-ab", at is 4, the name is
    // "lib", and the checks at > 1 and at + 9 < size (9 being the length of ".staging-") require a
    // non-empty name and a non-empty suffix.
    const auto at = file.rfind(".staging-");
    return file.size() > 1 && file[0] == '.' && at != std::string::npos && at > 1 && at + 9 < file.size() &&
           is_plain_name(file.substr(1, at - 1));
}

std::string refused(const fs::path& path, std::string_view why) {
    return fmt::format("{} {}", log::quoted(path.string()), why);
}

std::optional<std::string> place_refusal(const fs::path& place, const RecoveryPlaces& owned) {
    if (!is_clean(place)) return refused(place, "is not a clean absolute path");
    // A component place is exactly one level inside components_dir and may not start with '.', so
    // it can never be another entry's staging folder or aside.
    const bool bundle = place == owned.bundle;
    const bool component = place.parent_path() == owned.components_dir && is_plain_name(place.filename()) &&
                           !place.filename().string().starts_with(".");
    if (!bundle && !component) return refused(place, "is not a place of the installer");
    // The user's applications folder may be a link to one of the user's
    // choice: the installation went through it, and so does its repair.
    // The components folder is the installer's own (a link there is
    // replaced before any repair).
    if (!bundle && !is_real_folder(place.parent_path()))
        return refused(place.parent_path(), "is not a folder (a link?)");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> owned_paths_refusal(const Journal& journal, const RecoveryPlaces& owned) {
    for (const auto& entry : journal.entries) {
        if (auto why = place_refusal(entry.place, owned)) return why;
        const fs::path& staged = entry.staged;
        const fs::path staging = staged.parent_path();
        // Only the bundle's staging folder must carry the bundle's name; an empty string lets any
        // plain name pass for a component.
        const std::string staging_for = entry.place == owned.bundle ? owned.bundle.filename().string() : std::string();
        if (!is_clean(staged) || staging.parent_path() != entry.place.parent_path() ||
            !is_staging_name(staging.filename().string(), staging_for))
            return refused(staged, "is not inside a staging folder beside its place");
        // A staging folder already removed is accepted; one that exists must be a real folder, not
        // a link.
        if (exists_no_follow(staging) && !is_real_folder(staging)) return refused(staging, "is not a folder (a link?)");
        for (const auto& aside : entry.asides) {
            if (auto why = place_refusal(aside.place, owned)) return why;
            if (!is_clean(aside.aside) || aside.aside.parent_path() != aside.place.parent_path() ||
                !is_hidden_sibling_name(aside.aside.filename().string(), aside.place.filename().string(), "previous"))
                return refused(aside.aside, "is not a hidden copy beside its place");
        }
    }
    if (journal.registry_file != owned.registry_file) return refused(journal.registry_file, "is not the registry");
    return std::nullopt;
}

}  // namespace larkwell::swap
