// What the tool waits for after its rounds (Linux): what a round
// signalled, or what the sending to the group reached, and what their
// cleanups leave behind. Only these are looked at, never the whole tree.

#include "wait_set.h"

#ifdef __linux__

#include "pid_list.h"
#include "proc_reading.h"
#include "round_rules.h"

#include <signal.h>
#include <unistd.h>

// What the tool remembers of a process between its rounds and its waits.
struct Known {
    pid_t id;
    unsigned long long start;
    bool waited;  // got a signal passed on (or is a cleanup's): the tool waits for it
};

inline pid_t id_of(const Known &known)
{
    return known.id;
}

// Every process that a round has looked at, and every orphan that the tool
// has seen since: the wait after the rounds looks at these alone.
static PidList<Known> known = pid_list<Known>(true);

// The signals of which a round reached a process with a handler, and the
// tick in which the tool took the last round's signal.
static unsigned long long catchers_reached = 0;
static unsigned long long last_arrival = 0;

void remember_round(int signal, unsigned long long arrived_tick, bool reached_a_catcher)
{
    if (reached_a_catcher)
        catchers_reached |= 1ULL << (signal - 1);
    last_arrival = arrived_tick;
}

bool rounds_reached_a_catcher(int signal)
{
    return ((catchers_reached >> (signal - 1)) & 1U) != 0;
}

void remember_process(pid_t id, unsigned long long start, bool waited)
{
    Known *entry = add(&known, Known{id, start, false});
    if (entry == nullptr)
        return;
    if (entry->start != start)
        *entry = Known{id, start, false};
    entry->waited = entry->waited || waited;
}

// Whether the tool waits for an orphan that it has not seen before, which
// shows stat: for one of the signals passed on, the round's rules wait for
// it, as one that got the signal or as a cleanup.
static bool orphan_waited(const sigset_t &passed, const ProcessStat &stat)
{
    static const int passable[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    for (const int signal : passable) {
        if (sigismember(&passed, signal) != 1)
            continue;
        const RoundFacts round = {signal,
                                  getpgrp(),
                                  getsid(0),
                                  SENT_TO_TOOL,
                                  last_arrival,
                                  0,
                                  rounds_reached_a_catcher(signal)};
        const ProcessFacts orphan = {
            false, stat.group, stat.session, stat.start,    ignores(stat, signal),
            false, FOUND,      false,        BELOW_UNKNOWN, PARENT_GONE,
            false, true,       true};
        if ((decide(WAITING, orphan, round) & WAIT_FOR) != 0)
            return true;
    }
    return false;
}

// Whether a process that the tool waits for still lives.
static bool lives(Known *entry)
{
    ProcessStat stat = {};
    entry->waited = read_process_stat(entry->id, &stat) && stat.start == entry->start &&
                    showing(entry->id, stat) != SHOWS_ENDED;
    return entry->waited;
}

// Looks at the tool's children that it has not seen before: orphans of the
// command, each waited for unless it ignores what was passed on. Returns
// whether one is waited for.
static bool new_orphans_held(const sigset_t &passed, pid_t witness, const PidList<pid_t> &children)
{
    bool held = false;
    for (size_t i = 0; i < children.count; ++i) {
        const pid_t id = children.items[i];
        ProcessStat stat = {};
        if (id == witness || find(known, id) != nullptr || !read_process_stat(id, &stat) ||
            showing(id, stat) == SHOWS_ENDED)
            continue;
        const bool waited = orphan_waited(passed, stat);
        add(&known, Known{id, stat.start, waited});
        held = held || waited;
    }
    return held;
}

bool command_tree_holds(const sigset_t &passed, pid_t witness)
{
    // Only what a round signalled (and what its cleanup leaves behind) can
    // hold the tool up: a cleanup's process that outlives its parent comes
    // to the tool, which sees it among its children.
    bool holds = false;
    for (size_t at = 0; at < known.count; ++at)
        holds = (known.items[at].waited && lives(&known.items[at])) || holds;
    PidList<pid_t> children = pid_list<pid_t>(false);
    const bool whole = read_children_at_once(getpid(), 0, &children);
    holds = new_orphans_held(passed, witness, children) || holds;
    if (!holds && !whole) {  // before the tool ends, a list that no sibling's end shifted
        empty(&children);
        read_children(getpid(), 0, &children);
        holds = new_orphans_held(passed, witness, children);
    }
    release(&children);
    return holds;
}

void forget_command_tree()
{
    release(&known);
}

#else

bool command_tree_holds(const sigset_t &, pid_t)
{
    return false;
}

void forget_command_tree() {}

#endif
