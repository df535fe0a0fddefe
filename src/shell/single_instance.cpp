#include "shell/single_instance.h"

#include "core/log.h"

namespace larkwell::shell {

void register_single_instance(SecondInstanceHandler handler) {
    // Inert: the handler is dropped here on purpose (see the header).
    (void)handler;
}

std::string second_instance_line(std::string_view product_name, const std::vector<std::string>& args,
                                 std::string_view cwd) {
    std::string line(product_name);
    line += ", ";
    line += log::quoted_list(args);
    line += ", ";
    line += cwd;
    return line;
}

}  // namespace larkwell::shell
