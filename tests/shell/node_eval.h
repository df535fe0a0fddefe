// Runs a JavaScript program with node and returns its standard output, so that
// tests can check what a JavaScript engine reads from the scripts the shell
// builds. nullopt when node is not installed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/paths.h"

namespace larkwell::testing {

inline std::optional<std::string> run_node(const std::string& program) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
    TempDir dir;
    write_file(dir / "program.js", program);
    const std::string command = "node '" + (dir / "program.js").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

}  // namespace larkwell::testing
