#include "install/extra_app_info.h"

#include "core/atomic_write.h"
#include "core/log.h"
#include "install/path_safety.h"
#include "install/layout.h"

namespace larkwell::install {

void write_extra_app_info(std::string_view name, std::string_view info) {
    if (info.empty()) return;
    log::info(log::MAIN, "write_extra_app_info {}", info);
    // The name becomes one folder name; anything else would write elsewhere.
    if (!is_safe_file_name(name)) return;
    auto directory = Layout::data_dir_of(name);
    if (!directory) return;
    std::error_code ec;
    // The directory is the installation's data directory; it is not created here.
    if (!std::filesystem::is_directory(*directory, ec)) return;
    // Best effort: the installed application reads the file when it is there;
    // written atomically so it never finds half of it.
    (void)write_file_atomic(Layout::under(*directory, {}).extra_info_file, info);
}

}  // namespace larkwell::install
