// Paths the tests need: the source tree, the conformance data, the built
// bundle, and fresh temporary folders that remove themselves.
#pragma once

#include <filesystem>
#include <string>

namespace larkwell::testing {

namespace fs = std::filesystem;

fs::path source_dir();
fs::path data_dir();          // the conformance data: tests/data (url/, encoding/)
fs::path test_ca_file();      // the test certificate authority (tests/fixtures/tls/ca.pem)
fs::path bundle_macos_dir();  // "<build>/Olvenna Installer.app/Contents/MacOS"
fs::path tools_dir();         // "<build>/tools"

// A fresh, empty folder under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

}  // namespace larkwell::testing
