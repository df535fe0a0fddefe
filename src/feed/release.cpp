#include "feed/release.h"

namespace larkwell::feed {

std::vector<Artifact> Release::artifacts() const {
    std::vector<Artifact> all = components;
    all.push_back(app);
    return all;
}

const Artifact* Release::find(std::string_view role) const {
    for (const Artifact& component : components)
        if (component.role == role) return &component;
    if (role == APP_ROLE) return &app;
    return nullptr;
}

Release to_release(const Config& config) {
    Release release;
    release.version = config.version;
    const FileEntry& archive = config.files.front();
    release.app = Artifact{.role = std::string(APP_ROLE),
                           .version = config.version,
                           .url = archive.url,
                           .digest = sys::ExpectedDigest::from_text(archive.sha512),
                           .size = archive.size};
    release.components.reserve(config.componments.size());
    for (const Component& component : config.componments) {
        release.components.push_back(Artifact{.role = component.role,
                                              .version = component.version,
                                              .url = component.url,
                                              .digest = sys::ExpectedDigest::from_text(component.md5),
                                              .size = component.size});
    }
    return release;
}

}  // namespace larkwell::feed
