#include "stage/unpack.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/disk_error.h"
#include "core/log.h"
#include "core/path_entry.h"

namespace larkwell::stage {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `base` or lies under it; both are canonical.
bool is_within(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

// Where links under one staging folder lead, every link on the way followed,
// dangling ones included (std::filesystem's canonical forms stop at the first
// missing step). Each link is resolved once and remembered with the number of
// links it took, so a chain of links costs one step per link, not one walk
// per link; the walk starts at the link's own folder, which the caller
// reached without any link.
class LinkResolver {
public:
    static constexpr int MAX_LINKS = 40;

    // nullopt after more than MAX_LINKS links or an unreadable link.
    std::optional<fs::path> resolve_link(const fs::path& link, std::size_t& steps) {
        int hops = 0;
        return walk(link.parent_path(), {Step{.part = link.filename(), .link = {}, .hops_before = 0}}, hops, steps);
    }

private:
    struct Step {
        fs::path part;        // a component to walk; empty for a marker
        fs::path link;        // marker: the link whose expansion ends here
        int hops_before = 0;  // marker: hops counted when it began
    };
    struct Known {
        std::optional<fs::path> target;
        int hops = 0;
    };

    std::optional<fs::path> walk(fs::path out, std::vector<Step> rest, int& hops, std::size_t& steps) {
        while (!rest.empty()) {
            Step step = std::move(rest.back());
            rest.pop_back();
            ++steps;
            if (!step.link.empty()) {
                known_[step.link.native()] = Known{.target = out, .hops = hops - step.hops_before};
                continue;
            }
            const fs::path& part = step.part;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                out = out.parent_path();
                continue;
            }
            fs::path next = out / part;
            if (auto found = known_.find(next.native()); found != known_.end()) {
                hops += found->second.hops;
                if (!found->second.target || hops > MAX_LINKS) return std::nullopt;
                out = *found->second.target;
                continue;
            }
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(next, ec))) {
                out = std::move(next);
                continue;
            }
            if (++hops > MAX_LINKS) return std::nullopt;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                known_[next.native()] = Known{.target = std::nullopt, .hops = 0};
                return std::nullopt;
            }
            rest.push_back(Step{.part = {}, .link = next, .hops_before = hops - 1});
            if (target.is_absolute()) out = target.root_path();
            const fs::path relative = target.relative_path();
            std::vector<fs::path> parts(relative.begin(), relative.end());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                rest.push_back(Step{.part = *it, .link = {}, .hops_before = 0});
        }
        return out;
    }

    std::unordered_map<fs::path::string_type, Known> known_;
};

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += " or ";
        text += name;
    }
    return text;
}

}  // namespace

Result<> check_links(const fs::path& root, const std::string& archive, std::size_t* steps) {
    std::size_t counted = 0;
    LinkResolver resolver;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(disk_error(ec, root));
    // Links are listed, never followed: a link to a folder is one entry.
    fs::recursive_directory_iterator it(canonical_root, ec), end;
    if (ec) return std::unexpected(disk_error(ec, root));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(disk_error(ec, root));
        if (!it->is_symlink(ec)) continue;
        const fs::path inside = it->path().lexically_relative(canonical_root);
        const fs::path top = canonical_root / *inside.begin();
        const fs::path target = fs::read_symlink(it->path(), ec);
        bool safe = !ec && !target.empty() && target.is_relative() && it->path() != top;
        if (safe) {
            // Every link on the way is followed, those the archive made
            // included; a loop or an unreadable step counts as leading outside.
            const auto resolved = resolver.resolve_link(it->path(), counted);
            safe = resolved && is_within(*resolved, top);
        }
        if (!safe) {
            return fail(ErrorKind::extraction,
                        fmt::format("The archive {} holds a link that leads outside {}: {} -> {}", archive,
                                    top.filename().string(), inside.string(), target.string()));
        }
    }
    if (steps) *steps = counted;
    return {};
}

Result<swap::StagedEntry> unpack_checked(const std::string& archive, const fs::path& destination,
                                         const std::vector<std::string>& entries, const Extractor& extract) {
    auto staging = StagingDir::create_beside(destination);
    if (!staging) return std::unexpected(staging.error());
    if (auto extracted = extract(archive, staging->path().string()); !extracted)
        return std::unexpected(extracted.error());
    const std::string archive_name = fs::path(archive).filename().string();
    if (auto links = check_links(staging->path(), archive_name); !links) return std::unexpected(links.error());
    for (const auto& name : entries) {
        const fs::path entry = staging->path() / name;
        std::error_code ec;
        if (exists_no_follow(entry) && !fs::is_symlink(entry, ec))
            return swap::StagedEntry{.staging = std::move(*staging), .entry = entry};
    }
    return fail(ErrorKind::extraction,
                fmt::format("The archive {} does not contain {}", archive_name, join_names(entries)));
}

}  // namespace larkwell::stage
