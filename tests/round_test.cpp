// Rounds of SIGTERM through command trees that make the round hard: a
// children list that shifts while it is read, a signal that went to tovik's
// whole process group, a process that tovik may not signal, a deep chain, a
// crowd that ignores the signal, and a job that takes the signal back after
// the round. Whatever the tree, the signal reaches each process once, tovik
// waits only for what it reached, and ends by the signal.
//
// Where a fault shows as a hang, what tovik would wait for lasts far longer
// than any test: tovik then dies of the alarm that every run sets, and the
// test fails on that signal.

#include "harness.h"
#include "process_probe.h"
#include "tovik_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef SYS_pidfd_open  // C library headers older than Linux 5.3
#define SYS_pidfd_send_signal 424
#define SYS_pidfd_open 434
#endif

namespace {

std::string status_text(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Waits until path exists, or until process (a child of the test, not
// reaped here) has ended without making it. Returns whether it exists.
bool appears(const std::string &path, pid_t process)
{
    for (;;) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == process)
            return access(path.c_str(), F_OK) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// tovik as a caller that ignores SIGTERM would start it.
TovikOptions ignoring_term()
{
    TovikOptions options;
    options.in_child = [] {
        signal(SIGTERM, SIG_IGN);
    };
    return options;
}

// Starts a caller that leads a process group and runs tovik in it: the
// caller blocks SIGTERM, so that a signal to the group leaves it waiting for
// tovik, and exits with 128 + the signal that ended tovik, or with tovik's
// exit status.
pid_t start_tovik_in_callers_group(const std::string &dir, const std::string &command_line)
{
    const pid_t caller = fork();
    if (caller == 0) {
        setpgid(0, 0);
        sigset_t term;
        sigset_t before;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &before);
        const pid_t tool = fork();
        if (tool == 0) {
            sigprocmask(SIG_SETMASK, &before, nullptr);
            exec_tovik(dir, command_line);
        }
        const int status = tool > 0 ? wait_status(tool) : 0;
        _exit(tool < 0 ? 125 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    setpgid(caller, caller);
    return caller;
}

// ---------------------------------------------------------------------------

// A parent that ignores SIGCHLD loses each child from its children list the
// moment that child ends, so a list read in pieces while children end
// shifts under the reader, and live children drop out of it. Here the
// parent has 2300 children (a list of several pages): 1500 that ignore
// SIGTERM end one after another over a second, from the moment the SIGTERM
// comes, while 800 that it reaches sleep. Each of the 800 must get it, and
// nothing may be left stopped.
TEST(ShiftingChildList, EveryProcessThatTheSignalReachesGetsIt)
{
    TempDir dir;
    const std::string duration = unique_duration(1);
    const std::string command_line =
        "exec " ROUND_HELPER " churn $PPID ready 800 1500 3000 " + duration;
    RunResult run = run_tovik(dir.path, command_line);
    const std::string sleepers = end_leftovers("sleep " + duration);
    const std::string ignorers = end_leftovers(duration);
    ASSERT_EQ(read_file(dir.path + "/ready"), "1500 800\n") << "not every child was started";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    EXPECT_EQ(sleepers, "") << "left running";
    EXPECT_EQ(ignorers.find("stopped"), std::string::npos) << ignorers;
}

// ---------------------------------------------------------------------------

// A signal sent to tovik's whole process group (kill -TERM -PGID, kill %job,
// timeout) reaches from the kernel everything still in that group: tovik
// passes it on only to what left the group, a job of a job-control shell
// and a daemon of a session of its own, so that each process gets it once.
//
// The command is tests/fixtures/group_command.sh, "sh command DURATION":
// workers in tovik's process group, a job in a group of its own and a
// daemon in a session of its own, each "sh trapper NAME DURATION"
// (tests/fixtures/trapper.sh), which counts the runs of its trap in
// runs.NAME and its finished cleanups in cleanups.NAME.
const char *const workers_in_group[] = {"1", "2", "3"};
const char *const every_trapper[] = {"1", "2", "3", "job", "daemon"};

// Writes the command's scripts into dir.
void write_group_command(const std::string &dir)
{
    copy_fixture("trapper.sh", dir + "/trapper");
    copy_fixture("group_command.sh", dir + "/command");
}

// Checks that the processes stand where the test means them to: the
// workers in the process group given, the job in another group of the same
// session, the daemon in another session.
void expect_groups_as_planned(const std::string &dir, pid_t group)
{
    const auto pid_of = [&dir](const std::string &name) {
        return std::atoi(read_file(dir + "/pid." + name).value_or("0").c_str());
    };
    const pid_t session = stat_number(group, 3);
    for (const char *worker : workers_in_group)
        EXPECT_EQ(stat_number(pid_of(worker), 2), group) << "worker " << worker;
    const pid_t job = pid_of("job");
    EXPECT_NE(stat_number(job, 2), group) << "the job is in tovik's process group";
    EXPECT_NE(stat_number(job, 2), 0) << "the job has gone";
    EXPECT_EQ(stat_number(job, 3), session) << "the job left the session";
    EXPECT_NE(stat_number(pid_of("daemon"), 3), session) << "the daemon is in tovik's session";
    EXPECT_NE(stat_number(pid_of("daemon"), 3), 0) << "the daemon has gone";
}

// Nested: below another tovik of the same group, which passes the signal on
// for both. NestedBelowIgnoring: below one that ignores it (its caller did)
// and passes nothing on, and that ends when its command has. WitnessKilled:
// leading a group of its own, after its witness was killed by hand (tovik
// starts a new one). WitnessSignalled: likewise, after its witness alone
// was sent SIGTERM by hand; the signal then goes to tovik alone, which
// must not take the witness's copy for a sending to the group.
enum class Start {
    GroupOfItsOwn,
    CallersGroup,
    Nested,
    NestedBelowIgnoring,
    WitnessKilled,
    WitnessSignalled
};

// The witness of tovik (a child named sigwitness), 0 when there is none.
pid_t witness_of(pid_t tool)
{
    for (const pid_t child : processes_with("sigwitness")) {
        if (stat_number(child, 1) == tool &&
            read_file("/proc/" + std::to_string(child) + "/comm") == "sigwitness\n")
            return child;
    }
    return 0;
}

bool has_ended(pid_t process)
{
    const char state = state_of(process);
    return state == '?' || state == 'Z' || state == 'X';
}

// Whether process has SIGTERM pending (bit 15 of ShdPnd, sent to it as a
// whole); false once it has gone.
bool term_pending(pid_t process)
{
    const std::string status = proc_file(process, "status").value_or("");
    return ((status_mask(status, "ShdPnd") >> (SIGTERM - 1)) & 1U) != 0;
}

// Kills tovik's witness, or sends it SIGTERM alone, as a user who takes it
// for a stray process might, and waits until tovik has a new witness, or
// until the old one has dropped the signal (it was not sent to tovik), or
// until tovik has ended. Returns whether the witness was found.
bool meddle_with_witness(pid_t tool, Start start)
{
    const pid_t witness = witness_of(tool);
    if (witness == 0)
        return false;
    kill(witness, start == Start::WitnessKilled ? SIGKILL : SIGTERM);
    for (;;) {
        // One look per turn: a witness that ends between two looks would
        // pass for a new one.
        const pid_t now = start == Start::WitnessKilled ? witness_of(tool) : 0;
        const bool settled =
            start == Start::WitnessKilled ? now != 0 && now != witness : !term_pending(witness);
        if (settled || has_ended(tool))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Group {
    const char *name;
    Start start;
};

void PrintTo(const Group &c, std::ostream *out)
{
    *out << c.name;
}

class GroupSending : public testing::TestWithParam<Group> {};

// SIGTERM to the group, then SIGCONT, as a shell's kill %job sends them.
TEST_P(GroupSending, ReachesEveryProcessOnce)
{
    const Group &c = GetParam();
    const bool meddled = c.start == Start::WitnessKilled || c.start == Start::WitnessSignalled;
    if (meddled && wrapper_set())
        GTEST_SKIP() << "finds tovik's witness by the name it gives itself, which a checker "
                        "running tovik (valgrind) does not show";
    TempDir dir;
    const std::string duration = unique_duration(20 + static_cast<int>(c.start));
    write_group_command(dir.path);
    const std::string command = "sh command " + duration;
    // The nested tovik shares the outer one's group, as any command does.
    const std::string command_line =
        c.start == Start::Nested ? std::string(TOVIK_BINARY) + " '" + command + "'"
        : c.start == Start::NestedBelowIgnoring
            ? std::string("env --default-signal=TERM " TOVIK_BINARY " '") + command + "'"
            : command;
    const pid_t started =
        c.start == Start::CallersGroup
            ? start_tovik_in_callers_group(dir.path, command_line)
            : start_tovik(dir.path, command_line,
                          c.start == Start::NestedBelowIgnoring ? ignoring_term() : TovikOptions{});
    const bool ready = appears(dir.path + "/ready", started);
    const bool witness_found = ready && (!meddled || meddle_with_witness(started, c.start));
    if (ready) {
        expect_groups_as_planned(dir.path, started);
        if (c.start == Start::WitnessSignalled) {
            kill(started, SIGTERM);
        } else {
            kill(-started, SIGTERM);
            kill(-started, SIGCONT);
        }
    }
    const int status = wait_status(started);
    const std::string left = end_leftovers(duration);
    ASSERT_TRUE(ready) << "the command did not start: " << status_text(status);
    ASSERT_TRUE(witness_found) << "tovik had no witness";
    if (c.start == Start::CallersGroup)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
            << "the caller saw tovik end by " << status_text(status) << " (128 + signal)";
    else if (c.start == Start::NestedBelowIgnoring)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
    else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    EXPECT_EQ(left, "") << "left running";
    for (const char *name : every_trapper) {
        EXPECT_EQ(read_file(dir.path + "/runs." + std::string(name)), "ran\n")
            << name << ": the trap's runs";
        EXPECT_EQ(read_file(dir.path + "/cleanups." + std::string(name)), "done\n")
            << name << ": the finished cleanups";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tovik, GroupSending,
    testing::Values(Group{"LeadingItsOwnGroup", Start::GroupOfItsOwn},
                    Group{"InItsCallersGroup", Start::CallersGroup},
                    Group{"NestedInAnotherTovik", Start::Nested},
                    Group{"NestedBelowOneThatIgnoresIt", Start::NestedBelowIgnoring},
                    Group{"AfterItsWitnessWasKilled", Start::WitnessKilled},
                    Group{"ToTovikAloneAfterItsWitnessGotIt", Start::WitnessSignalled}),
    case_name<Group>);

// The processes below root, root first, as /proc shows them now.
std::vector<pid_t> tree_of(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") == std::string::npos)
            children[stat_number(std::stoi(pid), 1)].push_back(std::stoi(pid));
    }
    std::vector<pid_t> tree = {root};
    for (size_t at = 0; at < tree.size(); ++at) {
        const std::vector<pid_t> &below = children[tree[at]];
        tree.insert(tree.end(), below.begin(), below.end());
    }
    return tree;
}

// A service manager that stops a service signals each process of its
// control group in turn, tovik among them, and continues each. The signal
// has not gone to a process group: tovik learns that it has been sent to
// its own group too from its witness, which gets it here first, before
// tovik can look. Processes outside tovik's group (the job, the daemon) may
// then get the signal twice, from the manager and from tovik: their traps
// are not counted. What must hold: every process gets the signal, the
// workers in tovik's group finish their cleanups undisturbed, tovik ends by
// the signal, and nothing is left, stopped or not.
TEST(ServiceManager, SignallingEveryProcessInTurn)
{
    TempDir dir;
    const std::string duration = unique_duration(30);
    write_group_command(dir.path);
    const pid_t tool = start_tovik(dir.path, "sh command " + duration);
    const bool ready = appears(dir.path + "/ready", tool);
    size_t signalled = 0;
    if (ready) {
        expect_groups_as_planned(dir.path, tool);
        // Each process by a pidfd: an id that comes free meanwhile cannot
        // name another process.
        std::vector<int> pidfds;
        int witness = -1;
        for (pid_t pid : tree_of(tool)) {
            const pid_t parent = stat_number(pid, 1);
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0)
                continue;
            if (pid != tool && stat_number(pid, 1) != parent) {
                close(pidfd);
                continue;
            }
            const bool is_witness =
                parent == tool &&
                read_file("/proc/" + std::to_string(pid) + "/comm") == std::string("sigwitness\n");
            if (is_witness && witness < 0)
                witness = pidfd;
            else
                pidfds.push_back(pidfd);
        }
        if (witness >= 0)
            pidfds.insert(pidfds.begin(), witness);
        for (int pidfd : pidfds)
            signalled += syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0 ? 1U : 0U;
        for (int pidfd : pidfds)
            syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
        for (int pidfd : pidfds)
            close(pidfd);
    }
    const int status = wait_status(tool);
    const std::string left = end_leftovers(duration);
    ASSERT_TRUE(ready) << "the command did not start: " << status_text(status);
    // tovik, the interpreter, three workers and their sleeps, bash, and the
    // job and the daemon with their sleeps.
    EXPECT_GE(signalled, 13u) << "the tree was not read whole";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    EXPECT_EQ(left, "") << "left running";
    for (const char *name : every_trapper)
        EXPECT_NE(read_file(dir.path + "/runs." + std::string(name)).value_or(""), "")
            << name << " did not get the signal";
    for (const char *name : workers_in_group)
        EXPECT_EQ(read_file(dir.path + "/cleanups." + std::string(name)), "done\n")
            << "worker " << name << ": the finished cleanups";
}

// ---------------------------------------------------------------------------

// A process that tovik cannot signal (run as nobody, below it a setuid
// program that has made root its real user) cannot be made to end by tovik
// either: tovik passes over it and does not wait for it.
TEST(ProcessOfAnotherUser, IsNotWaitedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run tovik as nobody and install a setuid program";
    if (wrapper_set())
        GTEST_SKIP() << "runs tovik as nobody, whom a wrapper (its log) need not serve";
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "there is no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const auto as_nobody = [uid, gid] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(125);
    };
    // The setuid copy, in a directory that only root and nobody's group
    // can enter.
    TempDir install;
    const std::string program = install.path + "/setuid_sleeper";
    const std::optional<std::string> bytes = read_file(SETUID_SLEEPER);
    ASSERT_TRUE(bytes) << "cannot read " SETUID_SLEEPER;
    write_file(program, *bytes, 0700);
    ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    ASSERT_EQ(chown(install.path.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(install.path.c_str(), 0750), 0);
    // And a copy of tovik beside it: the build tree may lie in a directory
    // that nobody cannot enter (a clone in a fresh mktemp -d).
    const std::string tool = install.path + "/tovik";
    const std::optional<std::string> tool_bytes = read_file(TOVIK_BINARY);
    ASSERT_TRUE(tool_bytes) << "cannot read " TOVIK_BINARY;
    write_file(tool, *tool_bytes, 0755);
    const RunResult check = run_program({program, "--check"}, install.path, "", as_nobody);
    if (check.console_out != "0\n")
        GTEST_SKIP() << "the setuid copy does not run as root (a file system mounted nosuid?): "
                     << "exit status " << check.exit_status << ", " << check.console_out
                     << check.console_err;

    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string duration = unique_duration(40);
    const std::string command_line = "id -u > uid; " + program + " " + duration +
                                     " > sleeper & until [ -s sleeper ]; do sleep 0.01; done; "
                                     "kill -TERM $PPID; wait";
    RunResult run = run_program({tool, command_line}, dir.path, "", with_alarm(as_nobody));
    const std::string left = end_leftovers(duration);
    ASSERT_EQ(read_file(dir.path + "/uid"), std::to_string(uid) + "\n") << "tovik ran as root";
    ASSERT_EQ(read_file(dir.path + "/sleeper"), "0\n") << "the sleeper's real user is not root";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    EXPECT_NE(left, "") << "the sleeper did not outlive tovik";
}

// ---------------------------------------------------------------------------

// A job that ignores the signal when the round goes out is not waited for,
// even when it takes the signal back afterwards: here once a worker's trap
// has run, which it keeps running until the job has. The job then sleeps
// for far longer than the test.
TEST(JobTakingTheSignalBack, AfterTheRoundIsNotWaitedFor)
{
    TempDir dir;
    const std::string duration = unique_duration(60);
    const std::string command_line =
        "exec sh '" + fixture("job_taking_the_signal_back.sh") + "' " + duration;
    RunResult run = run_tovik(dir.path, command_line);
    const pid_t job = std::atoi(read_file(dir.path + "/job").value_or("0").c_str());
    const std::string status = read_file("/proc/" + std::to_string(job) + "/status").value_or("");
    const std::string left = end_leftovers(duration);
    ASSERT_TRUE(read_file(dir.path + "/back")) << "the job did not take the signal back";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    // SIGTERM is bit 15 of the mask: 0x4000, in the 13th of 16 hex digits.
    const size_t ignored = status.find("\nSigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << "the job did not outlive tovik";
    EXPECT_EQ(std::string("4567cdef").find(status[ignored + 9 + 12]), std::string::npos)
        << "the job still ignores SIGTERM: " << status.substr(ignored + 1, 25);
    EXPECT_EQ(left.find("stopped"), std::string::npos) << left;
}

// ---------------------------------------------------------------------------

// A process that has SIGTERM blocked when the round reaches it (dash blocks
// every signal around its vfork, bash blocks SIGTERM around each fork)
// starts a worker once the signal is pending, then unblocks it and dies of
// it. A signal to the process group would not have reached that worker, and
// the parent ran no handler that could have started it as a cleanup: tovik
// ends by the signal, and neither signals the worker nor waits for it.
TEST(WorkerStartedAfterTheSignal, IsNeitherSignalledNorWaitedFor)
{
    TempDir dir;
    const std::string duration = unique_duration(90);
    const std::string command_line =
        std::string(ROUND_HELPER) + " fork-when-pending ready " + duration;
    const pid_t tool = start_tovik(dir.path, command_line);
    const bool ready = appears(dir.path + "/ready", tool);
    if (ready)
        kill(tool, SIGTERM);
    const int status = wait_status(tool);
    std::vector<pid_t> workers = processes_with(duration);
    const char worker_state = workers.size() == 1 ? state_of(workers[0]) : '?';
    end_leftovers(duration);
    ASSERT_TRUE(ready) << "the command did not start: " << status_text(status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    ASSERT_EQ(workers.size(), 1U) << "the worker did not outlive tovik";
    EXPECT_TRUE(worker_state == 'S' || worker_state == 'R') << "the worker shows " << worker_state;
}

// ---------------------------------------------------------------------------

// Waits until process has ended (or gone to a parent outside the test), or
// until a minute has passed. Returns whether it has.
bool ends(pid_t process)
{
    for (int look = 0; look < 6000; ++look) {
        const char state = state_of(process);
        if (state == '?' || state == 'Z' || state == 'X')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// SIGKILL to tovik in the middle of a round: tovik's witness continues what
// the round had stopped. The freeze is held open by a parent that waits in
// vfork for a child that neither execs nor exits: it never shows stopped,
// and the freeze waits for it until its settle limit, seconds later. The
// interpreter, stopped first, shows stopped meanwhile: then the SIGKILL
// goes. No signal has gone out yet, so the vfork parent lives on; once its
// child is killed it returns from vfork and exits, and the interpreter,
// whose wait that ends, exits too, unless a stop was left to either.
// tovik runs in the test's process group, beside its parent: the death of
// a tovik that led a group of its own, or of its last member with a parent
// outside it, would orphan the group, and the kernel would send each
// process in it SIGHUP and SIGCONT itself.
// Ends what a test left running when it returns, also by a failed ASSERT.
struct LeftoversEnded {
    std::string text;
    ~LeftoversEnded()
    {
        end_leftovers(text);
    }
};

TEST(KillDuringTheFreeze, LeavesNothingStopped)
{
    TempDir dir;
    const std::string duration = unique_duration(80);
    const LeftoversEnded cleanup{duration};
    const std::string command_line = "echo $$ > shell; " ROUND_HELPER " vfork-hold ready " +
                                     duration +
                                     " & until [ -e ready ]; do sleep 0.01; done; "
                                     "kill -TERM $PPID; wait";
    const pid_t tool = fork();
    if (tool == 0)
        exec_tovik(dir.path, command_line);
    ASSERT_TRUE(appears(dir.path + "/ready", tool)) << "the vfork child did not start";
    const pid_t shell = std::atoi(read_file(dir.path + "/shell").value_or("0").c_str());
    ASSERT_GT(shell, 0);
    int status = 0;
    pid_t ended = 0;
    while (state_of(shell) != 'T' && (ended = waitpid(tool, &status, WNOHANG)) == 0)
        std::this_thread::yield();
    if (ended != tool) {
        kill(tool, SIGKILL);
        status = wait_status(tool);
    }
    ASSERT_EQ(status_text(status), "signal " + std::to_string(SIGKILL))
        << "tovik ended before the kill";
    // Under a wrapper, the witness too may show the duration for a moment.
    const std::vector<pid_t> found = processes_with(duration);
    std::vector<pid_t> vfork_parents;
    std::copy_if(found.begin(), found.end(), std::back_inserter(vfork_parents),
                 [shell](pid_t pid) { return stat_number(pid, 1) == shell; });
    ASSERT_EQ(vfork_parents.size(), 1u) << "the vfork parent has gone: the round had signalled it";
    const pid_t vfork_parent = vfork_parents.front();
    const auto vfork_child = std::find_if(found.begin(), found.end(), [vfork_parent](pid_t pid) {
        return stat_number(pid, 1) == vfork_parent;
    });
    ASSERT_NE(vfork_child, found.end()) << "the vfork child has gone";
    kill(*vfork_child, SIGKILL);
    const bool parent_ended = ends(vfork_parent);
    const bool shell_ended = ends(shell);
    const char shell_state = state_of(shell);
    const std::string left = end_leftovers(duration);
    kill(shell, SIGKILL);
    EXPECT_TRUE(parent_ended) << "the vfork parent: " << left;
    EXPECT_TRUE(shell_ended) << "the interpreter's state: " << shell_state;
}

// The ids of the children of this process, zombies too.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::istringstream list(read_file(task.path().string() + "/children").value_or(""));
        for (pid_t pid = 0; list >> pid;)
            children.push_back(pid);
    }
    return children;
}

// tovik reaps its witness before it ends: a caller that is a subreaper (a
// service manager, a container's init) takes in what tovik leaves behind,
// and would find the witness among its children, a zombie that it never
// started. Whatever tovik leaves comes to the test here the moment tovik
// ends, before run_tovik has reaped tovik.
TEST(Witness, IsReapedBeforeTovikEnds)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    TempDir dir;
    std::vector<pid_t> left;
    for (int run = 0; run < 20 && left.empty(); ++run) {
        RunResult result = run_tovik(dir.path, "true");
        EXPECT_EQ(result.exit_status, 0);
        left = own_children();
    }
    std::string names;
    for (pid_t pid : left) {
        names += read_file("/proc/" + std::to_string(pid) + "/comm").value_or("?\n");
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    EXPECT_TRUE(left.empty()) << "left to the caller: " << names;
}

// ---------------------------------------------------------------------------

// The cost of a round and of the wait after it, counted in the files of
// /proc that tovik opens (open or openat: musl opens with open), as strace
// sees them. Between two of tovik's waits for a signal (rt_sigtimedwait,
// which sigwaitinfo is too) lies either a round or one look at what tovik
// waits for.
struct Stretch {
    bool after_signal;  // begun by the SIGTERM's arrival: the round
    long opens;
};

std::vector<Stretch> stretches_of(const std::string &trace)
{
    std::vector<Stretch> stretches = {{false, 0}};
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("rt_sigtimedwait(", 0) == 0)
            stretches.push_back({line.find("(SIGTERM)") != std::string::npos, 0});
        else if ((line.rfind("openat(", 0) == 0 || line.rfind("open(", 0) == 0) &&
                 line.find("\"/proc/") != std::string::npos)
            ++stretches.back().opens;
    }
    return stretches;
}

bool strace_works()
{
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

// Runs tovik under strace, which writes trace. strace ends by the signal
// that ended tovik. The alarm must cover the command's start too: on the
// virtual machines here each fork in a chain costs time in proportion to
// its depth, and a chain of 1000 takes some 40 s to build alone, minutes
// with other tests beside it.
RunResult run_traced_tovik(const std::string &dir, const std::string &command_line,
                           const std::string &trace)
{
    return run_program({"strace", "-o", trace, "-e", "trace=open,openat,rt_sigtimedwait",
                        ROUND_HELPER, "with-alarm", "400", TOVIK_BINARY, command_line},
                       dir);
}

// A chain of processes that ignore the signal, with one at its end that it
// reaches, must be stopped link by link (the signal reaches below each), but
// reading what lies below each link must not walk the rest of the chain
// again: a chain costs about as much as a flat tree of as many processes.
TEST(RoundCost, ChainCostsAboutAsMuchAsAFlatTree)
{
    if (wrapper_set())
        GTEST_SKIP() << "counts tovik's own opens, not a wrapper's";
    if (!strace_works())
        GTEST_SKIP() << "strace is not installed, or cannot trace here";
    std::map<std::string, long> opens;
    int number = 0;
    for (const char *shape : {"chain", "flat"}) {
        SCOPED_TRACE(shape);
        TempDir dir;
        const std::string duration = unique_duration(50 + number++);
        const std::string command_line = std::string(ROUND_HELPER " ") + shape + " 1000 ready " +
                                         duration +
                                         " & until [ -e ready ]; do sleep 0.01; done; "
                                         "kill -TERM $PPID; wait";
        RunResult run = run_traced_tovik(dir.path, command_line, dir.path + "/trace");
        const std::string leaf = end_leftovers("sleep " + duration);
        const std::string rest = end_leftovers(duration);
        ASSERT_EQ(read_file(dir.path + "/ready"), "1000\n") << "the tree was not started";
        EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
        EXPECT_EQ(leaf, "") << "left running";
        EXPECT_EQ(rest.find("stopped"), std::string::npos) << rest;
        const std::vector<Stretch> stretches = stretches_of(dir.path + "/trace");
        opens[shape] = 0;
        for (const Stretch &stretch : stretches)
            opens[shape] += stretch.opens;
    }
    // Each process is read at least once.
    EXPECT_GE(opens["flat"], 1000) << "the trace does not show the round";
    EXPECT_LE(opens["chain"], 3 * opens["flat"])
        << "a chain of 1000 cost " << opens["chain"] << " opens, a flat tree " << opens["flat"];
}

// What tovik waits for after a round is what the round signalled: a look at
// it costs a few opens, however many processes ignore the signal and live
// on (here 2000, while a cleanup lasts a second).
TEST(RoundCost, LooksDuringTheWaitDoNotReadWhatIgnoresTheSignal)
{
    if (wrapper_set())
        GTEST_SKIP() << "counts tovik's own opens, not a wrapper's";
    if (!strace_works())
        GTEST_SKIP() << "strace is not installed, or cannot trace here";
    TempDir dir;
    const std::string duration = unique_duration(70);
    const std::string command_line =
        ROUND_HELPER " flat 2001 ready " + duration +
        " & sh -c 'sleep $0 & trap \"sleep 1; exit 0\" TERM; touch ready.worker; wait; wait' " +
        duration +
        " & until [ -e ready ] && [ -e ready.worker ]; do sleep 0.01; done; "
        "kill -TERM $PPID; wait";
    RunResult run = run_traced_tovik(dir.path, command_line, dir.path + "/trace");
    const size_t ignoring = processes_with(duration).size();
    const std::string left = end_leftovers(duration);
    ASSERT_EQ(read_file(dir.path + "/ready"), "2001\n") << "the tree was not started";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    EXPECT_EQ(ignoring, 2000u) << "the processes that ignore the signal did not live on: " << left;
    EXPECT_EQ(left.find("stopped"), std::string::npos) << left;
    const std::vector<Stretch> stretches = stretches_of(dir.path + "/trace");
    const auto round = std::find_if(stretches.begin(), stretches.end(),
                                    [](const Stretch &stretch) { return stretch.after_signal; });
    ASSERT_NE(round, stretches.end()) << "the trace does not show the SIGTERM";
    ASSERT_NE(round + 1, stretches.end()) << "the trace shows no wait after the round";
    long most = 0;
    for (auto look = round + 1; look != stretches.end(); ++look)
        most = std::max(most, look->opens);
    EXPECT_LE(most, 100) << "the costliest look of " << stretches.end() - round - 1
                         << " read that many files";
}

// ---------------------------------------------------------------------------

// A signal to tovik's process group at the earliest moment of a run: the
// interpreter sends it first thing. The witness, started before the
// interpreter, holds it already, and the shell's trap runs once, not a
// second time for a copy from tovik. The shell ends only once the round has
// continued it (its CONT trap), so that a second copy, were there one,
// would have reached it.
TEST(EarliestGroupSending, FromTheInterpreterIsNotDoubled)
{
    TempDir dir;
    const std::string mark = "mark-" + unique_duration(96);
    const LeftoversEnded cleanup{mark};
    const std::string command_line = "trap 'echo ran >> runs' TERM; trap 'touch continued' CONT; "
                                     "kill -TERM 0; while [ ! -e continued ]; do :; done; "
                                     "echo after; : " +
                                     mark;
    const int status = wait_status(start_tovik(dir.path, command_line));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    EXPECT_EQ(read_file(dir.path + "/runs"), "ran\n") << "the trap's runs";
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\nafter\n");
}

// A signal to tovik's process group that ends the interpreter before tovik
// takes its copy: tovik is held stopped meanwhile. Its witness holds the
// copy too, so tovik passes it on to what left the group (a daemon of a
// session of its own), once, though the interpreter has ended.
TEST(EarliestGroupSending, EndingTheInterpreterBeforeTovikTakesItsCopy)
{
    TempDir dir;
    const std::string duration = unique_duration(97);
    const LeftoversEnded cleanup{duration};
    const std::string command_line =
        "setsid sh -c 'trap \"echo ran >> runs.daemon; exit 0\" TERM; touch ready; "
        "while :; do sleep $0; done' " +
        duration + " & echo $$ > shell; wait";
    const pid_t tool = start_tovik(dir.path, command_line);
    const bool ready = appears(dir.path + "/ready", tool) && appears(dir.path + "/shell", tool);
    const pid_t shell = std::atoi(read_file(dir.path + "/shell").value_or("0").c_str());
    bool held = false;
    if (ready && shell > 0) {
        kill(tool, SIGSTOP);
        while (state_of(tool) != 'T' && !has_ended(tool))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(-tool, SIGTERM);
        while (state_of(shell) != 'Z' && !has_ended(tool))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held = state_of(tool) == 'T';
        kill(tool, SIGCONT);
    }
    const int status = wait_status(tool);
    ASSERT_TRUE(ready) << "the command did not start: " << status_text(status);
    ASSERT_TRUE(held) << "tovik was not held stopped until the interpreter had ended";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    EXPECT_EQ(read_file(dir.path + "/runs.daemon"), "ran\n") << "the daemon's trap's runs";
    EXPECT_EQ(end_leftovers(duration), "") << "left running";
}

}  // namespace
