// A staging folder: a fresh folder beside a destination (same parent, hence
// same file system, so moving its contents or itself into place is a rename),
// removed with everything in it when the object dies, unless the work was
// committed.
//
//   auto staging = StagingDir::create_beside(directory / role);
//   if (!staging) return fail(staging.error());
//   ... unpack into staging->path() ...
//   if (auto ok = staging->commit(); !ok) return ok;   // now at directory / role
//
// Errors (ErrorKind::disk): "<system reason>: <path>". create_beside() needs
// the destination's parent folder to exist; it does not create it.
// Thread: one owner at a time; the object moves but does not copy.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace larkwell {

class StagingDir {
public:
    // Creates "<parent>/.<name>.staging-<pid>-<n>" with mode 0777 (the umask
    // applies, as for any folder the installer creates) for `destination`
    // "<parent>/<name>".
    static Result<StagingDir> create_beside(const std::filesystem::path& destination);

    ~StagingDir();
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&& other) noexcept;
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    // The staging folder; empty after commit().
    const std::filesystem::path& path() const { return path_; }

    // Renames the staging folder to the destination. The destination must not
    // exist or be an empty folder (rename(2) does not replace a non-empty one):
    // moving an old copy away is the caller's decision. On failure the folder
    // stays staged and is still removed at destruction.
    Result<> commit();

private:
    StagingDir(std::filesystem::path path, std::filesystem::path destination)
        : path_(std::move(path)), destination_(std::move(destination)) {}
    void remove();

    std::filesystem::path path_;
    std::filesystem::path destination_;
};

}  // namespace larkwell
