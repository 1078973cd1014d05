// The command's processes below the tool, read from Linux's /proc.
//
// A round of signal freezes the tree before it signals it: a stopped process
// can neither fork nor end, so once every process found shows stopped, the
// set is complete and every id in it still names the process that was found.
// Only then does the signal go out, to exactly those processes, and a
// process that the command starts afterwards cannot be hit by accident.

#include "process_tree.h"

#ifdef __linux__

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#ifndef SYS_pidfd_open  // C library headers older than Linux 5.3
#define SYS_pidfd_send_signal 424
#define SYS_pidfd_open 434
#endif

bool adopt_command_tree()
{
    // Where /proc belongs to another PID namespace (unshare -pf without a
    // /proc of its own), the ids it lists are not this namespace's: a
    // signal sent by them would hit processes outside the command.
    char self[32] = "";
    const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    char *end = nullptr;
    if (length <= 0 || strtol(self, &end, 10) != static_cast<long>(getpid()) || *end != '\0')
        return false;
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

// What /proc/PID/stat tells of a process.
struct ProcessStat {
    char state;  // R, S, D, T (stopped), t (traced), Z (zombie), ...
    pid_t parent;
    pid_t session;
    long threads;
    unsigned long long start;    // clock ticks after boot: with the id, names the process
    unsigned long long ignored;  // the signals 1 to 32 at SIG_IGN, bit n - 1 for signal n
};

// Reads path into text (at most size - 1 bytes, then a NUL).
static bool read_text(const char *path, char *text, size_t size)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    size_t filled = 0;
    ssize_t got = 0;
    while (filled < size - 1 && (got = read(file, text + filled, size - 1 - filled)) > 0)
        filled += static_cast<size_t>(got);
    close(file);
    text[filled] = '\0';
    return filled > 0;
}

// "PID (NAME) STATE PPID PGRP SESSION ... NUM_THREADS ITREALVALUE STARTTIME
// ... SIGIGNORE ...", where the name may hold blanks and parentheses of its
// own.
static bool read_stat(const char *path, ProcessStat *stat)
{
    char text[1024];
    if (!read_text(path, text, sizeof text))
        return false;
    const char *at = strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == '\0')
        return false;
    stat->state = at[2];
    at += 3;
    for (int field = 4; field <= 33; ++field) {
        char *end = nullptr;
        const long long value = *at == ' ' ? strtoll(at + 1, &end, 10) : 0;
        if (end == nullptr || end == at + 1)
            return false;
        at = end;
        if (field == 4)
            stat->parent = static_cast<pid_t>(value);
        else if (field == 6)
            stat->session = static_cast<pid_t>(value);
        else if (field == 20)
            stat->threads = static_cast<long>(value);
        else if (field == 22)
            stat->start = static_cast<unsigned long long>(value);
        else if (field == 33)
            stat->ignored = static_cast<unsigned long long>(value);
    }
    return true;
}

static bool read_process_stat(pid_t process, ProcessStat *stat)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    return read_stat(path, stat);
}

static bool ignores(const ProcessStat &stat, int signal)
{
    return ((stat.ignored >> (signal - 1)) & 1U) != 0;
}

static bool shows_stopped(char state)
{
    return state == 'T' || state == 't';
}

static bool shows_ended(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

enum Showing { SHOWS_RUNNING, SHOWS_STOPPED, SHOWS_ENDED };

// How the threads of process show. A thread-group leader that has exited
// while other threads run shows Z: the process has not ended until they have.
static Showing showing(pid_t process, const ProcessStat &stat)
{
    if (stat.threads <= 1)
        return shows_stopped(stat.state) ? SHOWS_STOPPED
               : shows_ended(stat.state) ? SHOWS_ENDED
                                         : SHOWS_RUNNING;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return SHOWS_ENDED;
    Showing result = SHOWS_ENDED;
    for (const struct dirent *task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/stat", static_cast<int>(process),
                 task->d_name);
        ProcessStat thread = {};
        if (!read_stat(path, &thread) || shows_ended(thread.state))
            continue;
        if (!shows_stopped(thread.state)) {
            result = SHOWS_RUNNING;
            break;
        }
        result = SHOWS_STOPPED;
    }
    closedir(tasks);
    return result;
}

// Process ids, in a list that grows as needed.
struct PidList {
    pid_t *ids;
    size_t count;
    size_t room;
};

