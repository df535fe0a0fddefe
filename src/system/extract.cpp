// Archive extraction with the auxiliary program "7z".
#include "system/extract.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/unique_fd.h"

namespace larkwell::sys {
namespace {

// Each is compared as a whole array with the archive's first four bytes; any other start is
// refused before 7z is located or run.
constexpr std::array<unsigned char, 4> SEVEN_ZIP_SIGNATURE{0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> ZIP_SIGNATURE{0x50, 0x4B, 0x03, 0x04};

// Reads exactly 4 bytes; a shorter file is an error ("failed to fill whole buffer").
Result<std::array<unsigned char, 4>> read_signature(std::string_view archive) {
    // UniqueFd closes the descriptor on every return path below.
    UniqueFd file(::open(std::string(archive).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(ErrorKind::disk, std::strerror(errno));
    std::array<unsigned char, 4> bytes{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so reading repeats until all four arrive; a zero
    // read means the file ended first.
    while (got < bytes.size()) {
        ssize_t n = read_some(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) return fail(ErrorKind::disk, std::strerror(errno));
        if (n == 0) return fail(ErrorKind::disk, "failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Only 7z and zip archives go to 7z.
Result<> check_signature(std::string_view archive) {
    auto signature = read_signature(archive);  // the file is closed here
    if (!signature) return std::unexpected(signature.error());
    if (*signature == SEVEN_ZIP_SIGNATURE || *signature == ZIP_SIGNATURE) return {};
    return fail(ErrorKind::extraction, "Unknown file format.");
}

}  // namespace

Result<> extract_with_progress(std::string_view archive, std::string_view destination) {
    // A failed check is returned unchanged, so no program is located for a refused or unreadable
    // file.
    if (auto known = check_signature(archive); !known) return known;
    return extract_7z_with_progress(archive, destination);
}

Result<> extract_with_progress(const SevenZip& program, std::string_view archive, std::string_view destination,
                               std::string_view log_target) {
    // This is the same gate as the other overload: the caller's program runs only after the
    // signature passes.
    if (auto known = check_signature(archive); !known) return known;
    return program.extract(archive, destination, log_target);
}

Result<> extract_7z_with_progress(std::string_view archive, std::string_view destination) {
    // This function makes no signature check of its own; only the overloads above do. A missing
    // program's error is passed on unchanged.
    auto seven_zip = SevenZip::locate();
    if (!seven_zip) return std::unexpected(seven_zip.error());
    return seven_zip->extract(archive, destination, log::UTIL);
}

}  // namespace larkwell::sys
