// A preload library for the tests that kill the installer at exactly the
// instant a test names: at any change it makes to the file system.
//
// A change is every call that alters the file system or makes it durable:
// rename (renameat, renameat2), unlink (unlinkat, remove), rmdir, mkdir
// (mkdirat), link and symlink, an open that creates or truncates (O_CREAT,
// O_TRUNC, creat), and fsync, fdatasync, syncfs and sync. Paths under /proc,
// /sys and /dev are not changes. Changes are counted in the order the
// process makes them, every thread together.
//
// LARKWELL_KILL_AT (read once when the library loads, then removed from the
// environment together with LD_PRELOAD and LARKWELL_CHANGES_FILE, so that the
// programs the installer starts, such as 7z, run untouched):
//   "count"     changes nothing: the dry run that enumerates the changes;
//   "change:N"  the process kills itself with SIGKILL right after its Nth
//               change, "change:0" right before the first: a kill right
//               before change N+1 leaves the disk as a kill right after
//               change N does;
//   "rename:N"  as "change:N", counting only the renames of hidden staging
//               or previous entries (a rename whose source or target name
//               holds ".staging-" or ".previous-");
//   "term:CALL:TEXT"  sends the process SIGTERM (a polite stop, which it
//               handles) once, right after its first change by CALL (as the
//               list names it, "unlink"; "*" for any) on a path ending in
//               TEXT, or holding it when TEXT ends in '*' (which is not
//               part of it); the call returns 200 ms later;
//   "unpack"    kills it right after it created the application's staging
//               folder, with a file written in it, as a kill while 7z
//               unpacks leaves it.
// Anything else, or no variable, changes nothing.
// LARKWELL_CHANGES_FILE, when set, names a file that receives one line per
// counted change, "<number> <call> <path>[ -> <path>]", written before the
// change is made (so the line of the change a kill follows is there).
// Thread: the counter is atomic and each line one write(2); the kill ends
// every thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Mode { none, count, change, rename, term, unpack };
Mode mode = Mode::none;
long kill_at = -1;
int changes_fd = -1;
std::atomic<long> changes{0};
// Plain arrays: filled by the constructor below, before any C++ object of
// this library may have been initialised.
char term_call[64] = {};
char term_text[256] = {};
std::atomic<bool> termed{false};

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void read_plan() {
    const char* plan = std::getenv("LARKWELL_KILL_AT");
    if (plan != nullptr) {
        const std::string text(plan);
        if (text == "count") {
            mode = Mode::count;
        } else if (text.rfind("change:", 0) == 0) {
            mode = Mode::change;
            kill_at = std::strtol(text.c_str() + 7, nullptr, 10);
        } else if (text.rfind("rename:", 0) == 0) {
            mode = Mode::rename;
            kill_at = std::strtol(text.c_str() + 7, nullptr, 10);
        } else if (text.rfind("term:", 0) == 0 && text.find(':', 5) != std::string::npos) {
            mode = Mode::term;
            const auto colon = text.find(':', 5);
            std::snprintf(term_call, sizeof term_call, "%s", text.substr(5, colon - 5).c_str());
            std::snprintf(term_text, sizeof term_text, "%s", text.substr(colon + 1).c_str());
        } else if (text == "unpack") {
            mode = Mode::unpack;
        }
    }
    if (const char* file = std::getenv("LARKWELL_CHANGES_FILE"); file != nullptr && mode != Mode::none) {
        using Open = int (*)(const char*, int, ...);
        changes_fd = real<Open>("open")(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ::unsetenv("LARKWELL_KILL_AT");
    ::unsetenv("LARKWELL_CHANGES_FILE");
    ::unsetenv("LD_PRELOAD");
}

bool is_swap_path(const char* path) {
    return path != nullptr && (std::strstr(path, ".staging-") != nullptr || std::strstr(path, ".previous-") != nullptr);
}

bool is_system_path(const char* path) {
    return path != nullptr && (std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/sys/", 5) == 0 ||
                               std::strncmp(path, "/dev/", 5) == 0);
}

// `path` ends in `text`, or holds it when `text` ends in '*'.
bool matches(const char* path, const char* text) {
    if (path == nullptr) return false;
    const std::size_t length = std::strlen(path);
    const std::size_t size = std::strlen(text);
    if (size > 0 && text[size - 1] == '*') {
        const std::string part(text, size - 1);
        return std::strstr(path, part.c_str()) != nullptr;
    }
    return length >= size && std::strcmp(path + length - size, text) == 0;
}

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

// One change about to be made: counted and written down; the kill that comes
// before it. Returns its number (0: not counted).
long before_change(const char* call, const char* path, const char* to = nullptr) {
    if (mode == Mode::term && (std::strcmp(term_call, "*") == 0 || std::strcmp(term_call, call) == 0) &&
        matches(path, term_text) && !termed.exchange(true))
        return -1;
    if (mode != Mode::count && mode != Mode::change) return 0;
    if (is_system_path(path)) return 0;
    if (mode == Mode::change && kill_at == 0) die();
    const long number = changes.fetch_add(1) + 1;
    if (changes_fd >= 0) {
        std::string line = std::to_string(number) + " " + call + " " + (path != nullptr ? path : "-");
        if (to != nullptr) line += std::string(" -> ") + to;
        line += '\n';
        (void)!::write(changes_fd, line.data(), line.size());
    }
    return number;
}

void after_change(long number) {
    if (number == -1) {
        ::kill(::getpid(), SIGTERM);
        // The installer turns the signal into a stop on a thread of its
        // own: a moment for it, so the stop is asked for before this call
        // returns, however busy the machine.
        ::usleep(200 * 1000);
    }
    if (mode == Mode::change && number > 0 && number == kill_at) die();
}

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Call>
auto changing(const char* call, const char* path, const char* to, Call&& make) {
    const long number = before_change(call, path, to);
    const auto result = make();
    after_change(number);
    return result;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto real_rename = real<int (*)(const char*, const char*)>("rename");
    const bool swap = mode == Mode::rename && (is_swap_path(from) || is_swap_path(to));
    if (swap && kill_at == 0) die();
    const int result = changing("rename", from, to, [&] { return real_rename(from, to); });
    if (swap && changes.fetch_add(1) + 1 == kill_at) die();
    return result;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real_renameat = real<int (*)(int, const char*, int, const char*)>("renameat");
    return changing("renameat", from, to, [&] { return real_renameat(from_dir, from, to_dir, to); });
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return changing("renameat2", from, to, [&] { return real_renameat2(from_dir, from, to_dir, to, flags); });
}

extern "C" int unlink(const char* path) {
    static const auto real_unlink = real<int (*)(const char*)>("unlink");
    return changing("unlink", path, nullptr, [&] { return real_unlink(path); });
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
    static const auto real_unlinkat = real<int (*)(int, const char*, int)>("unlinkat");
    return changing("unlinkat", path, nullptr, [&] { return real_unlinkat(dir, path, flags); });
}

extern "C" int remove(const char* path) {
    static const auto real_remove = real<int (*)(const char*)>("remove");
    return changing("remove", path, nullptr, [&] { return real_remove(path); });
}

extern "C" int rmdir(const char* path) {
    static const auto real_rmdir = real<int (*)(const char*)>("rmdir");
    return changing("rmdir", path, nullptr, [&] { return real_rmdir(path); });
}

extern "C" int link(const char* from, const char* to) {
    static const auto real_link = real<int (*)(const char*, const char*)>("link");
    return changing("link", from, to, [&] { return real_link(from, to); });
}

extern "C" int symlink(const char* target, const char* path) {
    static const auto real_symlink = real<int (*)(const char*, const char*)>("symlink");
    return changing("symlink", path, nullptr, [&] { return real_symlink(target, path); });
}

extern "C" int mkdir(const char* path, mode_t permissions) {
    static const auto real_mkdir = real<int (*)(const char*, mode_t)>("mkdir");
    const int result = changing("mkdir", path, nullptr, [&] { return real_mkdir(path, permissions); });
    if (result == 0 && mode == Mode::unpack && std::strstr(path, ".app.staging-") != nullptr) {
        using Open = int (*)(const char*, int, ...);
        const std::string file = std::string(path) + "/half-unpacked.bin";
        const int fd = real<Open>("open")(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            const std::string bytes(64 * 1024, 'x');
            (void)!::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
        die();
    }
    return result;
}

extern "C" int mkdirat(int dir, const char* path, mode_t permissions) {
    static const auto real_mkdirat = real<int (*)(int, const char*, mode_t)>("mkdirat");
    return changing("mkdirat", path, nullptr, [&] { return real_mkdirat(dir, path, permissions); });
}

#define LARKWELL_OPEN(name)                                                                             \
    extern "C" int name(const char* path, int flags, ...) {                                             \
        static const auto real_open = real<int (*)(const char*, int, ...)>(#name);                      \
        mode_t permissions = 0;                                                                         \
        if (creates(flags)) {                                                                           \
            va_list args;                                                                               \
            va_start(args, flags);                                                                      \
            permissions = static_cast<mode_t>(va_arg(args, int));                                       \
            va_end(args);                                                                               \
            return changing(#name, path, nullptr, [&] { return real_open(path, flags, permissions); }); \
        }                                                                                               \
        return real_open(path, flags);                                                                  \
    }
LARKWELL_OPEN(open)
LARKWELL_OPEN(open64)

#define LARKWELL_OPENAT(name)                                                                                  \
    extern "C" int name(int dir, const char* path, int flags, ...) {                                           \
        static const auto real_openat = real<int (*)(int, const char*, int, ...)>(#name);                      \
        mode_t permissions = 0;                                                                                \
        if (creates(flags)) {                                                                                  \
            va_list args;                                                                                      \
            va_start(args, flags);                                                                             \
            permissions = static_cast<mode_t>(va_arg(args, int));                                              \
            va_end(args);                                                                                      \
            return changing(#name, path, nullptr, [&] { return real_openat(dir, path, flags, permissions); }); \
        }                                                                                                      \
        return real_openat(dir, path, flags);                                                                  \
    }
LARKWELL_OPENAT(openat)
LARKWELL_OPENAT(openat64)

extern "C" int creat(const char* path, mode_t permissions) {
    static const auto real_creat = real<int (*)(const char*, mode_t)>("creat");
    return changing("creat", path, nullptr, [&] { return real_creat(path, permissions); });
}

extern "C" int fsync(int fd) {
    static const auto real_fsync = real<int (*)(int)>("fsync");
    return changing("fsync", nullptr, nullptr, [&] { return real_fsync(fd); });
}

extern "C" int fdatasync(int fd) {
    static const auto real_fdatasync = real<int (*)(int)>("fdatasync");
    return changing("fdatasync", nullptr, nullptr, [&] { return real_fdatasync(fd); });
}

extern "C" int syncfs(int fd) {
    static const auto real_syncfs = real<int (*)(int)>("syncfs");
    return changing("syncfs", nullptr, nullptr, [&] { return real_syncfs(fd); });
}

extern "C" void sync() {
    static const auto real_sync = real<void (*)()>("sync");
    const long number = before_change("sync", nullptr);
    real_sync();
    after_change(number);
}
