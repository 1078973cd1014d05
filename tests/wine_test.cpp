// End to end on the home platform: the Windows build of tovik run under Wine,
// whose cmd.exe is the interpreter. Text mode stores each line feed that tovik
// writes as CR LF; the commands are in cmd syntax.

#include "expectations.h"
#include "harness.h"
#include "text_examples.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string crlf(const std::string &text)
{
    std::string converted;
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
}

// The bytes of a file from offset on (up to 1 MiB), without reading the rest.
std::string tail_of(const std::string &path, off_t offset)
{
    std::string bytes(1 << 20, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), offset);
    if (fd >= 0)
        close(fd);
    bytes.resize(got < 0 ? 0 : size_t(got));
    return bytes;
}

// WINEPREFIX is made by the wine_prefix test that CTest runs first.
class WineEnvironment : public testing::Environment {
  public:
    void SetUp() override
    {
        setenv("WINEPREFIX", WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
    }
};

const testing::Environment *const wine_environment =
    testing::AddGlobalTestEnvironment(new WineEnvironment);

RunResult run_under_wine(const std::string &dir, const std::vector<std::string> &arguments,
                         const char *program = TOVIK_EXE,
                         const std::function<void()> &in_child = nullptr)
{
    std::vector<std::string> argv{WINE_PROGRAM, program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, dir, "", in_child);
}

bool enter_private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A Wine prefix of the test's own: the shared one seen through an overlay,
// in the test's private mount namespace, so that its writes stay apart and
// its Wine server is a new one, started by the test's runs. Wine's files are
// opened by that server, so a set-up that the programs are to see (a mount,
// fewer capabilities) must be in place before its first run. Needs root.
class PrivatePrefix {
  public:
    // Mounts the overlay; the test process must be in a private mount
    // namespace already. Returns false when the mount fails.
    bool make()
    {
        for (const char *folder : {"/upper", "/work", "/prefix"}) {
            if (mkdir((base_.path + folder).c_str(), 0755) != 0)
                return false;
        }
        const std::string options = "lowerdir=" + std::string(WINE_PREFIX) +
                                    ",upperdir=" + base_.path + "/upper,workdir=" + base_.path +
                                    "/work";
        mounted_ = mount("overlay", path().c_str(), "overlay", 0, options.c_str()) == 0;
        return mounted_;
    }
    ~PrivatePrefix()
    {
        if (!mounted_)
            return;
        // The server ends before its prefix goes.
        for (const char *option : {"-k", "-w"})
            run_program({"env", "WINEPREFIX=" + path(), WINESERVER_PROGRAM, option}, "/");
        umount2(path().c_str(), MNT_DETACH);
    }
    std::string path() const
    {
        return base_.path + "/prefix";
    }
    // For the child that runs Wine: this prefix in place of the shared one.
    void use() const
    {
        setenv("WINEPREFIX", path().c_str(), 1);
    }

