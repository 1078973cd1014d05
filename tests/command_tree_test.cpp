// SIGTERM and SIGHUP sent to tovik alone, passed on to the command's
// processes as a signal to a process group would reach them: every process
// that exists at that moment and that the signal reaches, none outside, none
// left stopped, no zombie kept; and tovik ends by the signal once what it
// reached has ended.
//
// Where a fault shows as a hang, the command's sleeps last far longer than
// any test: tovik then dies of the alarm that run_tovik sets, and the test
// fails on the signal, naming it.

#include "harness.h"
#include "process_probe.h"
#include "tovik_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string signal_name(int signal)
{
    return signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

std::string case_of_signal(const testing::TestParamInfo<int> &case_info)
{
    return signal_name(case_info.param);
}

class TerminationOfTheCommandTree : public testing::TestWithParam<int> {};

// dash runs even a lone command as a child of its own, and a command starts
// processes of its own. The signal reaches all of them, and tovik ends by it
// only after the last has ended, so that one cleaning up finishes writing
// first. Here the interpreter sends the signal to tovik (its parent) once the
// inner shell has started its sleep and set its trap, in that order: a sleep
// forked after the trap would, until its exec, still run the shell's handler
// and drop the signal, and tovik would rightly wait for it.
TEST_P(TerminationOfTheCommandTree, ReachesEveryProcessAndTovikEndsLast)
{
    const int signal = GetParam();
    TempDir dir;
    const std::string sleep = "sleep " + unique_duration(signal);
    const std::string number = std::to_string(signal);
    const std::string command_line =
        "sh -c '" + sleep + " & trap \"sleep 0.3; echo child cleaned up >&2; exit 0\" " + number +
        "; touch started; wait' & n=0; while [ ! -e started ] && [ $n -lt 1000 ]; do sleep 0.01; "
        "n=$((n+1)); done; kill -" +
        number + " $PPID; wait; echo not reached";
    RunResult run = run_tovik(dir.path, command_line);
    const std::optional<std::string> err = read_file(dir.path + "/stderr.err");
    ASSERT_TRUE(read_file(dir.path + "/started")) << "the inner shell did not start";
    EXPECT_EQ(run.signal, signal) << "exit status " << run.exit_status;
    EXPECT_EQ(end_leftovers(sleep), "") << "left running";
    // The inner shell may say that its sleep died of the signal.
    const std::string notice = signal == SIGTERM ? "Terminated\n" : "Hangup\n";
    EXPECT_TRUE(err == command_line + "\nchild cleaned up\n" ||
                err == command_line + "\n" + notice + "child cleaned up\n")
        << err.value_or("(none)");
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), err) << "written after tovik ended";
}

// What the command starts while it cleans up (here a job that the
// interpreter's trap starts, still running when the interpreter exits) is
// waited for and not signalled: its last words land before tovik ends. An
// orphan that ignores the signal ends in the middle of the cleanup, and
// reaping it must not send the signal round again.
TEST_P(TerminationOfTheCommandTree, WaitsForWhatTheCleanupStarts)
{
    const int signal = GetParam();
    TempDir dir;
    const std::string number = std::to_string(signal);
    const std::string command_line =
        "( (trap '' " + number +
        "; exec sleep 0.4) & ); trap 'sleep 0.3; (sleep 0.5; echo late >&2) " + "& exit 0' " +
        number + "; kill -" + number + " $PPID; while :; do :; done";
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(run.signal, signal) << "exit status " << run.exit_status;
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), command_line + "\nlate\n");
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
}

// An interpreter that traps the signal while its child runs: the child gets
// the signal from tovik, not from the interpreter, and the interpreter's
// second wait ends only if it did.
TEST_P(TerminationOfTheCommandTree, ReachesTheChildOfAnInterpreterThatTrapsIt)
{
    const int signal = GetParam();
    TempDir dir;
    const std::string sleep = "sleep " + unique_duration(signal);
    const std::string number = std::to_string(signal);
    // The child is a new shell that execs the sleep: a shell in the instant
    // after its fork still has its parent's trap, and loses the signal.
    const std::string command_line = "trap 'echo trapped' " + number +
                                     "; sh -c 'touch ready; exec " + sleep +
                                     "' & until [ -e ready ]; do sleep 0.01; done; kill -" +
                                     number + " $PPID; wait; wait; echo waited";
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(end_leftovers(sleep), "") << "left running";
    EXPECT_EQ(run.signal, signal) << "exit status " << run.exit_status;
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\ntrapped\nwaited\n");
}

