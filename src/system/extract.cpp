// Archive extraction with the auxiliary program "7z".
#include "system/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_fd.h"
#include "system/platform.h"

namespace larkwell::sys {
namespace {

constexpr std::array<unsigned char, 4> SEVEN_ZIP_SIGNATURE{0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> ZIP_SIGNATURE{0x50, 0x4B, 0x03, 0x04};

// Reads exactly 4 bytes; a shorter file is an error ("failed to fill whole buffer").
Result<std::array<unsigned char, 4>> read_signature(std::string_view archive) {
    UniqueFd file(::open(std::string(archive).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(std::strerror(errno));
    std::array<unsigned char, 4> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) return fail("failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

std::string format_exit_status(std::optional<int> exit_code) {
    return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

Result<> extract_with_progress(std::string_view archive, std::string_view destination) {
    auto signature = read_signature(archive);  // the file is closed here
    if (!signature) return std::unexpected(signature.error());
    if (*signature == SEVEN_ZIP_SIGNATURE || *signature == ZIP_SIGNATURE)
        return extract_7z_with_progress(archive, destination);
    return fail("Unknown file format.");
}

Result<> extract_7z_with_progress(std::string_view archive, std::string_view destination) {
    auto program = locate_auxiliary_program("7z");
    if (!program) return fail("failed to create `7z` binary command");
    std::vector<std::string> arguments{"x", "-y", std::string(archive), "-o" + std::string(destination)};
    auto output = run_process(*program, arguments);
    if (!output) {
        log::info(log::UTIL, "{}", output.error().message);
        return fail("exec 7z error");
    }
    log::info(log::UTIL, "command exit status {}", format_exit_status(output->exit_code));
    return {};
}

}  // namespace larkwell::sys