  private:
    TempDir base_;
    bool mounted_ = false;
};

// A Linux path as Windows programs under Wine name it.
std::string windows_path(const std::string &path)
{
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// Runs the lines of a batch file in dir with Wine's cmd.exe: settings made
// there reach the programs that it starts (COMSPEC set in the Linux
// environment does not: Wine's registry wins), and its last line can read
// the full exit code, of which Wine hands Linux only the low 8 bits.
RunResult run_batch(const std::string &dir, const std::vector<std::string> &lines,
                    const std::function<void()> &in_child = nullptr)
{
    std::string batch;
    for (const std::string &line : lines)
        batch += "@" + line + "\r\n";
    write_file(dir + "/run.cmd", batch);
    // By its full name: a cmd.exe in dir would be taken first.
    return run_under_wine(dir, {"/c", "run.cmd"}, "C:\\windows\\system32\\cmd.exe", in_child);
}

// The batch line that runs tovik with these arguments, and the one after it
// that keeps its exit code, as %ERRORLEVEL% shows it, in level.txt (read by
// exit_level). The " end" keeps cmd from taking a last digit for a handle.
std::vector<std::string> tovik_lines(const std::string &arguments)
{
    return {"\"" + windows_path(TOVIK_EXE) + "\" " + arguments, "echo %ERRORLEVEL% end>level.txt"};
}

std::string exit_level(const std::string &dir)
{
    std::string level = read_file(dir + "/level.txt").value_or("(none)");
    return level.substr(0, level.find(" end"));
}

class WineUsage : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(WineUsage, ShowsTheScreenAndExitsWithTheArgumentCount)
{
    const auto [arguments, status] = GetParam();
    TempDir dir;
    RunResult run = run_under_wine(dir.path, std::vector<std::string>(size_t(arguments), "echo"));
    expect_usage(run, dir.path, crlf(usage_screen), status);
}

// A batch file sees the whole argument count, where Linux sees 8 bits of it.
TEST(WineUsage, ArgumentCountAbove255ReachesABatchFileWhole)
{
    TempDir dir;
    std::string arguments;
    for (int i = 0; i < 299; ++i)
        arguments += " a";
    RunResult run = run_batch(dir.path, tovik_lines(arguments));
    EXPECT_EQ(exit_level(dir.path), "300");
    EXPECT_EQ(run.console_out, crlf(usage_screen));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Counts, WineUsage,
                         testing::Values(std::pair{0, 1}, std::pair{2, 3}, std::pair{5, 6}),
                         [](const testing::TestParamInfo<std::pair<int, int>> &case_info) {
                             return std::to_string(case_info.param.first) + "_arguments";
                         });
// clang-format on

class WineCaptureRun : public testing::TestWithParam<Capture> {};

TEST_P(WineCaptureRun, AppendsHeaderAndOutputToBothFiles)
{
    const Capture &c = GetParam();
    expect_capture(c,
                   [&c](const std::string &dir) { return run_under_wine(dir, {c.command_line}); });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, WineCaptureRun,
    testing::Values(
        Capture{"stdout_only", "echo only out", "", {}, {}, "echo only out\r\nonly out\r\n",
                    "echo only out\r\n"},
        Capture{"both_streams", "echo out& echo err>&2& echo more", "", {}, {},
                    "echo out& echo err>&2& echo more\r\nout\r\nmore\r\n",
                    "echo out& echo err>&2& echo more\r\nerr\r\n"},
        Capture{"appends_to_existing_files", "echo new& echo bad>&2", "", "earlier\r\n",
                    "no line end", "earlier\r\necho new& echo bad>&2\r\nnew\r\n",
                    "no line endecho new& echo bad>&2\r\nbad\r\n"},
        Capture{"empty_command_line", "", "", {}, {}, "\r\n", "\r\n"},
        Capture{"failing_command", "echo half& exit /b 3", "", {}, {},
                    "echo half& exit /b 3\r\nhalf\r\n", "echo half& exit /b 3\r\n"}),
    case_name<Capture>);
// clang-format on

// A line feed inside the command line is a line end in the headers too, so
// it is stored as CR LF there. What cmd.exe makes of the line is its own
// (Wine's prints "a" and then "echo b"), so only the headers are compared.
TEST(WineCaptureRun, LineFeedInsideTheCommandLineBecomesCrLfInTheHeaders)
{
    TempDir dir;
    RunResult run = run_under_wine(dir.path, {"echo a\necho b"});
    const std::string header = "echo a\r\necho b\r\n";
    const std::string out = read_file(dir.path + "/stdout.err").value_or("(none)");
    const std::string err = read_file(dir.path + "/stderr.err").value_or("(none)");
    EXPECT_EQ(out.substr(0, header.size()), header) << out;
    EXPECT_EQ(err.substr(0, header.size()), header) << err;
    EXPECT_EQ(run.console_out, "");
    EXPECT_EQ(run.exit_status, 0);
}

TEST(WineCaptureRun, HeaderKeepsPercentSignsAndTheInterpreterExpands)
{
    TempDir dir;
    RunResult run = run_under_wine(dir.path, {"echo %PATH%"});
    // What cmd.exe itself prints for the same command.
    RunResult direct = run_under_wine(dir.path, {"/c", "echo %PATH%"}, "cmd.exe");
    ASSERT_EQ(direct.exit_status, 0);
    ASSERT_NE(direct.console_out.find("C:\\windows"), std::string::npos) << direct.console_out;

    EXPECT_EQ(read_file(dir.path + "/stdout.err"), "echo %PATH%\r\n" + direct.console_out);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), "echo %PATH%\r\n");
    EXPECT_EQ(run.exit_status, 0);
}

