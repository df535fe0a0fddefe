#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/utf8.h"
#include "system/platform.h"
#include "support/paths.h"

using namespace larkwell;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ScopedExecutable {
public:
    explicit ScopedExecutable(fs::path path) { sys::set_executable_path_for_testing(std::move(path)); }
    ~ScopedExecutable() { sys::set_executable_path_for_testing(std::nullopt); }
};

}  // namespace

TEST(AppBundleDir, IsTheFourthAncestorOfTheExecutableOrNothing) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/Volumes/Setup/Install.app/Contents/MacOS/installer", "/Volumes/Setup"},
        {"/Install.app/Contents/MacOS/installer", "/"},
        {"/a/b/c/d", "/"},
        {"/a/b/c", std::nullopt},
        {"/a", std::nullopt},
    };
    for (const auto& [exe, expected] : cases) {
        ScopedExecutable scope(exe);
        auto dir = sys::get_app_bundle_dir();
        if (expected) {
            ASSERT_TRUE(dir) << exe;
            EXPECT_EQ(*dir, fs::path(*expected)) << exe;
        } else {
            EXPECT_FALSE(dir) << exe << " -> " << dir.value_or("");
        }
    }
}

TEST(AppBundleDir, UsesTheRealExecutableWithoutAnOverride) {
    auto exe = sys::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::exists(*exe));
    EXPECT_EQ(exe->filename(), "test_system");
}

TEST(HomePath, ComesFromHomeOrElseThePasswordDatabase) {
    {
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(sys::get_home_path(), "/home/someone");
    }
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(sys::get_home_path().empty());  // the account's entry
}

#if !defined(__APPLE__)
TEST(AppDataDir, UsesAnAbsoluteXdgDataHomeOrElseLocalShareOfTheHome) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/data/xdg/Olvenna"},
        {"relative/xdg", "/home/u/.local/share/Olvenna"},
        {"", "/home/u/.local/share/Olvenna"},
        {std::nullopt, "/home/u/.local/share/Olvenna"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        auto dir = sys::get_appdata_dir("Olvenna");
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, fs::path(c.expected)) << c.xdg.value_or("(unset)");
        EXPECT_FALSE(fs::exists(*dir));  // nothing is created
    }
}

TEST(LogFilePath, UsesAnAbsoluteXdgStateHomeOrElseLocalStateOfTheHome) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv xdg("XDG_STATE_HOME", "/state");
        EXPECT_EQ(sys::log_file_path("com.olvenna.vantrel.installer", "Olvenna Installer"),
                  fs::path("/state/com.olvenna.vantrel.installer/Olvenna Installer.log"));
    }
    ScopedEnv xdg("XDG_STATE_HOME", "state");
    EXPECT_EQ(sys::log_file_path("id", "P"), fs::path("/home/u/.local/state/id/P.log"));
}
#endif

TEST(MakeDirExist, ReturnsAnExistingPathUnchangedAndCreatesMissingParents) {
    TempDir dir;
    // A regular file in the way: the path is returned and nothing is created.
    write_file(dir / "file", "x");
    auto existing = sys::make_dir_exist(dir / "file");
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, dir / "file");
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));

    fs::create_directory(dir / "a");
    auto created = sys::make_dir_exist(dir / "a/b/c");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, dir / "a/b/c");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
}

TEST(MakeDirExist, FailsWithTheIoErrorWhenAFileBlocksAParent) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto result = sys::make_dir_exist(dir / "file/sub");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
}

