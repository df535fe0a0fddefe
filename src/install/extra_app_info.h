// The extra application information file "app-extra-info.json" in the
// product's application-data directory. Every failure is silent.
// Thread: any.
#pragma once

#include <string_view>

namespace larkwell::install {

// Empty `info`: nothing. Otherwise logs "write_extra_app_info {}" and writes
// `info` as the whole file get_appdata_dir(name)/"app-extra-info.json"; the
// directory is not created.
void write_extra_app_info(std::string_view name, std::string_view info);

}  // namespace larkwell::install
