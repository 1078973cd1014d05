// The witness of a signal sent to the tool's process group (Linux).

#include "witness.h"

#ifdef __linux__

#include "proc_reading.h"
#include "round_limits.h"
#include "sender.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>  // program_invocation_name comes with errno.h under _GNU_SOURCE

// The witness's name in ps and /proc, and in its command line: nothing that
// `pkill tovik` or `pkill -f tovik` matches, or a kill by name would leave
// the signal pending in it and the tool would take it for a signal to the
// whole group.
static const char witness_name[] = "sigwitness";

// The command line of a forked process is the tool's own: overwritten in
// place (this process's copy of it), as its length allows.
static void rename_process()
{
    prctl(PR_SET_NAME, witness_name, 0, 0, 0);
    const size_t length = own_command_line_length();
    if (length == 0)
        return;
    memset(program_invocation_name, 0, length);
    memcpy(program_invocation_name, witness_name,
           length < sizeof witness_name ? length - 1 : sizeof witness_name - 1);
}

// What a round has stopped, in memory that the tool shares with its
// witness: the count, then the processes in the order stopped, parents
// before children. The mapping takes pages only as entries fill them.
struct Stopped {
    pid_t id;
    unsigned long long start;
};

// The header holds the count of entries and two counters of the tool's:
// the signals it has taken, and how many of them it has judged (sender.h).
// The witness waits on the first (a futex) for the tool's copy of a signal.
struct LedgerHeader {
    size_t count;
    unsigned taken;
    unsigned judged;
};

static const size_t ledger_header = 64;
static_assert(sizeof(LedgerHeader) <= ledger_header, "the ledger's header outgrew its room");
static LedgerHeader *header = nullptr;
static size_t *stopped_count = nullptr;
static Stopped *stopped = nullptr;

// Maps the ledger, once; without it a run goes on, with no rescue.
static void map_ledger()
{
    if (stopped_count != nullptr)
        return;
    void *shared = mmap(nullptr, ledger_bytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shared == MAP_FAILED)
        return;
    header = static_cast<LedgerHeader *>(shared);
    stopped_count = &header->count;
    stopped = reinterpret_cast<Stopped *>(static_cast<char *>(shared) + ledger_header);
}

void note_stopping(pid_t process, unsigned long long start)
{
    if (stopped_count == nullptr)
        return;
    const size_t count = __atomic_load_n(stopped_count, __ATOMIC_RELAXED);
    if (count >= (ledger_bytes - ledger_header) / sizeof *stopped)
        return;
    stopped[count] = Stopped{process, start};
    __atomic_store_n(stopped_count, count + 1, __ATOMIC_RELEASE);
}

void note_all_continued()
{
    if (stopped_count != nullptr)
        __atomic_store_n(stopped_count, 0, __ATOMIC_RELEASE);
}

// The futex operations, as the kernel numbers them: musl's headers carry no
// linux/futex.h.
#ifndef FUTEX_WAIT
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#endif

static long futex(unsigned *word, int operation, unsigned value, const struct timespec *timeout)
{
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

void note_signal_taken()
{
    if (header == nullptr)
        return;
    __atomic_add_fetch(&header->taken, 1U, __ATOMIC_SEQ_CST);
    futex(&header->taken, FUTEX_WAKE, 1, nullptr);
}

void note_signals_judged()
{
    if (header != nullptr)
        __atomic_store_n(&header->judged, __atomic_load_n(&header->taken, __ATOMIC_SEQ_CST),
                         __ATOMIC_SEQ_CST);
}

void let_sendings_land()
{
    // setpgid takes the kernel's task list lock for writing, which a
    // sending to a process group holds for reading while it goes through
    // the group's members: once it returns, such a sending has reached
    // every member. The call moves nothing: the group is the caller's own.
    setpgid(0, getpgrp());
}

// In the witness, once the tool has died in the middle of a round: each
// process of the ledger that is still the one stopped gets SIGCONT,
// children before parents. A stopped process cannot end, and a parent in
// the ledger is continued only after its children, so its id holds.
static void continue_what_was_stopped()
{
    if (stopped_count == nullptr)
        return;
    for (size_t at = __atomic_load_n(stopped_count, __ATOMIC_ACQUIRE); at-- > 0;) {
        const Stopped process = stopped[at];
        ProcessStat stat = {};
        if (read_process_stat(process.id, &stat) && stat.start == process.start)
            kill(process.id, SIGCONT);
    }
}

static void close_every_descriptor()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit limit = {};
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                                   limit.rlim_cur < static_cast<rlim_t>(highest_descriptor_closed)
                               ? limit.rlim_cur
                               : static_cast<rlim_t>(highest_descriptor_closed);
    for (rlim_t descriptor = 0; descriptor < highest; ++descriptor)
        close(static_cast<int>(descriptor));
}

// The signal that the witness gets when the tool ends. Any sending of it
// from elsewhere is taken and passed over.
static const int tool_ended = SIGUSR2;

