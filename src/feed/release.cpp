/*
 * Builds the typed Release from a parsed Config and finds archives in it by key. The first file
 * entry becomes the application archive, and each component entry becomes a ComponentArchive in
 * feed order.
 */
#include "feed/release.h"

namespace larkwell::feed {

const Archive* Release::find(const ArchiveKey& key) const {
    // An application key returns app without searching. A component whose role equals APP_ROLE is
    // therefore reached only through a component key.
    if (key.is_application()) return &app;
    for (const ComponentArchive& component : components)
        if (component.role == key.name()) return &component.archive;
    return nullptr;
}

Release to_release(const Config& config) {
    Release release;
    release.version = config.version;
    // front() needs a non-empty files list. Only the first entry is used, and later ones are
    // ignored.
    const FileEntry& archive = config.files.front();
    release.app = Archive{.version = config.version,
                          .url = archive.url,
                          .digest = sys::ExpectedDigest::from_text(archive.sha512),
                          .size = archive.size};
    release.components.reserve(config.componments.size());
    for (const Component& component : config.componments) {
        release.components.push_back(
            ComponentArchive{.role = component.role,
                             .archive = Archive{.version = component.version,
                                                .url = component.url,
                                                .digest = sys::ExpectedDigest::from_text(component.md5),
                                                .size = component.size}});
    }
    return release;
}

}  // namespace larkwell::feed
