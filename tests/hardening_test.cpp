// tovik under load, faults and hostile input: whatever happens, what was
// recorded stays, every byte of the command's output lands, and the tool
// writes nowhere but into the two capture files.

#include "harness.h"
#include "tovik_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The runs here are of the binary alone, never behind $TOVIK_TEST_WRAPPER:
// the memcheck preset does not run these tests (they have no end-to-end
// label), and the limits, full disks and forty runs at once that they set
// up are for tovik to meet, not for a checker around it.
TovikOptions unwrapped(const std::function<void()> &in_child = nullptr)
{
    TovikOptions options;
    options.in_child = in_child;
    options.wrapped = false;
    return options;
}

RunResult run_unwrapped_tovik(const std::string &dir, const std::string &command_line,
                              const std::function<void()> &in_child = nullptr)
{
    return run_tovik_with(dir, {command_line}, unwrapped(in_child));
}

// Waits up to ten seconds for a file that a command makes.
bool wait_for_file(const std::string &path)
{
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A command line that, run in a directory, makes the file "started" there
// and then waits up to ten seconds for the file "go" before it runs rest: the
// test sends its signals while the command is surely running, and only then
// lets it go on, however slow the machine.
std::string started_then_waiting(const std::string &rest)
{
    return "touch started; n=0; while [ ! -e go ] && [ $n -lt 500 ]; do sleep 0.02; "
           "n=$((n+1)); done; " +
           rest;
}

std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Load, ConcurrentRunsLoseNoByteAndKeepEveryHeader)
{
    // Each run writes a block of its own letter to each stream; the files
    // must hold exactly the bytes of all headers and all blocks, whatever the
    // interleaving.
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const int runs = 40;
    const int block = 50000;
    TempDir dir;
    std::map<std::string, std::array<long, 256>> expected;
    expected["stdout.err"].fill(0);
    expected["stderr.err"].fill(0);
    std::vector<std::string> headers;
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const char letter = letters[size_t(i) % letters.size()];
        const std::string command_line = "head -c " + std::to_string(block) +
                                         " /dev/zero | tr '\\000' '" + letter + "'; head -c " +
                                         std::to_string(block) + " /dev/zero | tr '\\000' '" +
                                         letter + "' >&2 # run " + std::to_string(i);
        for (auto &[file, counts] : expected) {
            for (char c : command_line + "\n")
                ++counts[static_cast<unsigned char>(c)];
            counts[static_cast<unsigned char>(letter)] += block;
        }
        headers.push_back(command_line + "\n");
        children.push_back(start_tovik(dir.path, command_line, unwrapped()));
    }
    for (pid_t child : children) {
        int status = wait_status(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    for (auto &[file, counts] : expected) {
        const std::string bytes = read_file(dir.path + "/" + file).value_or("");
        std::array<long, 256> found{};
        for (char c : bytes)
            ++found[static_cast<unsigned char>(c)];
        EXPECT_EQ(found, counts) << file << ": bytes lost, added or altered";
        for (const std::string &header : headers)
            EXPECT_NE(bytes.find(header), std::string::npos) << file << " lacks " << header;
    }
}

// Runs beside a tight writer that appends short lines to both files: every
// header must land whole, on a line of its own, whatever the C library's
// buffering would make of a long line.
class HeaderBesideWriter : public testing::TestWithParam<size_t> {};

TEST_P(HeaderBesideWriter, LandsWhole)
{
    TempDir dir;
    const size_t length = GetParam();
    pid_t writer = fork();
    if (writer == 0) {
        int out = open((dir.path + "/stdout.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open((dir.path + "/stderr.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        for (;;) {
            if (write(out, "writer\n", 7) != 7 || write(err, "writer\n", 7) != 7)
                _exit(1);
        }
    }
    ASSERT_GT(writer, 0);
    // Once the writer runs, every header has a line of the writer's before it.
    while (read_file(dir.path + "/stderr.err").value_or("").empty()) {
    }
    std::vector<std::string> headers;
    for (int run = 0; run < 20; ++run) {
        std::string command_line = ": run " + std::to_string(run) + " ";
        command_line += std::string(length - command_line.size(), 'h');
        headers.push_back("\n" + command_line + "\n");
        EXPECT_EQ(run_unwrapped_tovik(dir.path, command_line).exit_status, 0);
    }
    kill(writer, SIGKILL);
    wait_status(writer);
    for (const char *file : {"/stdout.err", "/stderr.err"}) {
        const std::string bytes = read_file(dir.path + file).value_or("");
        int whole = 0;
        for (const std::string &header : headers)
            whole += bytes.find(header) != std::string::npos ? 1 : 0;
        EXPECT_EQ(whole, 20) << file << " has torn headers";
        EXPECT_GT(std::count(bytes.begin(), bytes.end(), '\n'), 1000) << "the writer did not run";
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLineLength, HeaderBesideWriter,
                         testing::Values(size_t{100}, size_t{10240}),
                         [](const testing::TestParamInfo<size_t> &case_info) {
                             return "bytes_" + std::to_string(case_info.param);
                         });

TEST(Descriptors, CommandGetsWhatTheCallerPassedAndNothingOfTheTools)
{
    // The caller leaves descriptor 7 open and inheritable: it reaches the
    // command, as from any shell. No descriptor of the tool's own (such as
    // its copy of the console) may.
    TempDir dir;
    const std::string check = "for n in 3 4 5 6 7 8 9 10 11 12 13 14 15; do "
                              "[ -e /dev/fd/$n ] && echo open $n; done; "
                              "[ -e /dev/fd/0 ] && [ -e /dev/fd/1 ] && [ -e /dev/fd/2 ] && "
                              "echo checked";
    RunResult run = run_unwrapped_tovik(dir.path, check, [] {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 7) != 7)
            _exit(99);
        close(null);
    });
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), check + "\nopen 7\nchecked\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), check + "\n");
}

// A signal and how the run must end after it.
struct Stop {
    const char *name;
    int signal;
    bool to_group;  // else to the tool alone
};

// Sends the signal of s as the case says: to the process group that the
// tool leads, or to the tool alone.
void send_stop(const Stop &s, pid_t tool)
{
    kill(s.to_group ? -tool : tool, s.signal);
}

void PrintTo(const Stop &s, std::ostream *out)
{
    *out << s.name;
}

// A terminal's Ctrl-C or Ctrl-\ goes to the whole process group. The command
// dies of it, and so must the tool once it has closed its files, or a
// calling shell script would carry on with its next line. The tool is
// allowed to dump core (as a shell's caller may allow), but the core file
// is the command's alone: the command here forbids its own. Sent to the
// tool alone (kill, timeout --foreground, a service whose stop signal it
// is), the signal goes on to the command and ends the same way.
class TerminalSignal : public testing::TestWithParam<Stop> {};

TEST_P(TerminalSignal, StopsTheCommandAndTheToolEndsByIt)
{
    const Stop &s = GetParam();
    TempDir dir;
    const std::string command_line = "ulimit -c 0; " + started_then_waiting("echo not reached");
    pid_t tool = start_tovik(dir.path, command_line, unwrapped([] {
                                 struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
                                 setrlimit(RLIMIT_CORE, &unlimited);
                             }));
    ASSERT_TRUE(wait_for_file(dir.path + "/started"));
    send_stop(s, tool);
    int status = wait_status(tool);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), s.signal);
    if (s.signal == SIGQUIT) {  // SIGINT never dumps core: the check could not fail there
        EXPECT_FALSE(WCOREDUMP(status)) << "the tool dumped core";
    }
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), command_line + "\n");
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"started", "stderr.err", "stdout.err"}));
}