// Returns false when there is no memory for one more.
static bool add_pid(PidList *list, pid_t id)
{
    if (list->count == list->room) {
        const size_t room = list->room == 0 ? 64 : 2 * list->room;
        void *grown = realloc(list->ids, room * sizeof *list->ids);
        if (grown == nullptr)
            return false;
        list->ids = static_cast<pid_t *>(grown);
        list->room = room;
    }
    list->ids[list->count++] = id;
    return true;
}

// Adds the ids in /proc/.../children (separated by blanks) to children.
static void read_children_file(const char *path, PidList *children)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    char piece[512];
    long id = 0;
    ssize_t got = 0;
    while ((got = read(file, piece, sizeof piece)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (piece[i] >= '0' && piece[i] <= '9') {
                id = id * 10 + (piece[i] - '0');
            } else if (id > 0) {
                add_pid(children, static_cast<pid_t>(id));
                id = 0;
            }
        }
    }
    if (id > 0)
        add_pid(children, static_cast<pid_t>(id));
    close(file);
}

// Adds the children of every thread of process to children: a child belongs
// to the thread that started it, not to the process.
static void read_children(pid_t process, long threads, PidList *children)
{
    char path[64];
    if (threads == 1) {
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(process),
                 static_cast<int>(process));
        read_children_file(path, children);
        return;
    }
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return;
    for (const struct dirent *task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(process),
                 task->d_name);
        read_children_file(path, children);
    }
    closedir(tasks);
}

// A pidfd for process, or -1: with errno ESRCH when it has ended; with ENOSYS
// (kernels before 5.3, valgrind), EMFILE or ENFILE when a pidfd cannot be had
// and the caller must make do with kill().
static int open_pidfd(pid_t process)
{
    const long pidfd = syscall(SYS_pidfd_open, process, 0);
    return static_cast<int>(pidfd);
}

static bool no_pidfd_to_be_had(int error)
{
    return error == ENOSYS || error == EMFILE || error == ENFILE;
}

// Sends signal through pidfd, or by id when there is no pidfd.
static int send(int pidfd, pid_t process, int signal)
{
    if (pidfd >= 0)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
    return kill(process, signal);
}

// A process of the round: found below parent, named by its id and start.
struct Process {
    pid_t id;
    pid_t parent;
    unsigned long long start;  // 0 until the process has been looked at
    unsigned pass;             // the last pass that found it alive
    bool parent_frozen;        // found below a process that the round stopped (or the tool)
    bool reached;              // gets the signal
    bool frozen;               // stopped by the round, then continued (signalled when reached)
    bool found_stopped;        // reached, not stopped by the round, but showing stopped
    bool outside;              // beyond the signal's reach: not descended into
};

struct Round {
    int signal;
    pid_t self;
    pid_t session;
    pid_t interpreter;
    Process *processes;
    size_t count;
    size_t room;
    size_t *slots;  // open addressing by id: index + 1, 0 for a free slot
    size_t slot_count;
    size_t *order;  // this pass's processes as found: parents before children
    size_t ordered;
    PidList children;  // scratch
};

static size_t *slot_of(const Round &round, pid_t id)
{
    size_t at = (static_cast<size_t>(id) * 2654435761U) & (round.slot_count - 1);
    while (round.slots[at] != 0 && round.processes[round.slots[at] - 1].id != id)
        at = (at + 1) & (round.slot_count - 1);
    return &round.slots[at];
}

// Makes room for one more process. Returns false when there is no memory: a
// process left out is not signalled.
static bool make_room(Round *round)
{
    if (round->count == round->room) {
        const size_t room = round->room == 0 ? 256 : 2 * round->room;
        void *processes = realloc(round->processes, room * sizeof *round->processes);
        if (processes != nullptr)
            round->processes = static_cast<Process *>(processes);
        void *order = realloc(round->order, room * sizeof *round->order);
        if (order != nullptr)
            round->order = static_cast<size_t *>(order);
        if (processes == nullptr || order == nullptr)
            return false;
        round->room = room;
    }
    if (2 * (round->count + 1) > round->slot_count) {
        const size_t slot_count = round->slot_count == 0 ? 1024 : 2 * round->slot_count;
        void *slots = calloc(slot_count, sizeof *round->slots);
        if (slots == nullptr)
            return false;
        free(round->slots);
        round->slots = static_cast<size_t *>(slots);
        round->slot_count = slot_count;
        for (size_t i = 0; i < round->count; ++i)
            *slot_of(*round, round->processes[i].id) = i + 1;
    }
    return true;
}

