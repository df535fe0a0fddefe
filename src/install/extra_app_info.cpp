#include "install/extra_app_info.h"

#include <fstream>

#include "core/log.h"
#include "install/path_safety.h"
#include "system/platform.h"

namespace larkwell::install {

void write_extra_app_info(std::string_view name, std::string_view info) {
    if (info.empty()) return;
    log::info(log::MAIN, "write_extra_app_info {}", info);
    // The name becomes one folder name; anything else would write elsewhere.
    if (!is_safe_file_name(name)) return;
    auto directory = sys::get_appdata_dir(name);
    if (!directory) return;
    std::error_code ec;
    // The directory is the installation's data directory; it is not created here.
    if (!std::filesystem::is_directory(*directory, ec)) return;
    std::ofstream out(*directory / "app-extra-info.json", std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(info.data(), static_cast<std::streamsize>(info.size()));
}

}  // namespace larkwell::install