TEST_P(TerminalSignal, HandledByTheCommandLeavesTheToolExitingZero)
{
    const Stop &s = GetParam();
    TempDir dir;
    const std::string command_line = "trap 'echo handled; exit 0' " + std::to_string(s.signal) +
                                     "; " + started_then_waiting("echo not reached");
    pid_t tool = start_tovik(dir.path, command_line, unwrapped());
    ASSERT_TRUE(wait_for_file(dir.path + "/started"));
    send_stop(s, tool);
    int status = wait_status(tool);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\nhandled\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ToTheProcessGroupOrTheToolAlone, TerminalSignal,
                         testing::Values(Stop{"SIGINT", SIGINT, true},
                                         Stop{"SIGQUIT", SIGQUIT, true},
                                         Stop{"SIGINTToTheToolAlone", SIGINT, false},
                                         Stop{"SIGQUITToTheToolAlone", SIGQUIT, false}),
                         case_name<Stop>);
// clang-format on

// SIGTERM or SIGHUP sent to the tool alone (by kill, a service manager or a
// closing terminal) goes on to the command; the tool waits for the command
// to end, closes its files and then ends by the same signal.
class PassedOnSignal : public testing::TestWithParam<Stop> {};

TEST_P(PassedOnSignal, ReachesTheCommandAndTheToolEndsByItAfterTheCommand)
{
    const Stop &s = GetParam();
    TempDir dir;
    // The command's handler takes its time before its last words: a tool
    // that did not wait for the command would end before they are written.
    const std::string command_line = "trap 'echo caught; sleep 0.3; echo last >&2; exit 0' " +
                                     std::to_string(s.signal) + "; " +
                                     started_then_waiting("echo not reached");
    pid_t tool = start_tovik(dir.path, command_line, unwrapped());
    ASSERT_TRUE(wait_for_file(dir.path + "/started"));
    kill(tool, s.signal);
    int status = wait_status(tool);
    const std::optional<std::string> out = read_file(dir.path + "/stdout.err");
    const std::optional<std::string> err = read_file(dir.path + "/stderr.err");
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), s.signal);
    EXPECT_EQ(out, command_line + "\ncaught\n");
    // The loop's sleep, if one ran, got the signal too, and the shell says
    // that it died of it.
    const std::string notice = s.signal == SIGTERM ? "Terminated\n" : "Hangup\n";
    EXPECT_TRUE(err == command_line + "\nlast\n" || err == command_line + "\n" + notice + "last\n")
        << *err;

    // Nothing is left running that writes later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), out);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), err);
}