// What one pass over the tree found.
struct Pass {
    unsigned number;
    bool last;       // past the deadline: nothing is waited for any more
    bool grew;       // a process that the signal reaches and no earlier pass had found
    size_t pending;  // stopped by the round, but not showing stopped yet
    size_t alive;    // processes that the signal reaches, found alive
};

// Puts the processes in round->children, found below parent, into this
// pass's order.
static void found_below(Round *round, pid_t parent, bool parent_frozen, Pass *pass)
{
    for (size_t i = 0; i < round->children.count; ++i) {
        const pid_t id = round->children.ids[i];
        size_t *slot = slot_of(*round, id);
        if (*slot == 0) {
            if (!make_room(round))
                continue;
            slot = slot_of(*round, id);
            round->processes[round->count] =
                Process{id, parent, 0, 0, false, false, false, false, false};
            *slot = ++round->count;
        }
        Process *process = &round->processes[*slot - 1];
        if (process->pass == pass->number)
            continue;  // found twice, as it moved to the tool during the pass
        process->pass = pass->number;
        process->parent = parent;
        process->parent_frozen = parent_frozen;
        round->order[round->ordered++] = *slot - 1;
    }
    round->children.count = 0;
}

// Whether a process that shows stat is beyond the signal's reach: SIGHUP
// stays in the tool's session, except for the interpreter.
static bool beyond_reach(const Round &round, pid_t process, const ProcessStat &stat)
{
    return round.signal == SIGHUP && stat.session != round.session && process != round.interpreter;
}

// Whether the signal reaches a process that shows stat.
static bool reaches(const Round &round, pid_t process, const ProcessStat &stat)
{
    return !beyond_reach(round, process, stat) && !ignores(stat, round.signal);
}

// Whether the signal reaches a process below process, as the tree is now:
// a child, or one further down below processes that it does not reach
// either (the subshell of a moment between an interpreter that ignores the
// signal and its workers). A walk that keeps finding more (an ignoring job
// forking in a loop) is taken to have found one.
static bool reaches_below(Round *round, pid_t process, long threads)
{
    PidList *below = &round->children;
    read_children(process, threads, below);
    bool found = false;
    for (size_t at = 0; at < below->count && !found; ++at) {
        found = at >= 65536;
        const pid_t id = below->ids[at];
        ProcessStat stat = {};
        if (found || !read_process_stat(id, &stat) ||
            (stat.threads <= 1 && shows_ended(stat.state)))
            continue;
        found = reaches(*round, id, stat);
        if (!found && !beyond_reach(*round, id, stat))
            read_children(id, stat.threads, below);
    }
    below->count = 0;
    return found;
}

// Looks at a process found for the first time (or whose id now names a
// process other than the one found before): whether the signal reaches it,
// and if so, stops it. The pidfd is opened before the parent check, so that
// the stop reaches the process that was checked. Returns false when it has
// ended.
static bool take_in(Round *round, Process *process, ProcessStat *stat)
{
    const bool own_child = process->parent == round->self;
    const int pidfd = own_child ? -1 : open_pidfd(process->id);
    if (pidfd < 0 && !own_child && !no_pidfd_to_be_had(errno))
        return false;
    const bool ours = read_process_stat(process->id, stat) &&
                      (stat->parent == process->parent || stat->parent == round->self);
    if (ours) {
        process->start = stat->start;
        process->outside = beyond_reach(*round, process->id, *stat);
        process->reached = !process->outside && !ignores(*stat, round->signal);
        // A process below one that runs on (one that ignores the signal, or
        // another user's) cannot be stopped, as that parent would see the
        // stop: it gets the signal alone. So one that ignores the signal but
        // has processes below it that the signal reaches is stopped too (not
        // signalled), and they cannot fork unseen; otherwise what ignores
        // the signal is neither stopped nor continued, and a job that its
        // user paused stays paused. EPERM: another user's process, passed
        // over.
        const bool stops = process->parent_frozen &&
                           (process->reached || (!process->outside && !shows_stopped(stat->state) &&
                                                 reaches_below(round, process->id, stat->threads)));
        process->frozen = stops && send(pidfd, process->id, SIGSTOP) == 0;
    }
    if (pidfd >= 0)
        close(pidfd);
    return ours;
}

