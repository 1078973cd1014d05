// The interpreter layer on its own: what it returns, how it reports a failed
// start, and what the started shell inherits.

#include "capture.h"
#include "harness.h"
#include "host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The wait status of a command that must start; -2 when it did not.
int run(const char *command_line, const char *shell = "/bin/sh")
{
    int status = 0;
    StartFailure failure = {-1, 0};
    const bool started = run_command_with(shell, command_line, &status, &failure);
    end_run();
    EXPECT_TRUE(started) << "start failed with " << failure.code;
    return started ? status : -2;
}

TEST(RunCommand, ReturnsTheWaitStatusOfTheCommand)
{
    EXPECT_EQ(exit_code(run("exit 3")), 3);
    // Exit codes that a failed start could be mistaken for.
    EXPECT_EQ(exit_code(run("exit 255")), 255);
    EXPECT_EQ(exit_code(run("exit 127")), 127);

    const int status = run("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RunCommand, CommandLineBeginningWithADashIsNoShellOption)
{
    // Taken as options, "-n ..." would make sh fail with a usage error (2).
    EXPECT_EQ(exit_code(run("-n 2>/dev/null; exit 7")), 7);
    EXPECT_EQ(exit_code(run("+x 2>/dev/null; exit 8")), 8);
}

struct BadInterpreter {
    const char *name;
    const char *content;  // nullptr: the interpreter does not exist
    unsigned mode;
    bool address_space_used_up;  // started by a process without room for one more mapping
    int kind;                    // the message's kind; 0 for the generic message
    int code;
};

void PrintTo(const BadInterpreter &bad, std::ostream *out)
{
    *out << bad.name;
}

// The address space's current size in bytes, from /proc/self/statm (pages).
rlim_t address_space_in_use()
{
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    const bool read = fscanf(statm, "%lu", &pages) == 1;
    fclose(statm);
    return read ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) : 0;
}

class FailedStart : public testing::TestWithParam<BadInterpreter> {};

// The start runs in a child of the test, which may lower its own limits;
// the child sends what run_command_with reported through a pipe.
TEST_P(FailedStart, ReportsTheReason)
{
    const BadInterpreter &bad = GetParam();
    if (bad.address_space_used_up) {
#ifndef __GLIBC__
        GTEST_SKIP() << "only glibc's posix_spawn fails with ENOMEM when it cannot map the "
                        "child's stack; musl starts the shell, which then dies of SIGSEGV";
#endif
    }
    TempDir dir;
    const std::string shell = dir.path + "/sh";
    if (bad.content != nullptr)
        write_file(shell, bad.content, bad.mode);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The limit is the address space in use: no mapping fits beside it,
        // as the failed mapping of a probe shows.
        if (bad.address_space_used_up) {
            const rlim_t in_use = address_space_in_use();
            struct rlimit limit = {in_use, in_use};
            if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0 ||
                mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                     0) != MAP_FAILED)
                _exit(99);
        }
        int status = 0;
        StartFailure failure = {-1, 0};
        const bool started = run_command_with(shell.c_str(), "exit 0", &status, &failure);
        end_run();
        const long words[3] = {started ? 1 : 0, failure.kind, static_cast<long>(failure.code)};
        _exit(write(report[1], words, sizeof words) == sizeof words ? 0 : 98);
    }
    close(report[1]);
    long words[3] = {-1, -1, -1};
    const ssize_t got = read(report[0], words, sizeof words);
    close(report[0]);
    int child_status = 0;
    ASSERT_EQ(waitpid(child, &child_status, 0), child);
    ASSERT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) != 99)
        << "could not use up the address space";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof words)) << "the child reported nothing";
    EXPECT_EQ(words[0], 0) << "the interpreter started";
    EXPECT_EQ(words[1], bad.kind);
    EXPECT_EQ(words[2], bad.code);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Interpreter, FailedStart,
                         testing::Values(BadInterpreter{"missing", nullptr, 0, false, ENOENT,
                                                        ENOENT},
                                         BadInterpreter{"no_program", "no program\n", 0755, false,
                                                        ENOEXEC, ENOEXEC},
                                         BadInterpreter{"not_executable", "exit 0\n", 0644, false,
                                                        0, EACCES},
                                         BadInterpreter{"no_memory", "#!/bin/sh\nexit 0\n",
                                                        0755, true, ENOMEM, ENOMEM}),
                         case_name<BadInterpreter>);
// clang-format on

TEST(RunCommand, ArgumentOverTheKernelLimitIsTooBig)
{
    // Linux takes at most 32 pages (128 KiB) for one argument.
    const std::string command_line = "#" + std::string(200 * 1024, 'x');
    int status = 0;
    StartFailure failure = {-1, 0};
    EXPECT_FALSE(run_command(command_line.c_str(), &status, &failure));
    end_run();
    EXPECT_EQ(failure.kind, E2BIG);
    EXPECT_EQ(failure.code, static_cast<unsigned long>(E2BIG));
}