TEST_P(PassedOnSignal, EndsACommandThatDoesNotHandleIt)
{
    const Stop &s = GetParam();
    TempDir dir;
    const std::string command_line = started_then_waiting("echo not reached");
    pid_t tool = start_tovik(dir.path, command_line, unwrapped());
    ASSERT_TRUE(wait_for_file(dir.path + "/started"));
    kill(tool, s.signal);
    int status = wait_status(tool);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), s.signal);
    write_file(dir.path + "/go", "");  // a command still running would write now
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
}

TEST_P(PassedOnSignal, IgnoredByTheCallerStaysIgnoredInToolAndCommand)
{
    const Stop &s = GetParam();
    TempDir dir;
    const std::string command_line =
        "kill -" + std::to_string(s.signal) + " $$; " + started_then_waiting("echo done");
    pid_t tool =
        start_tovik(dir.path, command_line, unwrapped([&s] { signal(s.signal, SIG_IGN); }));
    ASSERT_TRUE(wait_for_file(dir.path + "/started"));
    kill(tool, s.signal);
    write_file(dir.path + "/go", "");
    int status = wait_status(tool);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\ndone\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ToTheToolAlone, PassedOnSignal,
                         testing::Values(Stop{"SIGTERM", SIGTERM, false}, Stop{"SIGHUP", SIGHUP, false}),
                         case_name<Stop>);
// clang-format on

// A full file system: a small tmpfs mounted over the run directory in a
// private mount namespace of this test process. Needs root.
class FullDisk : public testing::Test {
  protected:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "needs root and a private mount namespace to mount a small tmpfs "
                            "(unshare(CLONE_NEWNS) was refused)";
        ASSERT_EQ(mount("tmpfs", dir_.path.c_str(), "tmpfs", 0, "size=64k"), 0);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            umount(dir_.path.c_str());
    }
    TempDir dir_;
    bool mounted_ = false;
};

TEST_F(FullDisk, CommandFillingTheDiskStillEndsTheRunCleanly)
{
    RunResult run = run_unwrapped_tovik(dir_.path, "head -c 1000000 /dev/zero; echo after");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console_out, "");
    EXPECT_EQ(run.console_err, "");
    const std::string out = read_file(dir_.path + "/stdout.err").value_or("");
    EXPECT_EQ(out.rfind("head -c 1000000 /dev/zero; echo after\n", 0), 0u) << "header first";
    EXPECT_LT(out.size(), 64u * 1024) << "nothing beyond the disk";
    EXPECT_EQ(directory_entries(dir_.path), (std::vector<std::string>{"stderr.err", "stdout.err"}));
}

