// What the tool waits for after its rounds (Linux): what a round
// signalled, or what the sending to the group reached, and what their
// cleanups leave behind. Only these are looked at, never the whole tree.

#include "tree_wait.h"
#include "process_tree.h"

#ifdef __linux__

#include "pid_list.h"
#include "proc_reading.h"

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

void remember_process(pid_t id, unsigned long long start, bool waited)
{
    Known *entry = add(&known, Known{id, start, false});
    if (entry == nullptr)
        return;
    if (entry->start != start)
        *entry = Known{id, start, false};
    entry->waited = entry->waited || waited;
}

// Whether a process that shows stat is one that a signal in passed reaches
// and that does not ignore it. SIGHUP alone does not reach past the tool's
// session.
static bool passed_reaches(const sigset_t &passed, pid_t session, const ProcessStat &stat)
{
    const bool term = sigismember(&passed, SIGTERM) == 1;
    const bool hangup = sigismember(&passed, SIGHUP) == 1;
    return (term && !ignores(stat, SIGTERM)) ||
           (hangup && stat.session == session && !ignores(stat, SIGHUP));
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
    const pid_t session = getsid(0);
    for (size_t i = 0; i < children.count; ++i) {
        const pid_t id = children.items[i];
        ProcessStat stat = {};
        if (id == witness || find(known, id) != nullptr || !read_process_stat(id, &stat) ||
            showing(id, stat) == SHOWS_ENDED)
            continue;
        const bool waited = passed_reaches(passed, session, stat);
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