// The start of three workers that run tests/fork_loop.cpp, each with "env"
// and "before" and "after" around it, and a wait until each has started its
// first jobs: "$D" in the command line that follows is their sleep's
// duration.
std::string three_workers(const std::string &env, const std::string &before = "",
                          const std::string &after = "")
{
    return "for w in 1 2 3; do " + before + env + FORK_LOOP + " --ready ready.$w sleep $D" + after +
           " & done; until [ -e ready.1 ] && [ -e ready.2 ] && [ -e ready.3 ]; do sleep 0.01; "
           "done; ";
}

std::string with_duration(std::string command_line, const std::string &duration)
{
    command_line.replace(command_line.find("$D"), 2, duration);
    return command_line;
}

// Workers that start jobs in a tight loop: a job started between the tool's
// reading of the tree and its signalling would miss the signal and keep
// tovik waiting. The workers (tests/fork_loop.cpp) end by the signal itself
// and block no signal around their forks, so none of their jobs is started
// after it.
TEST_P(TerminationOfTheCommandTree, ReachesWorkersForkingInATightLoop)
{
    const int signal = GetParam();
    TempDir dir;
    const std::string duration = unique_duration(signal);
    const std::string number = std::to_string(signal);
    const std::string command_line =
        with_duration(three_workers("") + "kill -" + number + " $PPID; wait", duration);
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(run.signal, signal) << "exit status " << run.exit_status;
    EXPECT_EQ(end_leftovers(duration), "") << "left running";
}

// The same below an interpreter that ignores the signal and goes on (it says
// so afterwards): the workers, which take the signal back to its default,
// must not fork unseen while the tree is read, though their parent is not
// one that the signal reaches: right below the interpreter, and below a
// subshell of it that ignores the signal too.
TEST_P(TerminationOfTheCommandTree, ReachesWorkersForkingBelowAParentThatIgnoresIt)
{
    const int signal = GetParam();
    const std::string number = std::to_string(signal);
    const struct {
        const char *name;
        const char *before;  // around a worker
        const char *after;
    } shapes[] = {{"below the interpreter", "", ""}, {"below a subshell", "(", "; :)"}};
    int run_number = 0;
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const std::string duration = unique_duration(signal * 10 + run_number++);
        // Until a worker has exec'd env, it ignores the signal as its
        // parent does: the signal goes out only once all three run the loop.
        const std::string command_line = with_duration(
            "trap '' " + number + "; " +
                three_workers("env --default-signal=" + number + " ", shape.before, shape.after) +
                "kill -" + number + " $PPID; wait; echo went on",
            duration);
        RunResult run = run_tovik(dir.path, command_line);
        EXPECT_EQ(run.signal, signal) << "exit status " << run.exit_status;
        EXPECT_EQ(end_leftovers(duration), "") << "left running";
        EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\nwent on\n");
    }
}

// A process that catches the signal and goes on keeps tovik waiting, as it
// would keep a shell waiting; a further signal is a new round, and tovik
// still ends by the first.
struct Further {
    const char *name;
    const char *command_line;  // sends tovik SIGTERM, then SIGHUP once TERM went round
};

void PrintTo(const Further &c, std::ostream *out)
{
    *out << c.name;
}

class FurtherSignalRound : public testing::TestWithParam<Further> {};