// Looks at the process at order[at] in this pass: stops it when it is new,
// and reads its children once it shows stopped (or when it is not to be
// stopped at all).
static void look_at(Round *round, size_t at, Pass *pass)
{
    Process *process = &round->processes[round->order[at]];
    ProcessStat stat = {};
    const bool known = process->start != 0 && read_process_stat(process->id, &stat) &&
                       stat.start == process->start;
    if (!known && !take_in(round, process, &stat)) {
        process->pass = 0;
        return;
    }
    // What the signal does not reach may come and go (a job that ignores it
    // and keeps starting processes) without holding up the freeze.
    if (!known && process->reached)
        pass->grew = true;
    if (process->outside)
        return;
    Showing now = showing(process->id, stat);
    // A process just stopped is given a moment to show it, so that one pass
    // goes down a deep tree level by level instead of one level per pass.
    for (int moment = 0; !known && process->frozen && now == SHOWS_RUNNING && moment < 50;
         ++moment) {
        sched_yield();
        now = read_process_stat(process->id, &stat) ? showing(process->id, stat) : SHOWS_ENDED;
    }
    if (now == SHOWS_ENDED) {
        process->pass = 0;
        return;
    }
    if (process->reached)
        ++pass->alive;
    // Stopped before the round (a job that its user paused) below a parent
    // that runs on: continued after the signal too, or it would wait for
    // ever with the signal pending.
    if (process->reached && !process->frozen && now == SHOWS_STOPPED)
        process->found_stopped = true;
    if (process->frozen && now == SHOWS_RUNNING && !pass->last) {
        ++pass->pending;  // a fork in progress may still add a child
        return;
    }
    const pid_t id = process->id;
    const bool frozen = process->frozen;
    read_children(id, stat.threads, &round->children);
    found_below(round, id, frozen, pass);
}

static void run_pass(Round *round, Pass *pass)
{
    round->ordered = 0;
    read_children(round->self, 0, &round->children);
    found_below(round, round->self, true, pass);
    for (size_t at = 0; at < round->ordered; ++at)
        look_at(round, at, pass);
}

static long long now_in_microseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Stops the tree, pass by pass, until a pass finds nothing new, nothing
// still to show stopped and nothing ended since the pass before. A process
// that never shows stopped (in uninterruptible sleep, a parent waiting for
// its vfork child) is waited for until no pass has made progress for a
// while, and the freeze has an end however the tree behaves. Returns the
// number of the last pass.
static unsigned freeze(Round *round)
{
    const long long settle = 50000;
    const long long started = now_in_microseconds();
    long long deadline = started + settle;
    Pass before = {0, false, false, 0, 0};
    for (unsigned number = 1;; ++number) {
        const long long now = now_in_microseconds();
        Pass pass = {number, now >= deadline || now - started >= 40 * settle, false, 0, 0};
        run_pass(round, &pass);
        if (pass.last || (!pass.grew && pass.pending == 0 && pass.alive == before.alive))
            return number;
        if (pass.grew || pass.pending < before.pending)
            deadline = now_in_microseconds() + settle;
        if (!pass.grew && pass.pending > 0) {
            const struct timespec moment = {0, 200000};
            nanosleep(&moment, nullptr);
        }
        before = pass;
    }
}

// Sends signal to a process of the round, unless its id has come to name
// another process meanwhile (a child that the signal ended, reaped by a
// parent that ignores SIGCHLD). The tool's own children keep their ids, as
// the tool reaps nothing during a round. Returns whether the signal went.
static bool send_checked(const Round &round, const Process &process, int signal)
{
    if (process.parent == round.self)
        return kill(process.id, signal) == 0;
    const int pidfd = open_pidfd(process.id);
    if (pidfd < 0 && !no_pidfd_to_be_had(errno))
        return false;
    ProcessStat stat = {};
    const bool sent = read_process_stat(process.id, &stat) && stat.start == process.start &&
                      (stat.parent == process.parent || stat.parent == round.self) &&
                      send(pidfd, process.id, signal) == 0;
    if (pidfd >= 0)
        close(pidfd);
    return sent;
}

