// A round of signal through the command's processes (Linux): the freeze
// (snapshot.cpp), who sent the signal (sender.cpp), the signal once to what
// it reaches (delivery.cpp), a late look at what a cut freeze missed, the
// thaw (thaw.cpp), and what the wait set is told (wait_set.cpp). What the
// round does with each process is decided by round_rules.cpp.

#include "round.h"

#ifdef __linux__

#include "delivery.h"
#include "reach.h"
#include "round_limits.h"
#include "round_state.h"
#include "sender.h"
#include "snapshot.h"
#include "thaw.h"
#include "wait_set.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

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

// Passes the signal to every process of the last pass, and to the
// interpreter should the freeze not have found it.
static void signal_once(Round *round, unsigned last)
{
    bool interpreter_done = false;
    for (size_t at = 0; at < round->processes.count; ++at) {
        Process *process = &round->processes.items[at];
        if (process->pass != last)
            continue;
        deliver(round, process, SIGNALLING);
        interpreter_done = interpreter_done || process->id == round->interpreter;
    }
    ProcessStat stat = {};
    if (round->interpreter == 0 || interpreter_done ||
        !read_process_stat(round->interpreter, &stat))
        return;
    Process interpreter = found_process(round->interpreter, round->self, true);
    record_stat(*round, stat, &interpreter);
    deliver(round, &interpreter, SIGNALLING);
}

// Passes the signal to the children of parent that the last pass did not
// find and that are older than the signals (rule 7), and adds them to the
// round. Returns whether it found any. One that an earlier pass found may
// have moved since to a parent that the last pass read before it came
// (a process whose parent died of a group's signal goes to a nested tool,
// a subreaper): it is taken as found now, keeping what the round did to it.
static bool signal_late_children(Round *round, pid_t parent, unsigned long long parent_start)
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
        Process *known = find(round->processes, id);
        ProcessStat stat = {};
        if (id == round->witness || (known != nullptr && known->pass == round->last_pass) ||
            !read_process_stat(id, &stat) || !older_than_the_signals(stat.start, round->facts))
            continue;
        Process found = found_process(id, stat.parent, false);
        record_stat(*round, stat, &found);
        const bool stopped_by_round = known != nullptr && known->start == stat.start &&
                                      (known->part == FROZEN || known->part == GATE);
        // Paused by its user: continued with the rest, or it would wait for
        // ever with the signal pending.
        found.part = stopped_by_round                     ? known->part
                     : !found.reached                     ? PASSED_OVER
                     : showing(id, stat) == SHOWS_STOPPED ? PAUSED
                                                          : FOUND;
        found.pass = round->last_pass;
        Process *added = known != nullptr ? known : add(&round->processes, found);
        if (added != nullptr) {
            *added = found;
            deliver(round, added, LATE_LOOK);
        }
        found_any = true;
    }
    empty(&round->children);
    return found_any;
}

// Whether the process of the round still lives under its id.
static bool is_still(const Process &process)
{
    ProcessStat stat = {};
    return read_process_stat(process.id, &stat) && stat.start == process.start &&
           showing(process.id, stat) != SHOWS_ENDED;
}

// After a cut freeze: what it did not find (one that a process still
// running forked meanwhile, a child of one that ended, which came to the
// tool) gets the signal as the rules say. The first sweeps look below the
// tool and every process again (a fork in progress may have returned
// meanwhile), the later ones below what the sweep before found, down to the
// bottom of what the freeze missed. Only processes older than the signals
// count, so the sweeps come to an end.
static void signal_late_finds(Round *round)
{
    size_t found_from = 0;  // what the sweep before found: from here on
    for (int sweep = 0;; ++sweep) {
        const bool again = sweep < late_full_sweeps;
        bool more = again && signal_late_children(round, round->self, 0);
        const size_t count = round->processes.items == nullptr ? 0 : round->processes.count;
        for (size_t at = again ? 0 : found_from; at < count; ++at) {
            const Process process = round->processes.items[at];  // the list grows
            if (process.start != 0 && is_still(process) &&
                signal_late_children(round, process.id, process.start))
                more = true;
        }
        if (!more)
            return;
        found_from = count;
    }
}

// Whether a process that the signal reached has a handler for it, in this
// round or an earlier one: a cleanup may come of it (rule 13).
static bool some_reached_catches(const Round &round)
{
    for (size_t at = 0; at < round.processes.count; ++at) {
        const Process &process = round.processes.items[at];
        if (process.reached && process.catches)
            return true;
    }
    return rounds_reached_a_catcher(round.facts.signal);
}

// Tells the wait set what the round looked at: what it signalled (or the
// sender reached) is waited for, what it passed over is not, unless an
// earlier round signalled it.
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
    remember_round(round.facts.signal, round.facts.arrived_tick, round.facts.some_catch);
}

static Round start_round(pid_t interpreter, int signal, pid_t witness)
{
    const long long arrival = microseconds_now();
    return Round{RoundFacts{signal, getpgrp(), getsid(0), SENT_TO_TOOL, ticks_now(), 0, false},
                 getpid(),
                 interpreter,
                 witness,
                 arrival + freeze_deadline_us,
                 arrival + settle_limit_us,
                 arrival,
                 false,
                 0,
                 pid_list<Process>(true),
                 pid_list<pid_t>(false),
                 pid_list<pid_t>(false),
                 pid_list<pid_t>(false),
                 pid_list<BelowAnswer>(true)};
}

static void end_round(Round *round)
{
    release(&round->processes);
    release(&round->order);
    release(&round->pending);
    release(&round->children);
    release(&round->below);
}

bool signal_command_tree(pid_t interpreter, int signal, pid_t witness)
{
    Round round = start_round(interpreter, signal, witness);
    if (judged_before_freeze(signal)) {
        round.facts.sending = judge_sending(witness, signal, FIRST_READING);
        if (round.facts.sending != SENT_TO_TOOL)
            return true;  // a terminal's: nothing is stopped for it, nor passed on
    }
    const unsigned last = freeze(&round);
    if (!judged_before_freeze(signal))
        round.facts.sending = judge_sending(witness, signal, FIRST_READING);
    round.facts.some_catch = some_reached_catches(round);
    round.facts.signalled_tick = ticks_now();
    signal_once(&round, last);
    if (round.cut)
        signal_late_finds(&round);
    const bool by_both = round.facts.sending == SENT_TO_TOOL &&
                         judge_sending(witness, signal, BEFORE_THAW) == SENT_BY_BOTH;
    thaw(&round);
    remember(round);
    end_round(&round);
    return round.facts.sending != SENT_TO_TOOL || by_both;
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
