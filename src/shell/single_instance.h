// The single-instance facility. On the installer's target system it is inert:
// register_single_instance() accepts the handler and drops it, so a second
// copy of the installer is neither detected nor refused and the handler never
// runs. The handler's output line is kept for systems whose shell offers the
// facility.
// Thread: main thread, before the event loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkwell::shell {

using SecondInstanceHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

void register_single_instance(SecondInstanceHandler handler);

// <product>, ["arg0", "arg1"], <cwd>   (without the line break)
std::string second_instance_line(std::string_view product_name, const std::vector<std::string>& args,
                                 std::string_view cwd);

}  // namespace larkwell::shell
