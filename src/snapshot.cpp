// The freeze (Linux): the command's processes gathered into a snapshot, by
// id and start, with each stopped that the round's rules stop.
//
// A stopped process can neither fork nor end, so once every process found
// shows stopped, the set is complete and every id in it still names the
// process that was found. Only then does the signal go out, once, to
// exactly those processes, and a process that the command starts
// afterwards cannot be hit by accident.

#include "snapshot.h"

#ifdef __linux__

#include "delivery.h"
#include "round_limits.h"

#include <sched.h>
#include <time.h>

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

static bool stopped_by_round(const Process &process)
{
    return process.part == FROZEN || process.part == GATE;
}

// Marks a process of this pass as ended. The first time, its children may
// have come to the tool, and the pass reads the tool's children again.
static void note_end(Process *process, Pass *pass)
{
    process->pass = 0;
    pass->ended = pass->ended || process->part != ENDED;
    process->part = ENDED;
}

// Puts the processes in round->children, found below parent, into this
// pass's order.
static void found_below(Round *round, pid_t parent, bool parent_stopped, Pass *pass)
{
    for (size_t i = 0; i < round->children.count; ++i) {
        const pid_t id = round->children.items[i];
        if (id == round->witness)
            continue;
        Process *process = add(&round->processes, found_process(id, parent, parent_stopped));
        if (process != nullptr && process->pass == pass->number)
            continue;  // found twice, as it moved to the tool during the pass
        // Without memory to note it, the process and all below it are left
        // to the late look, as after a freeze cut short.
        if (process == nullptr || add(&round->order, id) == nullptr) {
            pass->cut = true;
            continue;
        }
        process->pass = pass->number;
        process->parent = parent;
        process->parent_stopped = parent_stopped;
    }
    empty(&round->children);
}

// Reads the children of a process that this pass has looked at. Those of a
// process that shows stopped (by the round, or paused by its user) can be
// stopped in turn: that parent cannot see it.
static void descend(Round *round, const Process &process, long threads, bool stopped, Pass *pass)
{
    read_children(process.id, threads, &round->children);
    found_below(round, process.id, stopped_by_round(process) || stopped, pass);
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
        round->last_progress = microseconds_now();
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
    if (process->part == FOUND && process->reached && now == SHOWS_STOPPED)
        process->part = PAUSED;
    if (stopped_by_round(*process) && now == SHOWS_RUNNING) {
        // A fork in progress may still add a child.
        if (!pass->settled && add(&round->pending, id) != nullptr)
            return;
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
    const long long now = microseconds_now();
    return now >= round.deadline || now - round.last_progress >= freeze_quiet_us;
}

static bool past_settle_limit(const Round &round)
{
    return microseconds_now() >= round.settle_limit;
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
            round->last_progress = microseconds_now();
        } else if (now == SHOWS_STOPPED || pass->settled) {
            round->last_progress = microseconds_now();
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
        if (++idle < yields_before_sleeping) {
            sched_yield();
        } else {
            const struct timespec moment = {0, stopped_sleep_ns};
            nanosleep(&moment, nullptr);
        }
    }
}

unsigned freeze(Round *round)
{
    Pass before = {0, false, false, false, false, false, 0};
    for (unsigned number = 1;; ++number) {
        Pass pass = {number, past_deadline(*round), past_settle_limit(*round), false, false, false,
                     0};
        run_pass(round, &pass);
        if (pass.last || (!pass.grew && pass.alive == before.alive)) {
            round->cut = pass.cut;
            round->last_pass = pass.number;
            return pass.number;
        }
        before = pass;
    }
}

#endif