TEST(GuiSudo, BuildsTheOsascriptLineWithOneSpaceBetweenTheParts) {
    EXPECT_EQ(sys::build_gui_sudo_command_line("rm", {"-rf", sys::shell_double_quoted("/Applications/Olvenna.app")}),
              R"(osascript -e 'do shell script "rm -rf \"/Applications/Olvenna.app\"" with administrator privileges')");
    EXPECT_EQ(sys::build_gui_sudo_command_line("ls", {}),
              R"(osascript -e 'do shell script "ls " with administrator privileges')");
}

TEST(GuiSudo, BuildsThePkexecArgumentVector) {
    EXPECT_EQ(sys::build_gui_sudo_argv("rm", {"-rf", "/Applications/A b.app"}),
              (std::vector<std::string>{"pkexec", "rm", "-rf", "/Applications/A b.app"}));
#if !defined(__APPLE__)
    EXPECT_EQ(sys::applescript_quoted("/Applications/A \"b\".app"), "/Applications/A \"b\".app");
#endif
}

// Runs the macOS line through the real shell with a stand-in for osascript
// that prints its arguments; then runs the unescaped AppleScript string as the
// administrator's shell would. A hostile name must arrive as exactly one word.
TEST(GuiSudo, KeepsQuotesBackslashesAndDollarsOfAnArgumentFromChangingTheCommand) {
    TempDir dir;
    fs::path fake = dir / "osascript";
    write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$2\"\n");
    fs::permissions(fake, fs::perms::owner_all);

    const std::string hostile = R"(Ol'v"en\na $(touch pwned) `id` $HOME.app)";
    std::string line = sys::build_gui_sudo_command_line("printf", {"'<%s>'", sys::shell_double_quoted(hostile)});
    ASSERT_TRUE(line.starts_with("osascript "));
    line.replace(0, 9, fake.string());

    auto outer = sys::run_process("/bin/sh", {"-c", line});
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->exit_code, 0) << outer->err;
    std::string script = outer->out.substr(0, outer->out.size() - 1);  // printf's line feed
    const std::string head = "do shell script \"";
    const std::string tail = "\" with administrator privileges";
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;

    // AppleScript string literal -> its text.
    std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
    std::string shell_command;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\' && i + 1 < literal.size())
            ++i;
        else
            ASSERT_NE(literal[i], '"') << "unescaped quote ends the AppleScript string early";
        shell_command += literal[i];
    }
    auto inner = sys::run_process("/bin/sh", {"-c", "cd " + dir.path().string() + " && " + shell_command});
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->out, "<" + hostile + ">");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated sequence
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out);
}

TEST(AuxiliaryProgram, IsFoundBesideTheExecutableOnlyWhenExecutable) {
    TempDir dir;
    ScopedExecutable exe(dir / "installer");
    write_file(dir / "tool", "#!/bin/sh\n");
    EXPECT_FALSE(sys::locate_auxiliary_program("tool"));  // not executable yet
    fs::permissions(dir / "tool", fs::perms::owner_all);
    EXPECT_EQ(sys::locate_auxiliary_program("tool"), dir / "tool");
    EXPECT_FALSE(sys::locate_auxiliary_program("missing"));
}

TEST(SystemApplicationsDir, IsTheSystemFolderUnlessATestOverridesIt) {
    EXPECT_EQ(sys::system_applications_dir(), fs::path("/Applications/"));
    sys::set_system_applications_dir_for_testing(fs::path("/tmp/apps/"));
    EXPECT_EQ(sys::system_applications_dir(), fs::path("/tmp/apps/"));
    sys::set_system_applications_dir_for_testing(std::nullopt);
    EXPECT_EQ(sys::system_applications_dir(), fs::path("/Applications/"));
}

#if !defined(__APPLE__)
// pkexec is replaced by a stand-in that runs its arguments as given, so the
// result contract can be checked without a password dialog.
TEST(GuiSudo, ReturnsStandardOutputOnSuccessAndStandardErrorOnFailure) {
    TempDir dir;
    write_file(dir / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    ScopedEnv path("PATH", dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    log::LogCapture capture;

    auto ok = sys::execute_command_with_gui_sudo("sh", {"-c", "printf 'done \\377'"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "done \xef\xbf\xbd");  // decoded with replacement characters
    EXPECT_EQ(capture.messages(log::UTIL), std::vector<std::string>{"sudo command : pkexec sh -c printf 'done \\377'"});

    auto refused = sys::execute_command_with_gui_sudo("sh", {"-c", "echo 'Request dismissed' >&2; exit 126"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Request dismissed\n");
}

TEST(GuiSudo, FailsWithTheStartErrorWhenTheHelperCannotRun) {
    TempDir dir;
    ScopedEnv path("PATH", dir.path().string());
    auto result = sys::execute_command_with_gui_sudo("rm", {"-rf", "/nowhere"});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Failed to execute command: ")) << result.error().message;
}
#endif