TEST_P(FurtherSignalRound, IsANewRoundAndTovikEndsByTheFirst)
{
    TempDir dir;
    const std::string command_line = GetParam().command_line;
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    const std::string err = read_file(dir.path + "/stderr.err").value_or("");
    EXPECT_EQ(err.rfind(command_line + "\n", 0), 0u) << err;
    EXPECT_NE(err.find("term\n"), std::string::npos) << err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Interpreter, FurtherSignalRound,
    testing::Values(
        Further{"CatchesTerm",
                "trap 'echo term >&2; kill -HUP $PPID' TERM; kill -TERM $PPID; "
                "while :; do sleep 0.05; done"},
        // The child that says "term" shows that the round took place.
        Further{"IgnoresTerm",
                "trap '' TERM; env --default-signal=TERM sh -c 'trap \"echo term >&2; exit\" TERM; "
                "touch ready; while :; do sleep 0.05; done' & until [ -e ready ]; do sleep 0.01; "
                "done; kill -TERM $PPID; wait; kill -HUP $PPID; while :; do sleep 0.05; done"},
        // A job that ignores TERM cleans up on HUP: tovik waits for that
        // cleanup. The child that ends on TERM shows that the round took place.
        Further{"JobIgnoresTermCleansUpOnHangup",
                "trap '' TERM; sh -c 'trap \"sleep 0.3; echo term >&2; exit\" HUP; touch ready; "
                "while :; do sleep 0.05; done' & env --default-signal=TERM sh -c 'trap exit TERM; "
                "touch witness; while :; do sleep 0.05; done' & until [ -e ready ] && "
                "[ -e witness ]; do sleep 0.01; done; kill -TERM $PPID; wait $!; kill -HUP $PPID; "
                "wait"}),
    case_name<Further>);
// clang-format on

// A SIGHUP after a SIGTERM does not end the wait for what the SIGTERM
// reached: here a daemon of a session of its own, which SIGHUP would not
// reach, still cleaning up after the SIGTERM.
TEST(FurtherSignal, LeavesWaitingForWhatTheFirstReached)
{
    TempDir dir;
    const std::string duration = unique_duration(4);
    // The daemon starts its sleep before it sets its trap (a sleep forked
    // after it would drop the signal until its exec).
    const std::string command_line =
        "setsid sh -c 'sleep " + duration +
        " & trap \"sleep 0.5; echo cleaned >&2; exit 0\" TERM; touch ready; wait' & "
        "until [ -e ready ]; do sleep 0.01; done; trap 'kill -HUP $PPID' TERM; kill -TERM $PPID; "
        "wait";
    RunResult run = run_tovik(dir.path, command_line);
    const std::string err = read_file(dir.path + "/stderr.err").value_or("");
    EXPECT_EQ(end_leftovers(duration), "") << "left running";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    EXPECT_NE(err.find("cleaned\n"), std::string::npos)
        << "tovik ended before the cleanup: " << err;
}

// A first signal that arrives once the interpreter has ended, even before
// tovik has reaped it, is not passed on to what the interpreter left behind:
// tovik just ends by it. Here the job left behind stops tovik, lets the
// interpreter end, and only then sends the signals and continues tovik. Of
// two that arrive together, the kernel hands tovik the lower number first,
// and tovik ends by that one. The job catches SIGTERM and would die of
// SIGHUP: either passed on keeps it from ending as planned.
struct Late {
    const char *name;
    const char *send;  // the signals for tovik, in the order sent
    int ends_by;
};

void PrintTo(const Late &c, std::ostream *out)
{
    *out << c.name;
}

class LateSignal : public testing::TestWithParam<Late> {};

TEST_P(LateSignal, AfterTheInterpreterIsNotPassedOn)
{
    const Late &c = GetParam();
    TempDir dir;
    // The job left behind (tests/fixtures/late_signal.sh) sends the signals
    // only once tovik shows stopped and the interpreter ended: a signal that
    // tovik passed on would reach the job before tovik has ended.
    const std::string command_line =
        "exec sh '" + fixture("late_signal.sh") + "' " + std::string(c.send);
    RunResult run = run_tovik(dir.path, command_line);
    // The job wrote "job" before it let tovik go on; it ends on its own once
    // tovik has gone, however long a loaded machine takes.
    const pid_t job =
        static_cast<pid_t>(std::atoi(read_file(dir.path + "/job").value_or("0").c_str()));
    ASSERT_GT(job, 0) << "the job did not name itself";
    while (!read_file(dir.path + "/end") && !read_file(dir.path + "/got") && kill(job, 0) == 0 &&
           state_of(job) != 'Z')
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(read_file(dir.path + "/tool").value_or("").find("State:\tT"), 0u)
        << "tovik was not stopped when the signal came: "
        << read_file(dir.path + "/tool").value_or("");
    ASSERT_EQ(read_file(dir.path + "/shell").value_or("").find("State:\tZ"), 0u)
        << "the interpreter had not ended, or had been reaped, when the signal came";
    EXPECT_EQ(run.signal, c.ends_by) << "exit status " << run.exit_status;
    EXPECT_FALSE(read_file(dir.path + "/got")) << "the job left behind got the signal";
    EXPECT_TRUE(read_file(dir.path + "/end")) << "the job left behind did not end";
}

