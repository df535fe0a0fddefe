// Single installation steps composed the way a run composes them, for the
// tests of one step alone: stage, swap in, finish, delete the archives.
// A failure leaves the destination as it was.
// Thread: the test's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/cache_folders.h"
#include "install/layout.h"
#include "stage/app_install.h"
#include "stage/components.h"
#include "stage/unpack.h"

namespace larkwell::install::test {

// The components into `directory`, with their "Installing" events: each
// archive unpacked, then all added to one swap, as a run does.
inline Result<> install_components(const std::vector<stage::LocalComponent>& records,
                                   const std::filesystem::path& directory, events::EventSink& sink) {
    std::vector<std::optional<Result<stage::StagedComponent>>> staged;
    for (const auto& record : records) staged.emplace_back(stage::stage_component(record, directory));
    swap::Replacement replacement;
    if (auto added = stage::add_staged_components(records, std::move(staged), sink, replacement); !added) return added;
    if (auto committed = replacement.commit(); !committed) return committed;
    if (auto finished = replacement.finish(); !finished) return finished;
    remove_archives(records);
    return {};
}

// The application archive `archive` (empty: none) as the bundle `name`.app
// in the user's applications folder.
inline Result<> install_application(const std::string& archive, std::string_view name) {
    auto paths = AppPaths::for_name(name);
    if (!paths) return std::unexpected(paths.error());
    auto staged = stage::stage_application(archive, paths->installed_app);
    if (!staged) return std::unexpected(staged.error());
    if (auto removed = stage::remove_old_copy(paths->old_copy); !removed) return removed;
    swap::Replacement replacement;
    replacement.add(std::move(*staged), paths->installed_app);
    if (auto committed = replacement.commit(); !committed) return committed;
    if (auto finished = replacement.finish(); !finished) return finished;
    stage::remove_application_archive(archive);
    return {};
}

}  // namespace larkwell::install::test
