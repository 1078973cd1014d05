// The command's processes below the tool, read from Linux's /proc.
//
// A round of signal freezes the tree before it signals it: a stopped process
// can neither fork nor end, so once every process found shows stopped, the
// set is complete and every id in it still names the process that was found.
// Only then does the signal go out, once, to exactly those processes, and a
// process that the command starts afterwards cannot be hit by accident.
// What the round signalled is what the tool waits for afterwards.

#include "process_tree.h"

#ifdef __linux__

#include "cleanup_rule.h"
#include "pid_list.h"
#include "proc_reading.h"
#include "sender.h"
#include "tree_wait.h"
#include "witness.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

static long long now_in_microseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A process of the round: found below parent, named by its id and start.
struct Process {
    pid_t id;
    pid_t parent;
    pid_t group;
    unsigned long long start;  // 0 until the process has been looked at
    unsigned pass;             // the last pass that found it alive
    bool parent_frozen;        // found below a process that the round stopped (or the tool)
    bool reached;              // the signal reaches it, and it does not ignore it
    bool frozen;               // stopped by the round: continued at its end, whatever else
    bool found_stopped;        // reached, not stopped by the round, but showing stopped
    bool outside;              // beyond the signal's reach (SIGHUP, another session)
    bool catches;              // has a handler for the signal
    bool signalled;            // the round's signal went to it
    bool waited;               // the tool waits for its end after the round
    bool ended;                // seen ended (or a zombie) by the round
};

inline pid_t id_of(const Process &process)
{
    return process.id;
}

// Whether the signal reaches one of the processes below a process that it
// does not reach itself, found once per round and process.
struct Below {
    pid_t id;
    bool reaches;
};

inline pid_t id_of(const Below &below)
{
    return below.id;
}

struct Round {
    int signal;
    bool to_group;  // the sending reached the tool's process group: what is in it has the signal
    bool enclosed;  // and an enclosing tool in that group passes it on to all that left it
    bool some_catch;  // a process that the signal reached has a handler for it (this or an earlier round)
    pid_t self;
    pid_t session;
    pid_t group;
    pid_t interpreter;
    pid_t witness;           // not part of the command, never signalled
    long long deadline;      // nothing new is waited for after it
    long long settle_limit;  // nor a process that the round stopped and that still runs
    long long last_progress;
    unsigned long long arrived_tick;  // the clock tick in which the tool took the signal
    PidList<Process> processes;       // in the order found: parents before children
    PidList<pid_t> order;             // this pass's processes, in the order found
    PidList<pid_t> pending;           // stopped by this pass, not showing stopped yet
    PidList<pid_t> children;          // scratch
    PidList<Below> below;
};

// What one pass over the tree found.
struct Pass {
    unsigned number;
    bool last;     // past the deadline: no further pass, no wait for what is new
    bool settled;  // past the settle limit: nothing is waited for any more
    bool cut;      // a process that did not show stopped yet was read all the same
    bool ended;    // a process found ended: its children may have come to the tool
    bool grew;     // a process that the signal reaches and no earlier pass had found
    size_t alive;
};

// Whether a process that shows stat is beyond the signal's reach: SIGHUP
// stays in the tool's session, SIGINT and SIGQUIT in its process group (as
// a terminal's would), except for the interpreter.
static bool beyond_reach(const Round &round, pid_t process, const ProcessStat &stat)
{
    if (process == round.interpreter)
        return false;
    if (round.signal == SIGHUP)
        return stat.session != round.session;
    if (round.signal == SIGINT || round.signal == SIGQUIT)
        return stat.group != round.group;
    return false;
}

// Whether the signal reaches a process that shows stat.
static bool reaches(const Round &round, pid_t process, const ProcessStat &stat)
{
    return !beyond_reach(round, process, stat) && !ignores(stat, round.signal);
}

// Whether the signal reaches a process below process, as the tree is now:
// a child, or one further down below processes that it does not reach
// either (the subshell of a moment between an interpreter that ignores the
// signal and its workers). Each process walked is remembered with its
// answer, so that a chain is walked once in a round, however deep. A walk
// that keeps finding more (an ignoring job forking in a loop) is taken to
// have found one.
// A process on the way down of reaches_below.
struct Frame {
    pid_t id;
    size_t begin;  // its children in the walk's stack: begin to end
    size_t next;
    size_t end;
};