void signal_command_tree(pid_t interpreter, int signal)
{
    Round round = {signal, getpid(), getsid(0), interpreter, nullptr, 0,
                   0,      nullptr,  0,         nullptr,     0,       {nullptr, 0, 0}};
    // Without memory for a start, nothing of the tree can be tracked: the
    // interpreter alone gets the signal.
    const unsigned last = make_room(&round) ? freeze(&round) : 0;
    bool interpreter_signalled = false;
    for (size_t at = 0; at < round.ordered; ++at) {
        Process &process = round.processes[round.order[at]];
        if (process.pass == last && process.reached) {
            // One that the signal could not reach (another user's) is left
            // as it is, stopped or not.
            if (!send_checked(round, process, signal))
                process.found_stopped = false;
            interpreter_signalled = interpreter_signalled || process.id == interpreter;
        }
    }
    if (interpreter != 0 && !interpreter_signalled)
        kill(interpreter, signal);
    // Children before parents: a parent that waits with WUNTRACED (a
    // job-control shell) then finds its children running again, not stopped.
    for (size_t at = round.ordered; at-- > 0;) {
        const Process &process = round.processes[round.order[at]];
        if (process.pass == last && (process.frozen || process.found_stopped))
            send_checked(round, process, SIGCONT);
    }
    free(round.processes);
    free(round.slots);
    free(round.order);
    free(round.children.ids);
}

// Whether the walk from the processes in tree (the tool's children) finds
// one that a signal in passed reaches and that does not ignore it. SIGHUP
// alone does not reach past the tool's session.
static bool walk_finds(const sigset_t &passed, pid_t session, PidList *tree)
{
    const bool term = sigismember(&passed, SIGTERM) == 1;
    const bool hangup = sigismember(&passed, SIGHUP) == 1;
    for (size_t at = 0; at < tree->count; ++at) {
        const pid_t id = tree->ids[at];
        ProcessStat stat = {};
        if (!read_process_stat(id, &stat) || showing(id, stat) == SHOWS_ENDED)
            continue;
        const bool in_session = stat.session == session;
        if (!term && !in_session)
            continue;  // a process of a session of its own, and all below it
        if ((term && !ignores(stat, SIGTERM)) || (hangup && in_session && !ignores(stat, SIGHUP)))
            return true;
        read_children(id, stat.threads, tree);
    }
    return false;
}

static int compare_pids(const void *left, const void *right)
{
    const pid_t a = *static_cast<const pid_t *>(left);
    const pid_t b = *static_cast<const pid_t *>(right);
    if (a < b)
        return -1;
    return a > b ? 1 : 0;
}

bool command_tree_holds(const sigset_t &passed)
{
    // A process whose parent ends during the walk moves up to the tool, past
    // the walk: the tool's children that were not there before are walked
    // once more. A command that keeps leaving orphans behind would keep this
    // going, so it goes a few times at most; the next look comes soon.
    const pid_t session = getsid(0);
    PidList walked = {nullptr, 0, 0};  // sorted
    PidList now = {nullptr, 0, 0};
    PidList tree = {nullptr, 0, 0};
    bool holds = false;
    for (int walk = 0; walk < 8 && !holds; ++walk) {
        now.count = 0;
        read_children(getpid(), 0, &now);
        tree.count = 0;
        for (size_t i = 0; i < now.count; ++i) {
            if (walked.count == 0 || bsearch(&now.ids[i], walked.ids, walked.count,
                                             sizeof *walked.ids, compare_pids) == nullptr)
                add_pid(&tree, now.ids[i]);
        }
        if (tree.count == 0)
            break;
        holds = walk_finds(passed, session, &tree);
        const PidList before = walked;
        walked = now;
        now = before;
        if (walked.count > 0)
            qsort(walked.ids, walked.count, sizeof *walked.ids, compare_pids);
    }
    free(walked.ids);
    free(now.ids);
    free(tree.ids);
    return holds;
}

#else

// Without Linux's /proc, only the interpreter gets a signal passed on.
#include <signal.h>

bool adopt_command_tree()
{
    return false;
}

void signal_command_tree(pid_t interpreter, int signal)
{
    if (interpreter != 0)
        kill(interpreter, signal);
}

bool command_tree_holds(const sigset_t &)
{
    return false;
}

#endif