TEST_F(FullDisk, AlreadyFullDiskRunsNothingAndKeepsWhatWasThere)
{
    // A whole page, so that the header needs a new one.
    const std::string before = "recorded before\n" + std::string(4096 - 17, '.') + "\n";
    write_file(dir_.path + "/stdout.err", before);
    // Fill what is left.
    int fill = open((dir_.path + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    const std::string chunk(4096, 'f');
    while (write(fill, chunk.data(), chunk.size()) > 0) {
    }
    const std::string small(1, 'f');
    while (write(fill, small.data(), 1) > 0) {
    }
    ASSERT_EQ(write(fill, small.data(), 1), -1) << "the disk is not full";
    close(fill);

    TempDir elsewhere;
    RunResult run = run_unwrapped_tovik(dir_.path, "echo x; touch '" + elsewhere.path + "/ran'");
    EXPECT_FALSE(read_file(elsewhere.path + "/ran")) << "the command ran";
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
    EXPECT_EQ(run.console_out, "Schreiben in stdout.err fehlgeschlagen !\n");
    EXPECT_EQ(run.console_err, "");
    EXPECT_EQ(read_file(dir_.path + "/stdout.err"), before) << "what was recorded stays";
    EXPECT_EQ(read_file(dir_.path + "/stderr.err"), "") << "no header of a run that did not happen";
}

// A header that cannot be written whole: nothing runs, the console (and, when
// the stdout.err header stands, stdout.err) says which file failed.
struct Unwritable {
    const char *name;
    const char *full_file;  // the capture file that is a link to /dev/full
    std::optional<std::string> out;
    std::string console;
};

void PrintTo(const Unwritable &u, std::ostream *out)
{
    *out << u.name;
}

class UnwritableHeader : public testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableHeader, RunsNothingAndSaysWhichFile)
{
    const Unwritable &u = GetParam();
    TempDir dir;
    TempDir elsewhere;
    ASSERT_EQ(symlink("/dev/full", (dir.path + "/" + u.full_file).c_str()), 0);
    const std::string command_line = "echo x; touch '" + elsewhere.path + "/ran'";
    RunResult run = run_unwrapped_tovik(dir.path, command_line);
    EXPECT_FALSE(read_file(elsewhere.path + "/ran")) << "the command ran";
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
    EXPECT_EQ(run.console_out, u.console);
    EXPECT_EQ(run.console_err, "");
    if (u.out)
        EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n" + *u.out);
    else
        EXPECT_EQ(read_file(dir.path + "/stderr.err"), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    DevFull, UnwritableHeader,
    testing::Values(
        Unwritable{"stdout_err", "stdout.err", {}, "Schreiben in stdout.err fehlgeschlagen !\n"},
        Unwritable{"stderr_err", "stderr.err", "Schreiben in stderr.err fehlgeschlagen !\n",
                   "Schreiben in stderr.err fehlgeschlagen !\n"}),
    case_name<Unwritable>);
// clang-format on

// A file-size limit of 1024 bytes: a header that starts past it fails with
// EFBIG and SIGXFSZ, whose default would end the tool and dump its core; one
// that starts below it is written only up to the limit, a short write with
// no error. Either way the header is not whole, and nothing runs.
struct SizeLimited {
    const char *name;
    size_t before;  // bytes in stdout.err before the run
};

void PrintTo(const SizeLimited &s, std::ostream *out)
{
    *out << s.name;
}

class FileSizeLimit : public testing::TestWithParam<SizeLimited> {};

TEST_P(FileSizeLimit, HeaderNotWhollyWrittenRunsNothingAndLeavesNoCore)
{
    const SizeLimited &s = GetParam();
    const size_t limit = 1024;
    // Only a header that starts past the limit raises SIGXFSZ, and with it a
    // core file to look for; a short write below the limit raises nothing, so
    // that case runs wherever core files go.
    const std::string pattern = read_file("/proc/sys/kernel/core_pattern").value_or("|");
    if (s.before >= limit && (pattern.empty() || pattern[0] == '|' || pattern[0] == '/'))
        GTEST_SKIP() << "core files go to " << pattern
                     << ", not into the working directory, where the test looks for one";
    TempDir dir;
    TempDir elsewhere;
    const std::string command_line = "touch '" + elsewhere.path + "/ran'";
    ASSERT_GT(s.before + command_line.size(), limit) << "the header would fit";
    write_file(dir.path + "/stdout.err", std::string(s.before, 'r'));
    RunResult run = run_unwrapped_tovik(dir.path, command_line, [limit] {
        struct rlimit size = {limit, limit};
        struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &core) != 0)
            _exit(99);
    });
    ASSERT_NE(run.exit_status, 99) << "could not set the limits";
    EXPECT_EQ(run.signal, 0) << "the tool was ended by a signal";
    EXPECT_EQ(run.exit_status, 2) << "nothing was run";
    EXPECT_EQ(run.console_out, "Schreiben in stdout.err fehlgeschlagen !\n");
    EXPECT_FALSE(read_file(elsewhere.path + "/ran")) << "the command ran";
    // What was there stays; of the header, what fitted below the limit.
    const std::string kept = std::string(s.before, 'r') +
                             command_line.substr(0, s.before < limit ? limit - s.before : 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), kept);
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), "");
    EXPECT_EQ(directory_entries(dir.path), (std::vector<std::string>{"stderr.err", "stdout.err"}))
        << "a core file or other debris";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bytes, FileSizeLimit,
                         testing::Values(SizeLimited{"header_past_the_limit", 2048},
                                         SizeLimited{"header_fits_in_part", 1000}),
                         case_name<SizeLimited>);
