// The extra application information file "app-extra-info.json" in the
// product's application-data directory. Every failure is silent.
// Thread: any.
#pragma once

#include <string_view>

namespace larkwell::install {

// Empty `info`: nothing. Otherwise logs "write_extra_app_info {}" and writes
// `info` as the whole of the product's extra information file
// (Layout::extra_info_file, in Layout::data_dir_of(name)); the directory is
// not created.
void write_extra_app_info(std::string_view name, std::string_view info);

}  // namespace larkwell::install