inline pid_t id_of(const Frame &frame)
{
    return frame.id;
}

static bool reaches_below(Round *round, pid_t process, long threads)
{
    const Below *answer = find(round->below, process);
    if (answer != nullptr)
        return answer->reaches;
    PidList<Frame> frames = pid_list<Frame>(false);
    PidList<pid_t> *stack = &round->children;  // the children of every frame, in turn
    empty(stack);
    read_children(process, threads, stack);
    bool found = add(&frames, Frame{process, 0, 0, stack->count}) == nullptr;
    size_t walked = 0;
    while (!found && frames.count > 0) {
        Frame *frame = &frames.items[frames.count - 1];
        if (frame->next == frame->end) {  // nothing below this one that the signal reaches
            add(&round->below, Below{frame->id, false});
            stack->count = frame->begin;
            --frames.count;
            continue;
        }
        const pid_t id = stack->items[frame->next++];
        answer = find(round->below, id);
        ProcessStat stat = {};
        if (answer != nullptr) {
            found = answer->reaches;
        } else if (++walked >= 65536) {
            found = true;
        } else if (read_process_stat(id, &stat) && showing(id, stat) != SHOWS_ENDED) {
            found = reaches(*round, id, stat);
            if (!found) {
                const size_t begin = stack->count;
                read_children(id, stat.threads, stack);
                add(&frames, Frame{id, begin, begin, stack->count});
            }
        }
    }
    // What was found is reached from every process on the way down to it.
    for (size_t at = 0; found && at < frames.count; ++at)
        add(&round->below, Below{frames.items[at].id, true});
    release(&frames);
    empty(stack);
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
        process->ended = false;
        process->start = stat->start;
        process->group = stat->group;
        process->outside = beyond_reach(*round, process->id, *stat);
        process->reached = !process->outside && !ignores(*stat, round->signal);
        process->catches = catches(*stat, round->signal);
        // A process below one that runs on (one that ignores the signal, or
        // another user's) cannot be stopped, as that parent would see the
        // stop: it gets the signal alone. So one that ignores the signal but
        // has processes below it that the signal reaches is stopped too (not
        // signalled), and they cannot fork unseen; otherwise what ignores
        // the signal is neither stopped nor continued, and a job that its
        // user paused stays paused. EPERM: another user's process, passed
        // over.
        const bool stops = process->parent_frozen &&
                           (process->reached || (showing(process->id, *stat) != SHOWS_STOPPED &&
                                                 reaches_below(round, process->id, stat->threads)));
        if (stops)  // noted first: should the tool die now, its witness continues it
            note_stopping(process->id, stat->start);
        process->frozen = stops && send(pidfd, process->id, SIGSTOP) == 0;
    }
    if (pidfd >= 0)
        close(pidfd);
    return ours;
}

// Marks a process of this pass as ended. The first time, its children may
// have come to the tool, and the pass reads the tool's children again.
static void note_end(Process *process, Pass *pass)
{
    process->pass = 0;
    pass->ended = pass->ended || !process->ended;
    process->ended = true;
}

// Puts the processes in round->children, found below parent, into this
// pass's order.
static void found_below(Round *round, pid_t parent, bool parent_frozen, Pass *pass)
{
    for (size_t i = 0; i < round->children.count; ++i) {
        const pid_t id = round->children.items[i];
        if (id == round->witness)
            continue;
        Process *process = add(&round->processes, Process{id, parent, 0, 0, 0, false, false, false,
                                                          false, false, false, false, false, false});
        if (process == nullptr || process->pass == pass->number)
            continue;  // no memory, or found twice, as it moved to the tool during the pass
        if (add(&round->order, id) == nullptr)
            continue;
        process->pass = pass->number;
        process->parent = parent;
        process->parent_frozen = parent_frozen;
    }
    empty(&round->children);
}

