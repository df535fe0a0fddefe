// Forced into every source of the macOS compile check, before its own
// includes: the C library's headers are read first, then the calls that exist
// on Linux only are poisoned, so that a macOS branch using one fails here as
// it would on a Mac.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#pragma GCC poison pipe2 dup3 accept4 execvpe memfd_create copy_file_range getauxval prctl statx
#pragma GCC poison secure_getenv get_current_dir_name sync_file_range
// Open flags macOS lacks (macros cannot be poisoned without a warning).
#undef O_PATH
#undef O_TMPFILE
// fcntl commands of macOS that Linux's header lacks (values of the macOS SDK).
#define F_FULLFSYNC 51
#define F_BARRIERFSYNC 85
// macOS names struct stat's times st_*timespec where Linux has st_*tim.
#define st_ctimespec st_ctim
#define st_mtimespec st_mtim
