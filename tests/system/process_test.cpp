#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "system/platform.h"
#include "support/paths.h"

using namespace larkwell;
using larkwell::testing::TempDir;
namespace fs = std::filesystem;

TEST(RunProcess, ReportsTheExitCodeAndBothOutputs) {
    const std::pair<std::string, int> cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
    for (const auto& [script, code] : cases) {
        auto result = sys::run_process("/bin/sh", {"-c", "printf out; printf err >&2; " + script});
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, code);
        EXPECT_EQ(result->out, "out");
        EXPECT_EQ(result->err, "err");
    }
}

TEST(RunProcess, HasNoExitCodeWhenTheChildIsKilledBySignal) {
    auto result = sys::run_process("/bin/sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exit_code);
}

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell) {
    auto result = sys::run_process("printf", {"[%s]", "a b", "$HOME", "\"q\""});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "[a b][$HOME][\"q\"]");
}

TEST(RunProcess, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
    auto result = sys::run_process(
        "/bin/sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 500000 /dev/zero >&2"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->out.size(), 2000000u);
    EXPECT_EQ(result->err.size(), 1500000u);
}

TEST(RunProcess, GivesTheChildAnEmptyStandardInput) {
    auto result = sys::run_process("cat", {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->out, "");
}

TEST(RunProcess, FailsWhenTheProgramCannotBeStarted) {
    TempDir dir;
    EXPECT_FALSE(sys::run_process(dir / "missing", {}));
    EXPECT_FALSE(sys::run_process("larkwell-no-such-program", {}));
}

TEST(TerminateChildProcesses, EndsARunningChild) {
    TempDir dir;
    fs::path fifo = dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto child = std::async(std::launch::async, [&] {
        return sys::run_process("/bin/sh", {"-c", "echo up > '" + fifo.string() + "'; exec sleep 60"});
    });
    {
        std::ifstream started(fifo);  // opens once the child has opened it for writing
        std::string line;
        std::getline(started, line);
        ASSERT_EQ(line, "up");
    }
    // The child may still be between the echo and exec: SIGTERM ends either.
    sys::terminate_child_processes();
    auto result = child.get();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exit_code);
}

#if defined(__linux__)
// An installer killed outright (no chance to run terminate_child_processes())
// takes its children with it: 7z must not go on writing.
TEST(RunProcess, AChildEndsWhenTheProcessThatStartedItIsKilled) {
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        (void)sys::run_process("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                                     ".tmp' '" + pid_file.string() + "'; exec sleep 60"});
        ::_exit(0);
    }
    pid_t child = 0;
    for (int i = 0; i < 2000 && child == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> child)) child = 0;
        if (child == 0) ::usleep(5000);
    }
    ASSERT_GT(child, 0);
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);

    // Gone, or a zombie waiting for a reaper that is not us.
    auto ended = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    bool gone = false;
    for (int i = 0; i < 2000 && !(gone = ended()); ++i) ::usleep(5000);
    EXPECT_TRUE(gone);
    if (!gone) ::kill(child, SIGKILL);
}
#endif