// Reads the children of a process that this pass has looked at. Those of a
// process that shows stopped (by the round, or paused by its user) can be
// stopped in turn: that parent cannot see it.
static void descend(Round *round, const Process &process, long threads, bool stopped, Pass *pass)
{
    read_children(process.id, threads, &round->children);
    found_below(round, process.id, process.frozen || stopped, pass);
}

// Looks at a process of this pass: stops it when it is new, and reads its
// children once it shows stopped (or when it is not to be stopped at all).
// One that the pass stopped but that does not show it yet waits in
// round->pending.
static void look_at(Round *round, pid_t id, Pass *pass)
{
    Process *process = find(round->processes, id);
    ProcessStat stat = {};
    const bool known_before =
        process->start != 0 && read_process_stat(id, &stat) && stat.start == process->start;
    if (!known_before && !take_in(round, process, &stat)) {
        note_end(process, pass);
        return;
    }
    // What the signal does not reach may come and go (a job that ignores it
    // and keeps starting processes) without holding up the freeze.
    if (!known_before && process->reached) {
        pass->grew = true;
        round->last_progress = now_in_microseconds();
    }
    const Showing now = showing(id, stat);
    if (now == SHOWS_ENDED) {
        note_end(process, pass);
        return;
    }
    if (process->reached)
        ++pass->alive;
    // Stopped before the round (a job that its user paused) below a parent
    // that runs on: continued after the signal too, or it would wait for
    // ever with the signal pending.
    if (process->reached && !process->frozen && now == SHOWS_STOPPED)
        process->found_stopped = true;
    if (process->frozen && now == SHOWS_RUNNING) {
        if (!pass->settled) {
            add(&round->pending, id);  // a fork in progress may still add a child
            return;
        }
        pass->cut = true;
    }
    // Below a process beyond the signal's reach (SIGHUP, a daemon of a
    // session of its own) may be processes that stayed in the tool's
    // session: it is descended into too, though neither stopped nor
    // signalled.
    descend(round, *process, stat.threads, now == SHOWS_STOPPED, pass);
}

static bool past_deadline(const Round &round)
{
    const long long now = now_in_microseconds();
    return now >= round.deadline || now - round.last_progress >= 50000;
}

static bool past_settle_limit(const Round &round)
{
    return now_in_microseconds() >= round.settle_limit;
}

// Looks again at the processes of this pass that do not show stopped yet,
// and reads the children of those that do. Returns whether any still runs.
static bool settle_pending(Round *round, Pass *pass)
{
    size_t kept = 0;
    for (size_t at = 0; at < round->pending.count; ++at) {
        const pid_t id = round->pending.items[at];
        Process *process = find(round->processes, id);
        ProcessStat stat = {};
        const Showing now = read_process_stat(id, &stat) && stat.start == process->start
                                ? showing(id, stat)
                                : SHOWS_ENDED;
        if (now == SHOWS_ENDED) {
            note_end(process, pass);
            round->last_progress = now_in_microseconds();
        } else if (now == SHOWS_STOPPED || pass->settled) {
            round->last_progress = now_in_microseconds();
            pass->cut = pass->cut || now != SHOWS_STOPPED;
            descend(round, *process, stat.threads, now == SHOWS_STOPPED, pass);
        } else {
            round->pending.items[kept++] = id;
        }
    }
    round->pending.count = kept;
    return kept > 0;
}

// One pass over the tree, from the tool's children down: a process is
// stopped when first found, and its children are read once it shows
// stopped. The pass ends when every process found has been read. Past the
// deadline, a process that the round stopped is still waited for until it
// shows stopped: it may be inside a fork (runnable, or asleep on a lock
// that the fork takes), which adds its child when it returns, and only a
// process that shows stopped has a complete list of children. From the
// settle limit on, nothing is waited for: a parent waiting for its vfork
// child, which the round stopped before its exec, never shows stopped.
static void run_pass(Round *round, Pass *pass)
{
    empty(&round->order);
    empty(&round->pending);
    read_children(round->self, 0, &round->children);
    found_below(round, round->self, true, pass);
    size_t at = 0;
    for (int idle = 0;;) {
        while (at < round->order.count)
            look_at(round, round->order.items[at++], pass);
        // Checked on every turn, also while processes keep ending (orphans
        // of a job that the signal does not reach): no pass outlasts the
        // settle limit.
        pass->settled = pass->settled || past_settle_limit(*round);
        if (!settle_pending(round, pass) && at == round->order.count) {
            // Not seen below a parent that ended before its children were
            // read: the last pass must find them here, or, at the settle
            // limit, the late look after the signal.
            if (!pass->ended || pass->settled) {
                pass->cut = pass->cut || pass->ended;
                return;
            }
            pass->ended = false;
            read_children(round->self, 0, &round->children);
            found_below(round, round->self, true, pass);
            continue;
        }
        pass->last = pass->last || past_deadline(*round);
        if (at < round->order.count)
            continue;
        // A process just stopped is given a moment to show it.
        if (++idle < 50) {
            sched_yield();
        } else {
            const struct timespec moment = {0, 200000};
            nanosleep(&moment, nullptr);
        }
    }
}

