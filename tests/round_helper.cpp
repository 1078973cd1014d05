// Commands for the round tests, by their first argument:
//
// churn TOOL READY SLEEPERS IGNORERS SPREAD DURATION
//   A parent that ignores SIGCHLD, so that its children vanish from its
//   children list the moment they end. It starts IGNORERS children that
//   ignore SIGTERM, then SLEEPERS that run "sleep DURATION", writes
//   "IGNORERS SLEEPERS" (the children it got) to READY, lets the ignoring
//   ones end, each after a moment of its own within SPREAD milliseconds,
//   and sends TOOL a SIGTERM while the first of them are ending. A child
//   that ignores SIGTERM as well watches TOOL: each time TOOL is partway
//   through reading the parent's children list, one more of the ignoring
//   children ends there and then, and the list shifts under the reader.
//
// chain DEPTH READY DURATION
//   DEPTH processes, each the child of the one before: all ignore SIGTERM
//   but the last, which writes DEPTH to READY and runs "sleep DURATION".
//   Each of the others waits for its child, then exits.
//
// flat COUNT READY DURATION
//   COUNT processes: a parent that ignores SIGTERM with COUNT - 2 children
//   that ignore it too and, last, one that runs "sleep DURATION". Writes
//   COUNT to READY once all are started.
//
// vfork-hold READY DURATION
//   A parent whose child, started by vfork, neither execs nor exits until
//   it is killed: the parent waits in vfork, where a SIGSTOP does not stop
//   it, and never shows stopped. The child writes READY.
//
// fork-when-pending READY DURATION
//   A process that has SIGTERM blocked, as a shell has around its fork,
//   when the signal comes: it writes its id to READY, waits until SIGTERM
//   shows pending in it, starts "sleep DURATION" (a worker the signal never
//   reached), then unblocks SIGTERM and dies of it.
//
// with-alarm SECONDS PROGRAM ARGUMENTS...
//   Runs PROGRAM with an alarm set, which its exec keeps: a program that a
//   tracer starts dies of it if it hangs.
//
// Every process of a command but the sleeps has the command's arguments,
// DURATION among them, to be found by.

#include "process_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

void write_text(const char *path, const char *text)
{
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    const ssize_t written = write(file, text, strlen(text));
    static_cast<void>(written);
    close(file);
}