// clang-format on

struct Hostile {
    const char *name;
    std::string command_line;
    std::string output;  // what the command writes to standard output
};

void PrintTo(const Hostile &h, std::ostream *out)
{
    *out << h.name;
}

class HostileInput : public testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, IsRecordedByteForByte)
{
    const Hostile &h = GetParam();
    TempDir dir;
    RunResult run = run_unwrapped_tovik(dir.path, h.command_line);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console_out, "");
    EXPECT_TRUE(read_file(dir.path + "/stdout.err") == h.command_line + "\n" + h.output);
    EXPECT_TRUE(read_file(dir.path + "/stderr.err") == h.command_line + "\n");
}

std::string high_bytes()
{
    std::string bytes;
    for (int c = 0x80; c <= 0xFF; ++c)
        bytes += static_cast<char>(c);
    return bytes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLines, HostileInput,
    testing::Values(
        Hostile{"about_100_kb", "echo ok #" + std::string(100 * 1024, 'x'), "ok\n"},
        Hostile{"bytes_0x80_to_0xff", "echo ok # " + high_bytes(), "ok\n"},
        Hostile{"format_characters", "echo ok # %s%n%d%x%%%", "ok\n"},
        Hostile{"line_feeds", "echo one\n\necho two\n", "one\ntwo\n"},
        Hostile{"beginning_with_a_dash", "-x 2>/dev/null; echo ok", "ok\n"},
        Hostile{"beginning_with_a_plus", "+x 2>/dev/null; echo ok", "ok\n"},
        Hostile{"nul_bytes_in_the_output", "printf 'a\\000b\\000\\000c'",
                std::string("a\0b\0\0c", 6)}),
    case_name<Hostile>);
// clang-format on

TEST(HostileOutput, HundredsOfMegabytesAreRecordedByteForByte)
{
    TempDir dir;
    TempDir source_dir;
    // The source and its capture take 600 MB of the temporary directory's
    // file system; a machine short of space says so instead of failing.
    struct statvfs space {};
    if (statvfs(dir.path.c_str(), &space) == 0) {
        const unsigned long long free_mb =
            static_cast<unsigned long long>(space.f_bavail) * space.f_frsize >> 20;
        if (free_mb < 1024)
            GTEST_SKIP() << "needs 1024 MB free in " << dir.path << ", has " << free_mb << " MB";
    }
    // 300 MB of varied bytes, NUL bytes among them.
    const std::string source = source_dir.path + "/source";
    {
        std::string block(1 << 20, '\0');
        unsigned state = 12345;
        for (char &c : block) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 24);
        }
        int fd = open(source.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 300; ++i) {
            block[size_t(i)] = static_cast<char>(i);  // no two blocks alike
            ASSERT_EQ(write(fd, block.data(), block.size()), ssize_t(block.size()));
        }
        close(fd);
    }
    const std::string command_line = "cat '" + source + "'";
    RunResult run = run_unwrapped_tovik(dir.path, command_line);
    EXPECT_EQ(run.exit_status, 0);
    const std::optional<std::string> out = read_file(dir.path + "/stdout.err");
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == command_line + "\n" + *read_file(source)) << "size " << out->size();
}

}  // namespace