INSTANTIATE_TEST_SUITE_P(Tovik, LateSignal,
                         testing::Values(Late{"Term", "TERM", SIGTERM},
                                         Late{"TermAndHangupTogether", "TERM HUP", SIGHUP}),
                         case_name<Late>);

// A SIGTERM that tovik's caller blocked stays blocked, in tovik and in the
// command: it is not passed on, and tovik does not end by it.
TEST(CallersMask, BlockedSignalIsNotPassedOn)
{
    TempDir dir;
    // SIGTERM is bit 15 of the mask: 0x4000, in the 13th of 16 hex digits.
    const std::string command_line = "awk '/^SigBlk/ { exit substr($2, 13, 1) !~ /[4-7c-f]/ }' "
                                     "/proc/$PPID/status && echo blocked; kill -TERM $PPID; "
                                     "echo done";
    RunResult run = run_tovik(dir.path, command_line, [] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
    });
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\nblocked\ndone\n");
}

// A process stopped when the signal comes (here by the command itself) is
// continued after it, and so can act on it: one that the round stopped as
// well, one below a parent that ignores the signal, and one below a paused
// parent that ignores it, which the round neither stops nor continues: there
// the child is signalled without being stopped, and continued all the same.
struct Stopped {
    const char *name;
    const char *command_line;  // stops the inner job "$M", then signals tovik
    const char *out;           // stdout.err behind the header
};

void PrintTo(const Stopped &c, std::ostream *out)
{
    *out << c.name;
}

class StoppedProcess : public testing::TestWithParam<Stopped> {};

TEST_P(StoppedProcess, IsContinuedAfterTheSignal)
{
    const Stopped &c = GetParam();
    TempDir dir;
    const std::string inner = "inner-" + unique_duration(0);
    std::string command_line = c.command_line;
    command_line.replace(command_line.find("$M"), 2, inner);
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(end_leftovers(inner), "") << "left running";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n" + c.out);
    const std::string err = read_file(dir.path + "/stderr.err").value_or("");
    EXPECT_NE(err.find("caught\n"), std::string::npos) << err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Jobs, StoppedProcess,
    testing::Values(
        Stopped{"StoppedByTheRoundToo",
                "sh -c 'trap \"echo caught >&2; exit 0\" TERM; touch inner; "
                "while :; do sleep 0.05; done' $M & until [ -e inner ]; do sleep 0.01; done; "
                "kill -STOP $!; until grep -q '^State:.*T' /proc/$!/status; do sleep 0.01; done; "
                "kill -TERM $PPID; wait; echo went on", ""},
        // The interpreter goes on after the signal and says so, which shows
        // that it ignored it.
        Stopped{"BelowAParentThatIgnoresTheSignal",
                "trap '' TERM; (trap 'echo caught >&2; exit 0' TERM; touch inner; "
                "while :; do sleep 0.05; done) & until [ -e inner ]; do sleep 0.01; done; "
                "kill -STOP $!; until grep -q '^State:.*T' /proc/$!/status; do sleep 0.01; done; "
                "kill -TERM $PPID; wait; echo went on; : $M", "went on\n"},
        // The parent stops its child, then itself; the child, once it has
        // caught the signal, continues its parent, which then ends too.
        Stopped{"BelowAPausedParentThatIgnoresTheSignal",
                "sh -c 'trap \"\" TERM; (trap \"echo caught >&2; kill -CONT $$; exit 0\" TERM; "
                "touch inner; while :; do sleep 0.05; done) & c=$!; "
                "until [ -e inner ]; do sleep 0.01; done; kill -STOP $c; "
                "until grep -q \"^State:.*T\" /proc/$c/status; do sleep 0.01; done; "
                "kill -STOP $$; wait' $M & "
                "until grep -q '^State:.*T' /proc/$!/status; do sleep 0.01; done; "
                "kill -TERM $PPID; wait; echo went on", ""}),
    case_name<Stopped>);
