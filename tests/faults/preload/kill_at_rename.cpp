// A preload library for the tests that kill the installer in the middle of
// swapping a release into place, at exactly the instant a test names.
//
// LARKWELL_KILL_AT (read once when the library loads, then removed from the
// environment together with LD_PRELOAD, so that the programs the installer
// starts, such as 7z, run untouched):
//   "rename:N"  the process kills itself with SIGKILL right after its Nth
//               rename(2) of a hidden staging or previous entry (a rename
//               whose source or target name holds ".staging-" or
//               ".previous-"); "rename:0" kills it right before the first;
//   "unpack"    kills it right after it created the application's staging
//               folder, with a file written in it, as a kill while 7z
//               unpacks leaves it.
// Anything else, or no variable, changes nothing.
// Thread: the counter is atomic; the kill ends every thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Mode { none, rename, unpack };
Mode mode = Mode::none;
long kill_at = -1;
std::atomic<long> renames{0};

__attribute__((constructor)) void read_plan() {
    const char* plan = std::getenv("LARKWELL_KILL_AT");
    if (plan != nullptr) {
        const std::string text(plan);
        if (text.rfind("rename:", 0) == 0) {
            mode = Mode::rename;
            kill_at = std::strtol(text.c_str() + 7, nullptr, 10);
        } else if (text == "unpack") {
            mode = Mode::unpack;
        }
    }
    ::unsetenv("LARKWELL_KILL_AT");
    ::unsetenv("LD_PRELOAD");
}

bool is_swap_path(const char* path) {
    return path != nullptr && (std::strstr(path, ".staging-") != nullptr || std::strstr(path, ".previous-") != nullptr);
}

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
    const bool swap = mode == Mode::rename && (is_swap_path(from) || is_swap_path(to));
    if (swap && kill_at == 0) die();
    const int result = real(from, to);
    if (swap && renames.fetch_add(1) + 1 == kill_at) die();
    return result;
}

extern "C" int mkdir(const char* path, mode_t permissions) {
    using Real = int (*)(const char*, mode_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdir"));
    const int result = real(path, permissions);
    if (result == 0 && mode == Mode::unpack && std::strstr(path, ".app.staging-") != nullptr) {
        const std::string file = std::string(path) + "/half-unpacked.bin";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            const std::string bytes(64 * 1024, 'x');
            (void)!::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
        die();
    }
    return result;
}