// Stops the tree, pass by pass, until a pass finds nothing new and nothing
// ended since the pass before, or nothing changed for 50 ms, or the deadline
// has come. Then a last pass settles what the round stopped, and the freeze
// ends at the settle limit however the tree behaves. Returns the last pass.
static Pass freeze(Round *round)
{
    Pass before = {0, false, false, false, false, false, 0};
    for (unsigned number = 1;; ++number) {
        Pass pass = {number, past_deadline(*round), past_settle_limit(*round), false, false, false,
                     0};
        run_pass(round, &pass);
        if (pass.last || (!pass.grew && pass.alive == before.alive))
            return pass;
        before = pass;
    }
}

// Sends signal to a process of the round, unless its id has come to name
// another process meanwhile (a child that the signal ended, reaped by a
// parent that ignores SIGCHLD). The tool's own children keep their ids, as
// the tool reaps nothing during a round. Returns 0 when the signal went,
// else the error (ESRCH for a process that has ended).
static int send_checked(const Round &round, const Process &process, int signal)
{
    if (process.parent == round.self)
        return kill(process.id, signal) == 0 ? 0 : errno;
    const int pidfd = open_pidfd(process.id);
    if (pidfd < 0 && !no_pidfd_to_be_had(errno))
        return errno;
    // SIGCONT asks for the start alone: a process that the round stopped
    // may have come to a nested tool (a subreaper) since, and must not stay
    // stopped.
    ProcessStat stat = {};
    int error = ESRCH;
    if (read_process_stat(process.id, &stat) && stat.start == process.start &&
        (signal == SIGCONT || stat.parent == process.parent || stat.parent == round.self))
        error = send(pidfd, process.id, signal) == 0 ? 0 : errno;
    if (pidfd >= 0)
        close(pidfd);
    return error;
}

// Whether the process got the signal from its sender already, or gets it
// from another: what is in the tool's process group had it from a sending
// to that group, and when that sending reached an enclosing tool of the
// same group too (a nested run), that tool passes it on to all that left
// the group, this tool's command included. Then it gets none from this one.
static bool has_it_already(const Round &round, const Process &process)
{
    return round.to_group && (process.group == round.group || round.enclosed);
}

// Whether the tool waits for a process that got the signal from its sender
// (see has_it_already): one that existed when the signal came, or a
// cleanup (cleanup_rule.h).
static bool waited_as_sent(const Round &round, const Process &process)
{
    const Process *parent =
        process.parent == round.self ? nullptr : find(round.processes, process.parent);
    const ParentPart part = parent == nullptr ? PARENT_GONE
                            : !parent->reached ? PARENT_NOT_REACHED
                            : parent->catches  ? PARENT_CATCHES
                                               : PARENT_DEFAULT;
    return waits_for_newcomer(
        Newcomer{process.reached, process.start < round.arrived_tick, part, round.some_catch});
}