// The message behind the header after a failed start, byte for byte: the ü
// is the single byte 0xFC. A memory failure cannot be brought about end to
// end, so the table covers every kind here.
struct Message {
    const char *name;
    int kind;
    unsigned long code;
    std::string text;
};

void PrintTo(const Message &m, std::ostream *out)
{
    *out << m.name;
}

class StartFailureMessage : public testing::TestWithParam<Message> {};

TEST_P(StartFailureMessage, IsExactlyTheText)
{
    const Message &m = GetParam();
    testing::internal::CaptureStdout();
    report_run_failure(m.kind, m.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), m.text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, StartFailureMessage,
    testing::Values(
        Message{"ENOENT", ENOENT, ENOENT, "Command Interpreter nicht gefunden !\n"},
        Message{"E2BIG", E2BIG, E2BIG, "Parameterliste zu lang !\n"},
        Message{"ENOEXEC", ENOEXEC, ENOEXEC, "Programm nicht ausf\xFChrbar !\n"},
        Message{"ENOMEM", ENOMEM, ENOMEM, "Nicht genug Speicher zum ausf\xFChren !\n"},
        Message{"EAGAIN", 0, EAGAIN, "Command Interpreter nicht gestartet (Fehler 11) !\n"},
        Message{"windows_access_denied", 0, 5,
                "Command Interpreter nicht gestartet (Fehler 5) !\n"},
        Message{"largest_code", 0, 4294967295UL,
                "Command Interpreter nicht gestartet (Fehler 4294967295) !\n"}),
    case_name<Message>);
// clang-format on

TEST(RunCommand, ShellInheritsWhatIsNotCloseOnExec)
{
    int passed = open("/dev/null", O_RDONLY);  // inheritable: no O_CLOEXEC
    int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 3);
    ASSERT_GE(kept, 3);
    const std::string check = "[ -e /dev/fd/0 ] && [ -e /dev/fd/1 ] && [ -e /dev/fd/2 ] && "
                              "[ -e /dev/fd/" +
                              std::to_string(passed) + " ] && [ ! -e /dev/fd/" +
                              std::to_string(kept) + " ]";
    EXPECT_EQ(exit_code(run(check.c_str())), 0);
    close(passed);
    close(kept);
}

TEST(Console, CopyIsCloseOnExecAndAboveTheStandardThree)
{
    const int console = keep_console();
    ASSERT_GE(console, 3);
    EXPECT_NE(fcntl(console, F_GETFD) & FD_CLOEXEC, 0);
    drop_console(console);
}

// Signal dispositions: a struct to save and restore those the tests change.
class Signals : public testing::Test {
  protected:
    void SetUp() override
    {
        sigaction(SIGINT, nullptr, &saved_int_);
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    }
    void TearDown() override
    {
        sigaction(SIGINT, &saved_int_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    struct sigaction saved_int_ {};
    sigset_t saved_mask_{};
};

TEST_F(Signals, InterruptFromTheTerminalStopsTheCommandNotTheCaller)
{
    signal(SIGINT, SIG_DFL);
    // The shell sends SIGINT to the waiting caller (this test) and to itself.
    int status = run("kill -INT $PPID; kill -INT $$; exit 4");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);

    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the caller's SIGINT disposition is restored";
}

TEST_F(Signals, InterruptIgnoredByTheCallerStaysIgnoredInTheCommand)
{
    signal(SIGINT, SIG_IGN);
    EXPECT_EQ(exit_code(run("kill -INT $$; exit 5")), 5);
}

TEST_F(Signals, CommandStartsWithTheCallersSignalMask)
{
    // SIGUSR1 is signal 10: bit 9 of the mask; SIGCHLD, blocked while the
    // caller waits, must not show. bash, unlike dash, keeps the mask it
    // starts with, so it shows what it was given.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_SETMASK, &usr1, nullptr);
    EXPECT_EQ(exit_code(run("grep -q '^SigBlk:[[:space:]]*0*200$' /proc/$$/status", "/bin/bash")),
              0);

    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGCHLD)) << "the caller's mask is restored";
}

TEST_F(Signals, CallerIgnoringChildSignalsStillGetsTheStatus)
{
    struct sigaction old_child {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old_child);
    int status = run("exit 9");
    struct sigaction now {};
    sigaction(SIGCHLD, &old_child, &now);
    EXPECT_EQ(exit_code(status), 9);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the caller's disposition is restored";
}

extern "C" void count_alarm(int) {}

TEST_F(Signals, WaitGoesOnWhenInterruptedBySignal)
{
    struct sigaction on_alarm {};
    on_alarm.sa_handler = count_alarm;  // no SA_RESTART: waitpid fails with EINTR
    sigemptyset(&on_alarm.sa_mask);
    struct sigaction old_alarm {};
    sigaction(SIGALRM, &on_alarm, &old_alarm);
    struct itimerval every_20ms {
        {0, 20000},
        {
            0, 20000
        }
    };
    setitimer(ITIMER_REAL, &every_20ms, nullptr);

    int status = run("sleep 0.3; exit 6");

    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_alarm, nullptr);
    EXPECT_EQ(exit_code(status), 6);
}

}  // namespace