void set_disposition(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

[[noreturn]] void run_sleep(const char *duration)
{
    execlp("sleep", "sleep", duration, static_cast<char *>(nullptr));
    _exit(127);
}

[[noreturn]] void pause_for_ever()
{
    for (;;)
        pause();
}

bool alive(pid_t process)
{
    const char state = state_of(process);
    return state != '?' && state != 'Z' && state != 'X';
}

// Whether a process has SIGTERM pending (or has gone): the round's signal
// reached it.
bool term_pending(pid_t process)
{
    const std::optional<std::string> status = proc_file(process, "status");
    if (!status || status->empty())
        return true;
    return ((status_mask(*status, "SigPnd") | status_mask(*status, "ShdPnd")) >> (SIGTERM - 1) &
            1U) != 0;
}

// Pauses tool between two of its system calls: returns once it shows
// stopped, or has gone.
void pause_process(pid_t tool)
{
    kill(tool, SIGSTOP);
    char state = state_of(tool);
    while (state != 'T' && state != '?' && state != 'Z')
        state = state_of(tool);
}

// The bytes that a children list gives for process: its id and a blank.
long width(pid_t process)
{
    long digits = 1;
    for (long id = process; id >= 10; id /= 10)
        ++digits;
    return digits + 1;
}

// The parent's children in the order of its list: the ignoring ones, then
// the sleepers. The ignoring ones end on their own and their ids come free
// for other processes (tests run side by side), so they are named by
// pidfds, opened while they still waited to begin.
struct Layout {
    const pid_t *children;
    const int *pidfds;  // of the ignoring ones
    long ignoring;
    long count;
};

// Whether the process of pidfd has ended.
bool has_ended(int pidfd)
{
    struct pollfd watch = {pidfd, POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
}

bool alive_child(const Layout &layout, long i)
{
    return i < layout.ignoring ? !has_ended(layout.pidfds[i]) : kill(layout.children[i], 0) == 0;
}

// With tool paused partway through its reading of the parent's children
// list: when it has read past every ignoring child that still lives, four
// of these end, so that its next read starts four entries too far on,
// among the sleepers. (The kernel may hold one entry more than it has
// handed out: the read goes on among the sleepers either way.) Returns
// whether the list shifted.
bool shift_list(const Layout &layout, long position)
{
    long read_entries = 0;
    long bytes = 0;
    long ignoring = 0;
    long alive_count = 0;
    for (long i = 0; i < layout.count; ++i) {
        if (!alive_child(layout, i))  // no zombie stays: SIGCHLD is ignored
            continue;
        ignoring += i < layout.ignoring ? 1 : 0;
        ++alive_count;
        bytes += width(layout.children[i]);
        read_entries += bytes <= position ? 1 : 0;
    }
    if (ignoring < 4 || read_entries < ignoring || read_entries + 4 >= alive_count)
        return false;
    long last = 0;  // one past the last one made to end
    for (long ended = 0; last < layout.ignoring && ended < 4; ++last)
        ended +=
            syscall(SYS_pidfd_send_signal, layout.pidfds[last], SIGKILL, nullptr, 0) == 0 ? 1 : 0;
    for (long i = 0; i < last; ++i) {
        struct pollfd watch = {layout.pidfds[i], POLLIN, 0};
        while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return true;
}

// Shifts the parent's children list under each of tool's readings of it
// (its file open at a position past the start), until tool has gone or the
// round's signal has reached the first sleeper.
[[noreturn]] void shift_under_reads(pid_t tool, const Layout &layout)
{
    char list[64];
    snprintf(list, sizeof list, "/proc/%d/task/%d/children", static_cast<int>(getppid()),
             static_cast<int>(getppid()));
    const pid_t sleeper = layout.children[layout.ignoring];
    for (long look = 0; alive(tool) && (look % 256 != 0 || !term_pending(sleeper)); ++look) {
        if (file_position(tool, list) <= 0) {
            sched_yield();
            continue;
        }
        pause_process(tool);
        const long position = file_position(tool, list);
        const bool shifted = position > 0 && shift_list(layout, position);
        kill(tool, SIGCONT);
        // Once shifted, the rest of this reading goes on undisturbed.
        while (shifted && file_position(tool, list) >= 0 && alive(tool))
            sched_yield();
    }
    _exit(0);
}

int churn(char **argv)
{
    const pid_t tool = static_cast<pid_t>(atoi(argv[0]));
    const char *ready = argv[1];
    const long sleepers = atol(argv[2]);
    const long ignorers = atol(argv[3]);
    const long spread = atol(argv[4]);
    const char *duration = argv[5];
    set_disposition(SIGCHLD, SIG_IGN);
    int go[2];
    pid_t *children =
        static_cast<pid_t *>(calloc(static_cast<size_t>(ignorers + sleepers) + 1, sizeof(pid_t)));
    if (children == nullptr || pipe2(go, O_CLOEXEC) != 0)
        return 1;
    // Ignored before the fork, so that no child is ever without it.
    set_disposition(SIGTERM, SIG_IGN);
    long ignoring = 0;
    for (long i = 0; i < ignorers; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            char byte = 0;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const unsigned long hash = static_cast<unsigned long>(getpid()) * 2654435761UL;
            const long moment = static_cast<long>(hash % static_cast<unsigned long>(spread * 1000));
            const struct timespec wait = {moment / 1000000, (moment % 1000000) * 1000};
            nanosleep(&wait, nullptr);
            _exit(0);
        }
        if (child > 0)
            children[ignoring++] = child;
    }
    set_disposition(SIGTERM, SIG_DFL);
    long sleeping = 0;
    for (long i = 0; i < sleepers; ++i) {
        const pid_t child = fork();
        if (child == 0)
            run_sleep(duration);
        if (child > 0)
            children[ignoring + sleeping++] = child;
    }
    // The child that shifts the list ignores the signal too.
    set_disposition(SIGTERM, SIG_IGN);
    int opened[2];
    const pid_t shifter =
        ignoring == ignorers && sleeping == sleepers && pipe2(opened, O_CLOEXEC) == 0 ? fork() : -1;
    if (shifter == 0) {
        close(go[1]);
        close(opened[0]);
        // The ignoring children wait for go, so each id still names its child.
        const struct rlimit enough = {static_cast<rlim_t>(ignoring) + 64,
                                      static_cast<rlim_t>(ignoring) + 64};
        setrlimit(RLIMIT_NOFILE, &enough);
        int *pidfds = static_cast<int *>(calloc(static_cast<size_t>(ignoring) + 1, sizeof(int)));
        bool all = pidfds != nullptr;
        for (long i = 0; all && i < ignoring; ++i) {
            pidfds[i] = static_cast<int>(syscall(SYS_pidfd_open, children[i], 0));
            all = pidfds[i] >= 0;
        }
        if (!all)
            _exit(1);  // the parent reports no ignoring children: the test fails
        const ssize_t told = write(opened[1], "x", 1);
        static_cast<void>(told);
        close(opened[1]);
        shift_under_reads(tool, Layout{children, pidfds, ignoring, ignoring + sleeping});
    }
    bool shifting = false;
    if (shifter > 0) {
        close(opened[1]);
        char byte = 0;
        ssize_t got = 0;
        while ((got = read(opened[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        shifting = got == 1;  // end of file: the shifter exited without its pidfds
        close(opened[0]);
    }
    set_disposition(SIGTERM, SIG_DFL);
    char counts[64];
    snprintf(counts, sizeof counts, "%ld %ld\n", shifting ? ignoring : 0, sleeping);
    write_text(ready, counts);
    close(go[1]);
    kill(tool, SIGTERM);
    pause_for_ever();
}

int chain(char **argv)
{
    const long depth = atol(argv[0]);
    const char *ready = argv[1];
    const char *duration = argv[2];
    set_disposition(SIGTERM, SIG_IGN);
    for (long level = 1; level < depth; ++level) {
        const pid_t child = fork();
        if (child < 0) {
            write_text(ready, "fork failed\n");
            return 1;
        }
        if (child > 0) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
    }
    set_disposition(SIGTERM, SIG_DFL);
    char text[32];
    snprintf(text, sizeof text, "%ld\n", depth);
    write_text(ready, text);
    run_sleep(duration);
}

int flat(char **argv)
{
    const long count = atol(argv[0]);
    const char *ready = argv[1];
    const char *duration = argv[2];
    set_disposition(SIGTERM, SIG_IGN);
    long started = 1;
    for (long i = 0; i < count - 2; ++i) {
        const pid_t child = fork();
        if (child == 0)
            pause_for_ever();
        started += child > 0 ? 1 : 0;
    }
    // The sleep has the signal at its default from its fork on: the parent
    // takes the default for that moment alone, before READY is written.
    set_disposition(SIGTERM, SIG_DFL);
    const pid_t sleeper = fork();
    if (sleeper == 0)
        run_sleep(duration);
    started += sleeper > 0 ? 1 : 0;
    set_disposition(SIGTERM, SIG_IGN);
    char text[32];
    snprintf(text, sizeof text, "%ld\n", started);
    write_text(ready, text);
    pause_for_ever();
}

int vfork_hold(char **argv)
{
    const char *ready = argv[0];
    const pid_t child = vfork();
    if (child == 0) {
        // Only system calls here: the child runs in its parent's memory.
        const long file =
            syscall(SYS_openat, AT_FDCWD, ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file >= 0) {
            syscall(SYS_write, file, "1\n", 2);
            syscall(SYS_close, file);
        }
        const struct timespec long_time = {100000, 0};
        for (;;)
            syscall(SYS_nanosleep, &long_time, nullptr);
    }
    return child > 0 ? 0 : 1;
}

int fork_when_pending(char **argv)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    char text[32];
    snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    write_text(argv[0], text);
    for (sigset_t pending;;) {
        sigpending(&pending);
        if (sigismember(&pending, SIGTERM) == 1)
            break;
        const struct timespec moment = {0, 1000000};
        nanosleep(&moment, nullptr);
    }
    const pid_t worker = fork();
    if (worker == 0) {
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
        run_sleep(argv[1]);
    }
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    return 1;  // not reached: the pending SIGTERM ends it
}

int with_alarm(char **argv)
{
    alarm(static_cast<unsigned>(atoi(argv[0])));
    execvp(argv[1], argv + 1);
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    const struct {
        const char *name;
        int arguments;  // at least
        int (*run)(char **);
    } commands[] = {{"churn", 6, churn},
                    {"chain", 3, chain},
                    {"flat", 3, flat},
                    {"vfork-hold", 2, vfork_hold},
                    {"fork-when-pending", 2, fork_when_pending},
                    {"with-alarm", 2, with_alarm}};
    for (const auto &command : commands) {
        if (argc >= 2 + command.arguments && strcmp(argv[1], command.name) == 0)
            return command.run(argv + 2);
    }
    fprintf(stderr, "round_helper: unknown command\n");
    return 2;
}