// Sends the signal, once, to every process of the round that it reaches,
// and marks what the tool waits for: what got it from the tool, and what
// got it from the sender (unless the tool could not have sent it: another
// user's process). The interpreter always gets it.
static void signal_once(Round *round, unsigned last)
{
    bool interpreter_done = false;
    for (size_t at = 0; at < round->processes.count; ++at) {
        Process &process = round->processes.items[at];
        if (process.pass != last || !process.reached)
            continue;
        const bool had_it = has_it_already(*round, process);
        const int error = send_checked(*round, process, had_it ? 0 : round->signal);
        process.signalled = error == 0 && !had_it;
        process.waited = error == 0 && (!had_it || waited_as_sent(*round, process));
        interpreter_done = interpreter_done || process.id == round->interpreter;
    }
    if (round->interpreter != 0 && !interpreter_done) {
        ProcessStat stat = {};
        const bool in_group =
            read_process_stat(round->interpreter, &stat) && stat.group == round->group;
        if (!(round->to_group && (in_group || round->enclosed)))
            kill(round->interpreter, round->signal);
    }
}

// Whether the process of the round still lives under its id.
static bool is_still(const Process &process)
{
    ProcessStat stat = {};
    return read_process_stat(process.id, &stat) && stat.start == process.start &&
           showing(process.id, stat) != SHOWS_ENDED;
}

// Signals the children of parent that the round has not seen and that
// started before the signals went out (see signal_late_finds), and adds
// them to the round. Returns whether it found any.
static bool signal_late_children(Round *round, pid_t parent, unsigned long long parent_start,
                                 unsigned long long signalled_at)
{
    bool found_any = false;
    read_children(parent, 0, &round->children);
    // A list read after the id came to name another process is not the
    // round's (the caller saw the process alive before the read).
    ProcessStat now = {};
    if (parent != round->self && read_process_stat(parent, &now) && now.start != parent_start)
        empty(&round->children);
    for (size_t i = 0; i < round->children.count; ++i) {
        const pid_t id = round->children.items[i];
        ProcessStat stat = {};
        if (id == round->witness || find(round->processes, id) != nullptr ||
            !read_process_stat(id, &stat) || stat.start >= signalled_at)
            continue;
        Process found = {id,
                         stat.parent,
                         stat.group,
                         stat.start,
                         0,
                         false,
                         reaches(*round, id, stat),
                         false,
                         false,
                         beyond_reach(*round, id, stat),
                         catches(stat, round->signal),
                         false,
                         false,
                         false};
        // As in signal_once: what the sender reached in the group is
        // waited for, though it gets nothing from the tool.
        if (found.reached) {
            const bool had_it = has_it_already(*round, found);
            const int error = send_checked(*round, found, had_it ? 0 : round->signal);
            found.signalled = error == 0 && !had_it;
            found.waited = error == 0 && (!had_it || waited_as_sent(*round, found));
        }
        // Paused by its user: continued with the rest, or it would wait
        // for ever with the signal pending.
        found.found_stopped = found.reached && showing(id, stat) == SHOWS_STOPPED;
        add(&round->processes, found);
        found_any = true;
    }
    empty(&round->children);
    return found_any;
}

// After a freeze cut short at its settle limit: a process that the freeze
// did not find (one that a process still running forked meanwhile, or a
// child of one that ended, which came to the tool) gets the signal when it
// started in a clock tick before the one in which the signals began to go
// out, as the kernel's signal to a group would have reached it. One of that
// same tick is left alone: it may be a cleanup that a trap started at once.
// The first sweeps look below the tool and every process again (a fork in
// progress may have returned meanwhile), the later ones below what the
// sweep before found, down to the bottom of what the freeze missed. Only
// processes older than the signal count, so the sweeps come to an end.
static void signal_late_finds(Round *round, unsigned long long signalled_at)
{
    size_t found_from = 0;  // what the sweep before found: from here on
    for (int sweep = 0;; ++sweep) {
        const bool again = sweep < 3;
        bool more = again && signal_late_children(round, round->self, 0, signalled_at);
        const size_t count = round->processes.items == nullptr ? 0 : round->processes.count;
        for (size_t at = again ? 0 : found_from; at < count; ++at) {
            const Process process = round->processes.items[at];  // the list grows
            if (process.start != 0 && is_still(process) &&
                signal_late_children(round, process.id, process.start, signalled_at))
                more = true;
        }
        if (!more)
            return;
        found_from = count;
    }
}

