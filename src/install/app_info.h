// The identity of the product to install: the `install` command's arguments,
// or the silent mode's compiled profile. Plain data; the names become folder
// names only after install/path_safety.h accepted them.
#pragma once

#include <string>

namespace larkwell::install {

struct AppInfo {
    std::string name;
    std::string appId;
    std::string feedUrl;
    std::string business;
    std::string product;
    std::string brand;
};

}  // namespace larkwell::install