// clang-format on

// Orphans that the command leaves behind become tovik's children: it reaps
// them as they end, so that a long run does not fill the process table.
TEST(Orphans, AreReapedWhileTheCommandRuns)
{
    TempDir dir;
    // One orphan more (a sleep) keeps running, to show that the orphans come
    // to tovik.
    const std::string command_line = "echo $PPID > tool; for i in $(seq 300); do (true &); done; "
                                     "(sleep 60 & echo $! > witness); "
                                     "touch spawned; n=0; while [ ! -e go ] && [ $n -lt 1500 ]; "
                                     "do sleep 0.02; n=$((n+1)); done";
    RunResult run;
    std::thread tool([&] { run = run_tovik(dir.path, command_line); });
    size_t zombies = 0;
    for (int i = 0; i < 6000 && !read_file(dir.path + "/spawned"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string tool_pid = read_file(dir.path + "/tool").value_or("0\n");
    // Every orphan has ended by now; a zombie is one that tovik has not
    // reaped. Reaping takes tovik a moment, hence the repeated looks.
    for (int i = 0; i < 200; ++i) {
        const std::string children =
            read_file("/proc/" + tool_pid.substr(0, tool_pid.size() - 1) + "/task/" +
                      tool_pid.substr(0, tool_pid.size() - 1) + "/children")
                .value_or("");
        zombies = 0;
        size_t at = 0;
        while (at < children.size()) {
            const size_t end = children.find(' ', at);
            if (state_of(std::stoi(children.substr(at, end - at))) == 'Z')
                ++zombies;
            at = end == std::string::npos ? children.size() : end + 1;
        }
        if (zombies == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string witness_pid = read_file(dir.path + "/witness").value_or("0\n");
    const std::string witness_stat =
        read_file("/proc/" + witness_pid.substr(0, witness_pid.size() - 1) + "/stat").value_or("");
    const size_t name_end = witness_stat.rfind(')');
    const std::string witness_parent =
        name_end == std::string::npos ? "" : witness_stat.substr(name_end + 4);
    if (!witness_stat.empty())
        kill(std::stoi(witness_pid), SIGKILL);
    write_file(dir.path + "/go", "");
    tool.join();
    ASSERT_TRUE(read_file(dir.path + "/spawned")) << "the command did not start its orphans";
    EXPECT_NE(tool_pid, "0\n");
    ASSERT_EQ(witness_parent.substr(0, witness_parent.find(' ')) + "\n", tool_pid)
        << "the orphans did not come to tovik: " << witness_stat;
    EXPECT_EQ(zombies, 0u);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
}

// A daemon that left the session (setsid) is stopped by SIGTERM, a job's
// stop, but a terminal's SIGHUP would not reach it: tovik neither signals it
// nor waits for it. A job that ignores the signal (a nohup'd one on SIGHUP, a
// trap '' on SIGTERM) is not waited for, nor stopped or continued: one that
// its user paused stays paused.
struct Detached {
    const char *name;
    int signal;
    const char *start;  // starts the job; "$D" is its sleep's duration
    char left;          // the job after tovik has ended: S running, T stopped, 0 ended
};

void PrintTo(const Detached &c, std::ostream *out)
{
    *out << c.name;
}

class DetachedJob : public testing::TestWithParam<Detached> {};

TEST_P(DetachedJob, IsSignalledAndWaitedForAsAProcessGroupWouldBe)
{
    const Detached &c = GetParam();
    TempDir dir;
    std::string start = c.start;
    const std::string duration = unique_duration(c.signal);
    start.replace(start.find("$D"), 2, duration);
    const std::string command_line = start + " & until [ -e ready ]; do sleep 0.01; done; kill -" +
                                     std::to_string(c.signal) + " $PPID; wait";
    RunResult run = run_tovik(dir.path, command_line);
    const std::vector<pid_t> job = processes_with("sleep " + duration);
    // A job that runs on may be anywhere between its exec and its sleep.
    const char state = job.empty() ? 0 : state_of(job.front());
    const char left = stopped_by_signal(state) ? 'T' : state == 0 || state == 'Z' ? 0 : 'S';
    end_leftovers("sleep " + duration);
    EXPECT_EQ(run.signal, c.signal) << "exit status " << run.exit_status;
    EXPECT_EQ(left, c.left) << "the job's state " << state << ", 0 when it has ended";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Jobs, DetachedJob,
    testing::Values(
        Detached{"SetsidDaemonEndedByTerm", SIGTERM,
                 "setsid sh -c 'touch ready; exec sleep $D'", 0},
        Detached{"SetsidDaemonLeftRunningByHangup", SIGHUP,
                 "setsid sh -c 'touch ready; exec sleep $D'", 'S'},
        Detached{"NohupJobNotWaitedForOnHangup", SIGHUP,
                 "nohup sh -c 'touch ready; exec sleep $D' >/dev/null 2>&1", 'S'},
        Detached{"IgnoringJobNotWaitedForOnTerm", SIGTERM,
                 "sh -c 'trap \"\" TERM; touch ready; exec sleep $D'", 'S'},
        Detached{"PausedNohupJobStaysPausedOnHangup", SIGHUP,
                 "nohup sh -c 'kill -STOP $$; exec sleep $D' >/dev/null 2>&1 & "
                 "until grep -q '^State:.*T' /proc/$!/status; do sleep 0.01; done; touch ready; "
                 "sleep 0", 'T'}),
    case_name<Detached>);
// clang-format on

// The interpreter always gets SIGHUP, even when it has made a session of its
// own: without it, this one would loop for ever.
TEST(Hangup, ReachesAnInterpreterInASessionOfItsOwn)
{
    TempDir dir;
    const std::string command_line = "exec setsid sh -c 'trap \"echo hup >&2; exit 0\" HUP; kill "
                                     "-HUP $PPID; while :; do sleep 0.05; done'";
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(run.signal, SIGHUP) << "exit status " << run.exit_status;
    EXPECT_EQ(read_file(dir.path + "/stderr.err"), command_line + "\nhup\n");
}

// In a PID namespace whose /proc is another namespace's (unshare -pf without
// a /proc of its own), the ids that /proc lists are not tovik's: only the
// interpreter gets the signal, and processes beside tovik are left alone.
// The set-up makes the mix-up certain. The outer namespace has a /proc of its
// own, in which process 2 has the children 3 and 4. In the inner one, tovik
// is process 2 and its neighbours are 3 and 4: read by the outer /proc, they
// are tovik's "children".
TEST(PidNamespace, WithAnotherNamespacesProcOnlyTheInterpreterGetsTheSignal)
{
    if (wrapper_set())
        GTEST_SKIP() << "the test wrapper starts processes of its own, which shifts the ids";
    if (geteuid() != 0 || std::system("unshare -pf --mount-proc true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare(1) to make PID namespaces";
    TempDir dir;
    const std::string duration = unique_duration(3);
    const std::string command_line = "kill -TERM $PPID; sleep 0.2";
    copy_fixture("pid_namespace_outer.sh", dir.path + "/outer");
    copy_fixture("pid_namespace_inner.sh", dir.path + "/inner");
    // A tovik that signals the wrong processes may leave the namespaces
    // hanging: they end, with all they hold, a minute later at the latest.
    // (tovik is started by the inner shell, out of reach of an alarm of the
    // test's: the timeout stands in for it.)
    RunResult run = run_program({"timeout", "-s", "KILL", "60", "unshare", "-pf", "--mount-proc",
                                 "sh", "outer", TOVIK_BINARY, command_line, duration},
                                dir.path);
    EXPECT_EQ(run.exit_status, 0) << run.console_err;
    ASSERT_EQ(read_file(dir.path + "/ids"), "2 3 4\n") << "the ids are not as planned";
    EXPECT_EQ(read_file(dir.path + "/status"), "143\n") << "tovik's status as the shell saw it";
    EXPECT_EQ(read_file(dir.path + "/neighbours"), "alive\n");
    EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n");
    EXPECT_EQ(end_leftovers(duration), "") << "the namespaces did not end";
}

// A nohup'd job that keeps leaving orphans behind (each one tovik's child,
// and each ignoring SIGHUP like the job) does not keep tovik looking at its
// tree for ever after a SIGHUP.
TEST(Hangup, NohupJobLeavingOrphansDoesNotKeepTovikWaiting)
{
    TempDir dir;
    const std::string mark = "orphans-" + unique_duration(5);
    const std::string command_line = "nohup sh -c 'touch ready; while :; do (sleep 2 &); done' " +
                                     mark +
                                     " >/dev/null 2>&1 & until [ -e ready ]; do sleep 0.01; "
                                     "done; sleep 1; kill -HUP $PPID; wait";
    RunResult run = run_tovik(dir.path, command_line);
    // The job and its subshells of the moment, each with its state: the job
    // runs on, and nothing of it is left stopped.
    const std::string left = end_leftovers(mark);
    EXPECT_EQ(run.signal, SIGHUP) << "exit status " << run.exit_status;
    EXPECT_NE(left, "") << "the job did not outlive tovik";
    EXPECT_EQ(left.find("stopped"), std::string::npos) << left;
}

// A child belongs to the thread that started it: one started from a second
// thread is part of the command too, also once the first thread has exited
// and /proc shows the process as a zombie while its second thread runs on.
struct Threaded {
    const char *name;
    const char *option;  // for tests/thread_child.cpp
};

void PrintTo(const Threaded &c, std::ostream *out)
{
    *out << c.name;
}

class Threads : public testing::TestWithParam<Threaded> {};

TEST_P(Threads, ChildOfASecondThreadGetsTheSignal)
{
    const Threaded &c = GetParam();
    TempDir dir;
    const std::string duration = unique_duration(1);
    const std::string command_line =
        "exec " + std::string(THREAD_CHILD) + c.option + " sleep " + duration;
    RunResult run = run_tovik(dir.path, command_line);
    EXPECT_EQ(end_leftovers("sleep " + duration), "") << "left running";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
}

INSTANTIATE_TEST_SUITE_P(Process, Threads,
                         testing::Values(Threaded{"FirstThreadRunning", ""},
                                         Threaded{"FirstThreadExited", " --leader-exits"}),
                         case_name<Threaded>);

// Stopping the tree to read it is visible: to a tracer, and to a job-control
// shell that waits with WUNTRACED. Both must end on the signal with nothing
// of them left stopped, and the shell must not take its child for stopped.
struct Watched {
    const char *name;
    const char *program;       // needed on PATH
    const char *command_line;  // runs the file "job"
    const char *script;        // the file "job", of tests/fixtures; $M names its processes
    const char *out;           // stdout.err behind the header
};

void PrintTo(const Watched &c, std::ostream *out)
{
    *out << c.name;
}

class WatchedCommand : public testing::TestWithParam<Watched> {};

TEST_P(WatchedCommand, EndsOnTheSignalWithNothingLeftStopped)
{
    const Watched &c = GetParam();
    if (std::system((std::string("command -v ") + c.program + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << c.program << " is not installed";
    // $M, in tovik's environment, is the mark; a sleep of the script takes
    // its duration as ${0#mark-}.
    const std::string duration = unique_duration(2);
    const std::string mark = "mark-" + duration;
    for (int round = 0; round < 3; ++round) {
        TempDir dir;
        copy_fixture(c.script, dir.path + "/job");
        const std::string command_line = c.command_line;
        RunResult run = run_tovik(dir.path, command_line, [&mark] {
            if (setenv("M", mark.c_str(), 1) != 0)
                _exit(99);
        });
        ASSERT_NE(run.exit_status, 99) << "could not set the mark";
        EXPECT_EQ(end_leftovers(duration), "") << "left behind";
        EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.exit_status;
        EXPECT_EQ(read_file(dir.path + "/stdout.err"), command_line + "\n" + c.out);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StopsSeenBy, WatchedCommand,
    testing::Values(
        Watched{"Tracer", "strace", "t=$PPID strace -f -o /dev/null sh job",
                "watched_by_a_tracer.sh", "caught\n"},
        Watched{"JobControlShellIgnoringTheSignal", "bash", "exec bash job",
                "job_control_shell_ignoring_the_signal.sh", "rc=143\n"},
        Watched{"JobControlShell", "bash", "exec bash job", "job_control_shell.sh",
                "trapped\nchild ended 3\n"}),
    case_name<Watched>);
// clang-format on

INSTANTIATE_TEST_SUITE_P(ToTovikAlone, TerminationOfTheCommandTree,
                         testing::Values(SIGTERM, SIGHUP), case_of_signal);

}  // namespace
