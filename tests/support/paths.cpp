/*
 * Locates the test inputs through build-time path macros, creates self-removing temporary folders,
 * and reads and writes whole files in binary mode. TempDir gets a unique folder from mkdtemp and
 * deletes it with everything inside when it is destroyed.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace larkwell::testing {

fs::path source_dir() { return LARKWELL_SOURCE_DIR; }
fs::path data_dir() { return source_dir() / "tests" / "data"; }
fs::path test_ca_file() { return source_dir() / "tests" / "fixtures" / "tls" / "ca.pem"; }
fs::path bundle_macos_dir() { return LARKWELL_BUNDLE_MACOS_DIR; }
fs::path tools_dir() { return LARKWELL_TOOLS_DIR; }

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "larkwell-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pattern then holds
    // the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the folder again first, so a test that removed them does not
    // block deletion; errors are swallowed so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    // Missing parent folders are created first; trunc replaces any old content.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    // Opening at the end makes tellg give the file size for the buffer.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string content(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return content;
}

}  // namespace larkwell::testing