// The signals that the tool passes on, which the witness keeps pending.
static const int watchable[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What to do with a copy of signal that the witness has pending: kept for
// the tool to read when the tool got the signal too, dropped when it was
// sent to the witness alone (sender.h).
static CopyFate judge_copy(pid_t tool, int signal)
{
    let_sendings_land();
    const long long limit = microseconds_now() + stray_limit_ms * 1000;
    for (;;) {
        const unsigned taken = __atomic_load_n(&header->taken, __ATOMIC_SEQ_CST);
        const long long left = (limit - microseconds_now()) / 1000;
        const CopyFacts facts = {has_pending(tool, signal),
                                 taken != __atomic_load_n(&header->judged, __ATOMIC_SEQ_CST),
                                 left <= 0};
        const CopyFate fate = fate_of_copy(facts);
        if (fate != WAIT_FOR_TOOL)
            return fate;
        const struct timespec timeout = {static_cast<time_t>(left / 1000),
                                         static_cast<long>(left % 1000) * 1000000};
        futex(&header->taken, FUTEX_WAIT, taken, &timeout);
    }
}

// Waits until the tool ends. A copy of a watched signal that comes
// meanwhile is judged: a kept one is watched no more (the tool reads it and
// replaces this witness), a dropped one is taken off. Without a signalfd or
// the ledger, every copy is kept, as a signal to the whole group.
static void watch(pid_t tool, sigset_t watched)
{
    sigset_t listened = watched;
    sigaddset(&listened, tool_ended);
    const int copies = header != nullptr ? signalfd(-1, &listened, SFD_CLOEXEC) : -1;
    sigset_t ended;
    sigemptyset(&ended);
    sigaddset(&ended, tool_ended);
    const struct timespec no_time = {0, 0};
    while (getppid() == tool) {
        if (copies < 0) {
            sigwaitinfo(&ended, nullptr);
            continue;
        }
        struct pollfd ready = {copies, POLLIN, 0};
        poll(&ready, 1, -1);
        sigtimedwait(&ended, nullptr, &no_time);
        sigset_t pending;
        sigpending(&pending);
        for (const int signal : watchable) {
            if (sigismember(&watched, signal) != 1 || sigismember(&pending, signal) != 1)
                continue;
            if (judge_copy(tool, signal) == DROP_COPY) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signal);
                sigtimedwait(&one, nullptr, &no_time);
                continue;
            }
            sigdelset(&watched, signal);
            sigdelset(&listened, signal);
            signalfd(copies, &listened, 0);
        }
    }
}

[[noreturn]] static void be_witness(pid_t tool, const sigset_t &passed)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal : watchable) {
        if (sigismember(&passed, signal) == 1)
            sigaddset(&watched, signal);
        else
            ::signal(signal, SIG_IGN);
    }
    prctl(PR_SET_PDEATHSIG, tool_ended, 0, 0, 0);
    close_every_descriptor();
    rename_process();
    watch(tool, watched);
    // The tool ended without ending its witness (SIGKILL, the OOM killer):
    // what its round had stopped would stay stopped.
    continue_what_was_stopped();
    _exit(0);
}

pid_t start_witness(const sigset_t &passed)
{
    map_ledger();
    const pid_t tool = getpid();
    const pid_t witness = fork();
    if (witness == 0)
        be_witness(tool, passed);
    return witness > 0 ? witness : 0;
}

bool witness_holds(pid_t witness, int signal)
{
    return witness != 0 && has_pending(witness, signal);
}

// Whether process shows the witness's name: 1, 0, or -1 when it has gone.
// A witness names itself last, once it has set itself up.
static int shows_witness_name(pid_t process)
{
    return shows_name(process, witness_name);
}

// Waits until a witness just started shows its name (see replace_witness).
static void await_witness(pid_t witness)
{
    if (witness == 0)
        return;
    const long long until = microseconds_now() + witness_await_s * 1000000;
    while (shows_witness_name(witness) == 0 && microseconds_now() < until)
        sched_yield();
}

// Whether process is the live witness of parent, in the process group
// given, for signal. A witness that outlives its tool (for a moment, to
// continue what a round had stopped, or as a zombie) has another parent.
static bool is_witness(pid_t process, pid_t parent, pid_t group, int signal)
{
    ProcessStat stat = {};
    return read_process_stat(process, &stat) && stat.group == group && stat.parent == parent &&
           stat.state != 'Z' && stat.state != 'X' && !ignores(stat, signal) &&
           shows_witness_name(process) == 1;
}

bool enclosing_tool_in_group(int signal)
{
    const pid_t group = getpgrp();
    PidList<pid_t> children = pid_list<pid_t>(false);
    bool found = false;
    pid_t ancestor = getppid();
    for (int depth = 0; !found && ancestor > 1 && depth < enclosing_depth; ++depth) {
        ProcessStat stat = {};
        if (!read_process_stat(ancestor, &stat) || stat.group != group)
            break;
        read_children(ancestor, stat.threads, &children);
        for (size_t at = 0; !found && at < children.count; ++at)
            found = is_witness(children.items[at], ancestor, group, signal);
        empty(&children);
        ancestor = stat.parent;
    }
    release(&children);
    return found;
}

static pid_t dismissed = 0;

void dismiss_witness(pid_t witness)
{
    if (witness != 0)
        kill(witness, SIGKILL);
    dismissed = witness;
}

void reap_dismissed_witness()
{
    if (dismissed == 0)
        return;
    while (waitpid(dismissed, nullptr, 0) < 0 && errno == EINTR) {
    }
    dismissed = 0;
}

void end_witness(pid_t witness)
{
    dismiss_witness(witness);
    reap_dismissed_witness();
}

pid_t replace_witness(pid_t old, const sigset_t &passed)
{
    const pid_t witness = start_witness(passed);
    await_witness(witness);
    end_witness(old);
    return witness;
}

#else

// Elsewhere the command's tree is not read, and no witness is needed.
pid_t start_witness(const sigset_t &)
{
    return 0;
}

bool witness_holds(pid_t, int)
{
    return false;
}

bool enclosing_tool_in_group(int)
{
    return false;
}

void note_stopping(pid_t, unsigned long long) {}

void note_all_continued() {}

void note_signal_taken() {}

void note_signals_judged() {}

void let_sendings_land() {}

void end_witness(pid_t) {}

void dismiss_witness(pid_t) {}

void reap_dismissed_witness() {}

pid_t replace_witness(pid_t, const sigset_t &)
{
    return 0;
}

#endif