// Continues every process that the round stopped, children before parents,
// whatever a later pass saw of it: a parent that waits with WUNTRACED (a
// job-control shell) then finds its children running again, not stopped.
// A reached process that was stopped before the round (a job that its
// user paused) is continued too, once it has the signal, from the tool or
// from the sender to the group.
static void continue_stopped(const Round &round)
{
    for (size_t at = round.processes.count; at-- > 0;) {
        const Process &process = round.processes.items[at];
        if (process.frozen || (process.found_stopped && process.waited))
            send_checked(round, process, SIGCONT);
    }
    note_all_continued();
}

// Remembers what the round looked at: what it signalled is waited for, and
// what it passed over (one that ignores the signal, another user's, one
// beyond its reach) is not, unless an earlier round signalled it.
static void remember(const Round &round)
{
    for (size_t at = 0; at < round.processes.count; ++at) {
        const Process &process = round.processes.items[at];
        if (process.start != 0)
            remember_process(process.id, process.start, process.waited);
    }
    ProcessStat stat = {};
    if (round.interpreter != 0 && read_process_stat(round.interpreter, &stat))
        remember_process(round.interpreter, stat.start, true);
    remember_round(round.signal, round.arrived_tick, round.some_catch);
}

// Whether a process that the signal reached has a handler for it, in this
// round or an earlier one: a cleanup may come of it.
static bool some_reached_catches(const Round &round)
{
    for (size_t at = 0; at < round.processes.count; ++at) {
        const Process &process = round.processes.items[at];
        if (process.reached && process.catches)
            return true;
    }
    return rounds_reached_a_catcher(round.signal);
}

// Reads the witness: at first (again: before the continue, after a first
// reading that found no copy) and judges the sending (sender.h).
static Sending judge_sending(const Round &round, bool again)
{
    const bool held = witness_holds(round.witness, round.signal);
    if (again)
        return sending_of(SenderFacts{false, held, false});
    return sending_of(SenderFacts{held, false, held && enclosing_tool_in_group(round.signal)});
}

bool signal_command_tree(pid_t interpreter, int signal, pid_t witness)
{
    const long long arrival = now_in_microseconds();
    Round round = {signal,
                   false,
                   false,
                   false,
                   getpid(),
                   getsid(0),
                   getpgrp(),
                   interpreter,
                   witness,
                   arrival + 500000,
                   arrival + 3000000,
                   arrival,
                   ticks_now(),
                   pid_list<Process>(true),
                   pid_list<pid_t>(false),
                   pid_list<pid_t>(false),
                   pid_list<pid_t>(false),
                   pid_list<Below>(true)};
    // A terminal's Ctrl-C or Ctrl-\ has reached the whole foreground group:
    // nothing is stopped for it, nor passed on.
    const bool judged_first = signal == SIGINT || signal == SIGQUIT;
    if (judged_first) {
        let_sendings_land();
        if (judge_sending(round, false) != SENT_TO_TOOL)
            return true;
    }
    const Pass last = freeze(&round);
    // Only now for SIGTERM and SIGHUP: timeout(1) signals the tool, then the
    // group, microseconds apart, and the second must have landed in the
    // witness.
    const Sending sending = judged_first ? SENT_TO_TOOL : judge_sending(round, false);
    round.to_group = sending != SENT_TO_TOOL;
    round.enclosed = sending == SENT_TO_ENCLOSING;
    round.some_catch = some_reached_catches(round);
    const unsigned long long signalled_at = ticks_now();
    signal_once(&round, last.number);
    if (last.cut)
        signal_late_finds(&round, signalled_at);
    // A group's copy that lands while the processes are still stopped merges
    // with the round's: the tool's own second copy is then the same sending.
    const bool by_both = !round.to_group && judge_sending(round, true) == SENT_BY_BOTH;
    continue_stopped(round);
    remember(round);
    release(&round.processes);
    release(&round.order);
    release(&round.pending);
    release(&round.children);
    release(&round.below);
    return round.to_group || by_both;
}

#else

// Without Linux's /proc, only the interpreter gets a signal passed on.
#include <signal.h>

bool adopt_command_tree()
{
    return false;
}

bool signal_command_tree(pid_t interpreter, int signal, pid_t)
{
    if (interpreter != 0)
        kill(interpreter, signal);
    return false;
}

#endif