// A batch run through tovik that calls tovik again in the same directory: the
// inner run appends its block while the outer command's handles are open, and
// the outer command's next output must land behind it, not over it.
TEST(WineCaptureRun, NestedRunInTheSameDirectoryOverwritesNothing)
{
    TempDir dir;
    write_file(dir.path + "/tovik.exe", read_file(TOVIK_EXE).value(), 0755);
    const std::string command_line = "tovik.exe \"echo inner\" & echo outer";
    RunResult run = run_under_wine(dir.path, {command_line});
    EXPECT_EQ(read_file(dir.path + "/stdout.err"),
              command_line + "\r\necho inner\r\ninner\r\nouter\r\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), command_line + "\r\necho inner\r\n");
    EXPECT_EQ(run.console_out, "");
    EXPECT_EQ(run.exit_status, 0);
}

// Existing capture files beyond what a 32-bit file position holds: the new
// block lands at their end, byte for byte, and nothing before it changes.
TEST(WineCaptureRun, BlockLandsAtTheEndOfFilesOfSeveralGigabytes)
{
    TempDir dir;
    const off_t out_size = 3LL << 30;
    const off_t err_size = 5LL << 30;
    for (const auto &[name, size] :
         {std::pair{"/stdout.err", out_size}, std::pair{"/stderr.err", err_size}}) {
        write_file(dir.path + name, "start");
        ASSERT_EQ(truncate((dir.path + name).c_str(), size), 0) << name;
    }
    RunResult run = run_under_wine(dir.path, {"echo big& echo bad>&2"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(tail_of(dir.path + "/stdout.err", out_size - 1),
              std::string(1, '\0') + "echo big& echo bad>&2\r\nbig\r\n");
    EXPECT_EQ(tail_of(dir.path + "/stderr.err", err_size - 1),
              std::string(1, '\0') + "echo big& echo bad>&2\r\nbad\r\n");
    EXPECT_EQ(tail_of(dir.path + "/stdout.err", 0).substr(0, 5), "start");
}

// A header that fits only in part on a nearly full disk: WriteFile returns
// success with fewer bytes written, so only its count tells the torn header
// from a whole one. A small tmpfs over the run's directory, in the test's
// private mount namespace; the Wine server, which opens the capture files,
// is one of a prefix of the test's own, started inside the namespace. Needs
// root.
TEST(WineFullDisk, HeaderThatFitsOnlyInPartRunsNothing)
{
    if (!enter_private_mount_namespace())
        GTEST_SKIP() << "needs root and a private mount namespace to mount a small tmpfs "
                        "(unshare(CLONE_NEWNS) was refused)";
    PrivatePrefix prefix;
    ASSERT_TRUE(prefix.make()) << "cannot mount an overlay on " << prefix.path();
    TempDir dir;
    TempDir elsewhere;
    ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k"), 0);
    // stdout.err leaves 10 bytes of its last page, stderr.err 200, and a
    // filler takes every other page.
    const std::string out_before(4096 - 10, 'o');
    const std::string err_before(4096 - 200, 'e');
    write_file(dir.path + "/stdout.err", out_before);
    write_file(dir.path + "/stderr.err", err_before);
    const int fill = open((dir.path + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    const std::string page(4096, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    while (write(fill, "f", 1) > 0) {
    }
    ASSERT_EQ(write(fill, "f", 1), -1) << "the disk is not full";
    close(fill);

    const std::string command_line = "echo x> " + windows_path(elsewhere.path) + "\\ran";
    ASSERT_GT(command_line.size() + 2, 10u);
    ASSERT_LT(command_line.size() + 2, 200u);
    RunResult run =
        run_under_wine(dir.path, {command_line}, TOVIK_EXE, [&prefix] { prefix.use(); });
    const std::string out = read_file(dir.path + "/stdout.err").value_or("");
    const std::string err = read_file(dir.path + "/stderr.err").value_or("");
    umount2(dir.path.c_str(), MNT_DETACH);
    ASSERT_GT(out.size(), out_before.size())
        << "nothing reached stdout.err: the Wine server does not see the tmpfs";
    EXPECT_EQ(out, out_before + command_line.substr(0, 10)) << "the header's first 10 bytes";
    EXPECT_EQ(err, err_before) << "a header of a run that did not happen";
    EXPECT_EQ(run.console_out, "Schreiben in stdout.err fehlgeschlagen !\r\n");
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
    EXPECT_FALSE(read_file(elsewhere.path + "/ran")) << "the command ran";
}

struct WineBlocked {
    const char *name;
    const char *directory;  // the capture file that is a directory
    std::string console;
    std::optional<std::string> err;  // stderr.err after the run
};

void PrintTo(const WineBlocked &c, std::ostream *out)
{
    *out << c.name;
}

class WineBlockedCapture : public testing::TestWithParam<WineBlocked> {};

TEST_P(WineBlockedCapture, ReportsOnTheConsoleAndRunsNothing)
{
    const WineBlocked &b = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/" + b.directory).c_str(), 0755), 0);

    RunResult run = run_under_wine(dir.path, {"echo x> ran"});

    EXPECT_EQ(run.console_out, b.console);
    EXPECT_EQ(run.console_err, "");
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
    EXPECT_FALSE(read_file(dir.path + "/stdout.err"));
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), b.err);
    EXPECT_FALSE(read_file(dir.path + "/ran")) << "the command ran";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Directories, WineBlockedCapture,
    testing::Values(WineBlocked{"stderr_err_is_a_directory", "stderr.err",
                                "Umleitung von stderr in stderr.err fehlgeschlagen !\r\n", {}},
                    WineBlocked{"stdout_err_is_a_directory", "stdout.err",
                                "Umleitung von stdout in stdout.err fehlgeschlagen !\r\n", ""}),
    case_name<WineBlocked>);
// clang-format on

// No interpreter anywhere: COMSPEC names a missing file, and the default
// command processor is neither in the working directory nor along PATH.
// Wine takes PATH from its registry, so cmd.exe empties it for the run; the
// exit status of the last program is cmd's own. (The command line is one
// word: cmd.exe would pass Wine's quoting of a double quote on as it is.)
TEST(WineInterpreter, NoInterpreterFoundRunsNothing)
{
    TempDir dir;
    std::string exe = "Z:" + std::string(TOVIK_EXE);
    std::replace(exe.begin(), exe.end(), '/', '\\');
    RunResult run = run_under_wine(
        dir.path, {"/c", "set PATH=& set COMSPEC=Z:\\no\\such\\cmd.exe& " + exe + " dir"},
        "cmd.exe");
    EXPECT_EQ(read_file(dir.path + "/stdout.err"),
              "dir\r\nCommand Interpreter nicht gefunden !\r\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), "dir\r\n");
    EXPECT_EQ(run.console_out, "");
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
}

// The exit code of a command that ran, whatever it is, is no failed start:
// tovik exits 0 and writes no message; only an interpreter ended by Ctrl-C
// (STATUS_CONTROL_C_EXIT) passes its code on, as a batch file would see it
// without tovik.
struct ExitCode {
    const char *name;
    std::string command_line;
    std::string level;
};

void PrintTo(const ExitCode &e, std::ostream *out)
{
    *out << e.name;
}

class WineExitCode : public testing::TestWithParam<ExitCode> {};

TEST_P(WineExitCode, ReachesTheCallerAsWindowsHasIt)
{
    const ExitCode &e = GetParam();
    TempDir dir;
    RunResult run = run_batch(dir.path, tovik_lines("\"" + e.command_line + "\""));
    EXPECT_EQ(exit_level(dir.path), e.level);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), e.command_line + "\r\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), e.command_line + "\r\n");
    EXPECT_EQ(run.console_out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, WineExitCode,
    testing::Values(ExitCode{"minus_one", "exit /b -1", "0"},
                    ExitCode{"minus_two", "exit /b -2", "0"},
                    ExitCode{"ended_by_ctrl_c", "exit /b -1073741510", "-1073741510"}),
    case_name<ExitCode>);
// clang-format on

// The interpreter that runs: COMSPEC, set inside Wine, as the output of the
// command shows; where it is missing or cannot be opened, the default command
// processor, looked up in the current directory first, then along PATH;
// where it is no program, a message and nothing run.
struct Comspec {
    const char *name;
    std::string comspec;   // "%DIR%" stands for the run's directory
    const char *stand_in;  // the folder of the run's directory ("." itself) that holds
                           // a cmd.exe of the test's own; nullptr: none
    bool locked;           // COMSPEC names a file that the run may not read
    std::string out;       // stdout.err behind its header
    std::string level;
};

void PrintTo(const Comspec &c, std::ostream *out)
{
    *out << c.name;
}

class WineInterpreterChoice : public testing::TestWithParam<Comspec> {};

// A program started by root that may not read what its owner alone may not:
// root's file access is dropped from the capabilities that it keeps across
// exec (the bounding set and the ambient ones).
void drop_file_access()
{
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            _exit(98);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

TEST_P(WineInterpreterChoice, FollowsComspecThenTheCurrentDirectoryThenPath)
{
    const Comspec &c = GetParam();
    // The locked file is read by the Wine server: as root, only a server
    // started without root's file access (one of a prefix of the test's
    // own) cannot read it.
    const bool as_root = geteuid() == 0;
    if (c.locked && as_root && !enter_private_mount_namespace())
        GTEST_SKIP() << "as root, needs a private mount namespace for a Wine prefix of the "
                        "test's own (unshare(CLONE_NEWNS) was refused)";
    std::optional<PrivatePrefix> prefix;
    if (c.locked && as_root) {
        prefix.emplace();
        ASSERT_TRUE(prefix->make()) << "cannot mount an overlay on " << prefix->path();
    }
    TempDir dir;
    write_file(dir.path + "/notprog.exe", "not a program\r\n");
    write_file(dir.path + "/locked.exe", read_file(WINE_DRIVER).value(), 0);
    if (c.stand_in != nullptr) {
        const std::string folder = dir.path + "/" + c.stand_in;
        ASSERT_TRUE(is_directory(folder) || mkdir(folder.c_str(), 0755) == 0) << folder;
        write_file(folder + "/cmd.exe", read_file(WINE_DRIVER).value(), 0755);
    }
    std::string comspec = c.comspec;
    if (comspec.rfind("%DIR%", 0) == 0)
        comspec = windows_path(dir.path) + comspec.substr(5);
    std::vector<std::string> lines;
    // The locked file exists, and the run cannot copy it.
    if (c.locked)
        lines = {"if exist locked.exe echo exists>probe.txt",
                 "copy locked.exe copied.exe >nul 2>nul"};
    lines.push_back("set COMSPEC=" + comspec);
    for (const std::string &line : tovik_lines("\"echo ran with %COMSPEC%\""))
        lines.push_back(line);
    RunResult run = run_batch(dir.path, lines, [&prefix] {
        if (prefix) {
            prefix->use();
            drop_file_access();
        }
    });
    ASSERT_NE(run.exit_status, 98) << "could not drop root's file access";
    if (c.locked) {
        ASSERT_EQ(read_file(dir.path + "/probe.txt"), "exists\r\n") << "no locked file";
        ASSERT_FALSE(read_file(dir.path + "/copied.exe")) << "the locked file could be read";
    }

    // cmd.exe expands %COMSPEC% in the batch line: the header shows what
    // tovik's environment held.
    const std::string header = "echo ran with " + comspec + "\r\n";
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), header + c.out);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), header);
    EXPECT_EQ(exit_level(dir.path), c.level);
    EXPECT_EQ(run.console_out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Comspec, WineInterpreterChoice,
    testing::Values(
        Comspec{"missing_falls_back_along_path", "Z:\\no\\such\\cmd.exe", nullptr, false,
                "ran with Z:\\no\\such\\cmd.exe\r\n", "0"},
        Comspec{"missing_falls_back_to_the_current_directory_first", "Z:\\no\\such\\cmd.exe",
                ".", false, "stand-in interpreter\r\n", "0"},
        Comspec{"unreadable_falls_back_like_a_missing_one", "%DIR%\\locked.exe", ".", true,
                "stand-in interpreter\r\n", "0"},
        Comspec{"named_runs_it", "%DIR%\\cmd.exe", ".", false, "stand-in interpreter\r\n", "0"},
        Comspec{"named_in_a_folder_with_a_blank_runs_it", "%DIR%\\with blank\\cmd.exe",
                "with blank", false, "stand-in interpreter\r\n", "0"},
        Comspec{"no_program_is_reported", "%DIR%\\notprog.exe", ".", false,
                "Programm nicht ausf\xFChrbar !\r\n", "2"}),
    case_name<Comspec>);
// clang-format on

// A command line that tovik takes but that is too long for the interpreter's
// ("COMSPEC" /c LINE, with its NUL, above the system's 32767 characters):
// the message, and nothing run. COMSPEC this long, and a command line this
// long, are set by the driver program: a batch file's line holds 8191
// characters. Right at the limit, the line runs: tovik's own command line
// ("t.exe" "LINE") is shorter than the interpreter's with the stand-in's
// path as COMSPEC, so it fits too.
struct LongLine {
    const char *name;
    std::string comspec;      // "%DIR%" stands for the run's directory
    size_t interpreter_line;  // characters of "COMSPEC" /c LINE and its NUL
    std::string out;          // behind the header
    std::string code;
};

void PrintTo(const LongLine &l, std::ostream *out)
{
    *out << l.name;
}

class WineLongCommandLine : public testing::TestWithParam<LongLine> {};

TEST_P(WineLongCommandLine, TooLongForTheInterpreterIsReported)
{
    const LongLine &l = GetParam();
    TempDir dir;
    write_file(dir.path + "/t.exe", read_file(TOVIK_EXE).value(), 0755);
    write_file(dir.path + "/cmd.exe", read_file(WINE_DRIVER).value(), 0755);
    std::string comspec = l.comspec;
    if (comspec.rfind("%DIR%", 0) == 0)
        comspec = windows_path(dir.path) + comspec.substr(5);
    const size_t length = l.interpreter_line - comspec.size() - 7;  // 2 quotes, " /c ", NUL
    RunResult run =
        run_under_wine(dir.path, {"run", comspec, std::to_string(length), "t.exe"}, WINE_DRIVER);
    ASSERT_EQ(run.exit_status, 0) << "the driver failed";
    EXPECT_EQ(read_file(dir.path + "/result.txt"), l.code + "\n");
    const std::string command_line = "rem " + std::string(length - 4, 'y');
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\r\n" + l.out);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), command_line + "\r\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Comspec, WineLongCommandLine,
    testing::Values(
        // C:\, 29000 letters, \cmd.exe: 29011 characters; a line of 4004.
        LongLine{"too_long", "C:\\" + std::string(29000, 'x') + "\\cmd.exe", 33022,
                 "Parameterliste zu lang !\r\n", "00000002"},
        LongLine{"fits", "C:\\windows\\system32\\cmd.exe", 4038, "", "00000000"},
        LongLine{"at_the_limit", "%DIR%\\cmd.exe", 32767, "stand-in interpreter\r\n",
                 "00000000"},
        LongLine{"one_past_the_limit", "%DIR%\\cmd.exe", 32768, "Parameterliste zu lang !\r\n",
                 "00000002"}),
    case_name<LongLine>);
// clang-format on

// The command line as typed, in wide characters: a name outside the ANSI
// code page reaches the command as it is (through the code page it would
// become a look-alike, "Omega.txt", or "?", a wildcard). The header holds the
// code page's bytes: "?" for what it lacks, 0xE4 for the code page's "ä".
TEST(WineCommandLine, RunsTheCommandAsTyped)
{
    TempDir dir;
    write_file(dir.path + "/Omega.txt", "look-alike\r\n");
    write_file(dir.path + "/\xCE\xA9mega.txt", "as typed\r\n");  // Ωmega.txt
    write_file(dir.path + "/abcdef.txt", "kept\r\n");
    write_file(dir.path + "/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "gone\r\n");
    const std::string command_line =
        "type \xCE\xA9mega.txt & del \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt & "
        "rem \xC3\xA4";
    RunResult run =
        run_program({"env", "LC_ALL=C.UTF-8", WINE_PROGRAM, TOVIK_EXE, command_line}, dir.path);
    const std::string header = "type ?mega.txt & del ??????.txt & rem \xE4\r\n";
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), header + "as typed\r\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), header);
    EXPECT_EQ(read_file(dir.path + "/abcdef.txt"), "kept\r\n") << "deleted by a wildcard";
    EXPECT_FALSE(read_file(dir.path + "/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"));
    EXPECT_EQ(run.exit_status, 0);
}

// Ctrl-C in the console while the command runs. Needs a console: Wine runs
// under a pseudo-terminal, and a driver program sends the event and stands
// in for the interpreter. It writes result.txt: tovik's exit code, then
// stdout.err as it was the moment tovik ended.
struct CtrlC {
    const char *name;
    const char *mode;
    std::string result;
};

void PrintTo(const CtrlC &c, std::ostream *out)
{
    *out << c.name;
}

class WineCtrlC : public testing::TestWithParam<CtrlC> {};

TEST_P(WineCtrlC, IsTheCommandsToAnswer)
{
    const CtrlC &c = GetParam();
    TempDir dir;
    auto quoted = [](const std::string &word) {
        return "'" + word + "'";
    };
    const std::string inside = quoted(WINE_PROGRAM) + " " + quoted(WINE_DRIVER) + " " + c.mode +
                               " " + quoted(windows_path(TOVIK_EXE)) + " " + quoted("echo x");
    RunResult run = run_program({"script", "-qec", inside, "/dev/null"}, dir.path);
    ASSERT_EQ(run.exit_status, 0) << "the driver failed: " << run.console_out;
    ASSERT_TRUE(read_file(dir.path + "/started")) << "the interpreter did not start";
    EXPECT_EQ(read_file(dir.path + "/result.txt"), c.result);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), "echo x\r\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Console, WineCtrlC,
    testing::Values(
        // The command takes its time to end after Ctrl-C; tovik waits for it
        // (its last line is in stdout.err when tovik ends) and passes its
        // STATUS_CONTROL_C_EXIT on.
        CtrlC{"tovik_waits_and_passes_the_code_on", "ctrl-c",
              "C000013A\necho x\r\nfinished\r\n"},
        // A caller that ignores Ctrl-C: so does the command, as without tovik.
        CtrlC{"ignored_by_the_caller_stays_ignored", "ctrl-c-ignored",
              "00000000\necho x\r\nnot interrupted\r\n"}),
    case_name<CtrlC>);
// clang-format on

// The examples of the texts in the zip, LIESMICH.txt and README.txt, run as
// the texts show them: each call as a line of a batch file run by Wine's
// cmd.exe, in a directory of its own, with tovik.exe on PATH as the texts
// tell the user to put it. Its header line in both files, or that no file
// was made, and %ERRORLEVEL% after it must be what the text says.
struct WindowsText {
    const char *name;
    const char *file;  // in docs/windows
};

void PrintTo(const WindowsText &t, std::ostream *out)
{
    *out << t.name;
}

std::vector<TextExample> examples_of(const WindowsText &t)
{
    const std::optional<std::string> text = read_file(std::string(WINDOWS_TEXTS "/") + t.file);
    if (!text)
        throw std::runtime_error(std::string("cannot read ") + WINDOWS_TEXTS "/" + t.file);
    return text_examples(*text);
}

// Calls that the texts show but that a batch file under Wine cannot: the
// call, and why.
const std::map<std::string, std::string> examples_not_run = {
    {"tovik \"type \xCE\xA9mega.txt\"",
     "typed at the prompt, where the console hands cmd.exe the character itself; a batch file "
     "holds bytes of the console's code page, which lacks it (the wide command line is tested "
     "by WineCommandLine.RunsTheCommandAsTyped)"},
    {"tovik \"echo \\\"a & b\\\"\"",
     "shows a line that the calling cmd.exe splits at the &: tovik gets only its first part, and "
     "%ERRORLEVEL% after the line is the second part's, not tovik's"},
};

bool is_ascii(const std::string &line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class WineTextExamples : public testing::TestWithParam<WindowsText> {};

TEST_P(WineTextExamples, RunAsTheTextSays)
{
    const WindowsText &t = GetParam();
    const std::vector<TextExample> examples = examples_of(t);
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/bin").c_str(), 0755), 0);
    write_file(dir.path + "/bin/tovik.exe", read_file(TOVIK_EXE).value(), 0755);

    std::string batch = "@echo off\r\nset PATH=" + windows_path(dir.path + "/bin") + ";%PATH%\r\n";
    std::vector<const TextExample *> run;
    for (const TextExample &e : examples) {
        SCOPED_TRACE(std::string(t.file) + ":" + std::to_string(e.line) + ": " + e.call);
        if (examples_not_run.count(e.call) != 0)
            continue;
        if (!e.problem.empty()) {
            ADD_FAILURE() << e.problem;
            continue;
        }
        if (!is_ascii(e.call)) {
            ADD_FAILURE() << "a batch file holds its lines in the console's code page: run only "
                             "ASCII, or list the call as not run, with the reason";
            continue;
        }
        const std::string folder = dir.path + "/" + std::to_string(e.line);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        batch += "cd /d " + windows_path(folder) + "\r\n" + e.call +
                 "\r\necho %ERRORLEVEL% end>level.txt\r\n";
        run.push_back(&e);
    }
    for (const auto &[call, reason] : examples_not_run) {
        EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                                [&call = call](const TextExample &e) { return e.call == call; }))
            << "listed as not run, but not in " << t.file << ": " << call;
    }
    ASSERT_FALSE(run.empty()) << "no example found in " << t.file;
    write_file(dir.path + "/examples.bat", batch);

    RunResult result =
        run_under_wine(dir.path, {"/c", "examples.bat"}, "C:\\windows\\system32\\cmd.exe");
    ASSERT_EQ(result.exit_status, 0) << result.console_out << result.console_err;

    size_t usage_screens = 0;
    for (const TextExample *e : run) {
        SCOPED_TRACE(std::string(t.file) + ":" + std::to_string(e->line) + ": " + e->call);
        const std::string folder = dir.path + "/" + std::to_string(e->line);
        const std::string level = read_file(folder + "/level.txt").value_or("(none)");
        EXPECT_EQ(level.substr(0, level.find(" end")), std::to_string(e->level));
        const std::optional<std::string> out = read_file(folder + "/stdout.err");
        const std::optional<std::string> err = read_file(folder + "/stderr.err");
        if (!e->header) {
            EXPECT_FALSE(out) << *out;
            EXPECT_FALSE(err) << *err;
            ++usage_screens;
            continue;
        }
        const std::string header = *e->header + "\r\n";
        EXPECT_EQ(out.value_or("(none)").substr(0, header.size()), header);
        EXPECT_EQ(err.value_or("(none)").substr(0, header.size()), header);
    }
    // The console shows nothing but the usage screens of the calls that
    // make no file.
    std::string screens;
    for (size_t i = 0; i < usage_screens; ++i)
        screens += crlf(usage_screen);
    EXPECT_EQ(result.console_out, screens);
}

// The sample names of the German text's calls (names of files, folders and
// words to echo), each with its English counterpart in README.txt.
const std::vector<std::pair<std::string, std::string>> sample_names = {
    {"Quelle Ziel", "src dest"},
    {"xcopy gescheitert", "xcopy failed"},
    {"echo eins & echo zwei", "echo one & echo two"},
    {"Fehler", "error"},
    {"100% fertig", "100% done"},
    {"100%% fertig", "100%% done"},
    {"Meine Werkzeuge\\liste.bat", "my tools\\args.bat"},
    {"Eigene Dateien", "two words"},
    {"echo hallo & type fehlt.txt", "echo hello & type no-such-file"},
    {"echo nochmal", "echo again"},
    {"echo innen", "echo inner"},
    {"echo danach", "echo outer"},
};

// A German call or header with its sample names in English; counts each
// name that it replaced in used.
std::string in_english(std::string text, std::map<std::string, int> &used)
{
    for (const auto &[german, english] : sample_names) {
        for (size_t at = text.find(german); at != std::string::npos;
             at = text.find(german, at + english.size())) {
            text.replace(at, german.size(), english);
            ++used[german];
        }
    }
    return text;
}

// The two texts tell the same: the same calls with the same results, but
// for the German text's sample names.
TEST(WineTextExamples, BothTextsShowTheSameCalls)
{
    const std::vector<TextExample> german = examples_of({"German", "LIESMICH.txt"});
    const std::vector<TextExample> english = examples_of({"English", "README.txt"});
    ASSERT_EQ(german.size(), english.size());
    std::map<std::string, int> used;
    for (size_t i = 0; i < german.size(); ++i) {
        SCOPED_TRACE("LIESMICH.txt:" + std::to_string(german[i].line) +
                     ", README.txt:" + std::to_string(english[i].line));
        TextExample translated = german[i];
        translated.call = in_english(translated.call, used);
        if (translated.header)
            translated.header = in_english(*translated.header, used);
        EXPECT_EQ(translated.call, english[i].call);
        EXPECT_TRUE(translated == english[i]);
    }
    for (const auto &[name, english_name] : sample_names)
        EXPECT_GT(used[name], 0) << "no call of LIESMICH.txt has the sample name " << name;
}

// The program's own texts, as the texts quote them: each message alone on
// a line behind two blanks, the usage screen (without its first, empty
// line) as a block behind four. The texts are UTF-8, so the program's ü,
// the byte 0xFC of Windows-1252, stands there as the letter.
TEST_P(WineTextExamples, QuoteTheMessagesAsTheProgramWritesThem)
{
    const WindowsText &t = GetParam();
    const std::string text = read_file(std::string(WINDOWS_TEXTS "/") + t.file).value();
    auto utf8 = [](std::string message) {
        for (size_t at = message.find('\xFC'); at != std::string::npos; at = message.find('\xFC'))
            message.replace(at, 1, "\xC3\xBC");
        return message;
    };
    for (const char *message :
         {"Command Interpreter nicht gefunden !", "Parameterliste zu lang !",
          "Programm nicht ausf\xFChrbar !", "Nicht genug Speicher zum ausf\xFChren !",
          "Command Interpreter nicht gestartet (Fehler N) !",
          "Umleitung von stderr in stderr.err fehlgeschlagen !",
          "Umleitung von stdout in stdout.err fehlgeschlagen !",
          "Schreiben in stdout.err fehlgeschlagen !", "Schreiben in stderr.err fehlgeschlagen !"}) {
        EXPECT_NE(text.find("\n  " + utf8(message) + "\n"), std::string::npos)
            << t.file << " does not quote: " << message;
    }
    std::string screen;
    std::istringstream lines(usage_screen.substr(1));
    for (std::string line; std::getline(lines, line);)
        screen += (line.empty() ? "" : "    " + line) + "\n";
    EXPECT_NE(text.find("\n\n" + screen), std::string::npos)
        << t.file << " does not quote the usage screen:\n"
        << screen;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, WineTextExamples,
                         testing::Values(WindowsText{"German", "LIESMICH.txt"},
                                         WindowsText{"English", "README.txt"}),
                         case_name<WindowsText>);
// clang-format on

}  // namespace
