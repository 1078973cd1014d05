// What a round of signal does with one process.
//
// A round passes a signal on as the kernel's signal to a process group would
// pass it: it reaches what exists at that moment, each process once, nothing
// outside the command, and leaves nothing stopped. The rules:
//
// Reach
//  1. SIGHUP reaches only the tool's session and SIGINT and SIGQUIT only its
//     process group, as a terminal's would; SIGTERM reaches every process.
//     The interpreter is always reached.
//  2. A process that ignores the signal is not reached.
// Taking in (the freeze)
//  3. A process below one that runs on (one that ignores the signal, another
//     user's, one that could not be stopped) is never stopped: its parent
//     would see the stop. It gets the signal alone.
//  4. Below a stopped parent (or the tool), a reached process is stopped.
//  5. Below a stopped parent, one that is not reached but has a process
//     below it that the signal reaches is stopped too, as a gate (never
//     signalled), unless it shows stopped already (a paused job stays
//     paused); then nothing below it can fork unseen.
// Signalling
//  6. What is not reached, and what has ended, gets nothing.
//  7. What a cut freeze missed gets the signal only when it started in a
//     tick before the signals went out, as a group's signal would have
//     reached it; one of that tick or later may be a cleanup that a trap
//     started at once, and is left to the wait.
//  8. Sent to the tool's process group: what is in that group has the
//     signal from its sender, and gets none from the tool. When an
//     enclosing tool of the same group passes it on (a nested run), nothing
//     gets it from this one.
//  9. What has the signal from its sender is waited for when it existed
//     when the signal came (it started in an earlier tick), or when it is a
//     cleanup (11).
// 10. Everything else that is reached gets the signal, once, and is waited
//     for. Its id must still name the process found: the same start, and
//     the same parent or the tool; else it is left (its id changed hands).
// Thawing
// 11. What the round stopped is continued, whatever became of it since:
//     the same start is enough (a process that moved to a nested tool, a
//     subreaper, must not stay stopped).
// 12. A reached process that was paused already (by its user) is continued
//     once it has the signal, from the tool or from its sender, or it would
//     wait for ever with the signal pending.
// Waiting (cleanups)
// 13. A process that started after the signal came is waited for when the
//     process that started it was reached and has a handler for the signal
//     (a trap or a C handler may start a cleanup); one that came to the
//     tool, its parent gone, when any process that the rounds reached has
//     one. One started by a process that dies of the signal, at once or
//     once it unblocks it (dash blocks every signal around its vfork, bash
//     blocks SIGTERM around each fork), is a worker that a group's signal
//     would not have reached: it is not waited for, and neither is a worker
//     that a supervisor which ignores the signal started anew.
//
// Where rule 13 meets the same facts for opposite cases, the tool errs thus:
//  - A program that takes the signal with sigwaitinfo or a signalfd (it has
//    it blocked, and no handler) looks like a shell in its fork window: the
//    cleanup it starts is not waited for, and may write after the tool has
//    ended.
//  - A shell that traps the signal and was in its fork window when the
//    signal came starts its worker after the signal: that worker is waited
//    for like the cleanup its trap starts, for as long as it runs. So is
//    any worker that comes to the tool after the signal while some process
//    that the signal reached catches it.

#include "round_rules.h"

#include <signal.h>

bool in_reach(const ProcessFacts &process, const RoundFacts &round)
{
    if (process.interpreter)
        return true;  // 1
    if (round.signal == SIGHUP)
        return process.session == round.session;  // 1
    if (round.signal == SIGINT || round.signal == SIGQUIT)
        return process.group == round.group;  // 1
    return true;                              // 1
}

bool older_than_the_signals(unsigned long long start, const RoundFacts &round)
{
    return start < round.signalled_tick;  // 7
}

static bool reached(const ProcessFacts &process, const RoundFacts &round)
{
    return in_reach(process, round) && !process.ignores;  // 2
}

static unsigned take_in(const ProcessFacts &process, const RoundFacts &round)
{
    if (!process.parent_stopped)
        return LEAVE;  // 3
    if (reached(process, round))
        return STOP;  // 4
    if (process.shows_stopped)
        return LEAVE;  // 5
    if (process.below == BELOW_UNKNOWN)
        return WALK_BELOW;                                 // 5
    return process.below == BELOW_REACHED ? STOP : LEAVE;  // 5
}

static bool is_cleanup(const ProcessFacts &process, const RoundFacts &round)
{
    if (process.parent != PARENT_GONE)
        return process.parent == PARENT_CATCHES;  // 13
    return round.some_catch;                      // 13
}

static unsigned pass_to(Moment moment, const ProcessFacts &process, const RoundFacts &round)
{
    if (!reached(process, round) || process.part == ENDED)
        return LEAVE;  // 6
    if (moment == LATE_LOOK && !older_than_the_signals(process.start, round))
        return LEAVE;  // 7
    if (!process.same_start || !process.same_parent)
        return LEAVE;  // 10
    const bool from_sender = round.sending == SENT_TO_ENCLOSING ||
                             (round.sending == SENT_TO_GROUP && process.group == round.group);  // 8
    if (!from_sender)
        return SIGNAL | WAIT_FOR;                                                          // 10
    const bool waited = process.start < round.arrived_tick || is_cleanup(process, round);  // 9
    return waited ? WAIT_FOR : LEAVE;
}

static unsigned thaw(const ProcessFacts &process)
{
    if (!process.same_start)
        return LEAVE;  // 11
    if (process.part == FROZEN || process.part == GATE)
        return CONTINUE;                                                 // 11
    return process.part == PAUSED && process.waited ? CONTINUE : LEAVE;  // 12
}

unsigned decide(Moment moment, const ProcessFacts &process, const RoundFacts &round)
{
    switch (moment) {
    case TAKING_IN:
        return take_in(process, round);
    case SIGNALLING:
    case LATE_LOOK:
        return pass_to(moment, process, round);
    case THAWING:
        return thaw(process);
    case WAITING:
        if (!reached(process, round))
            return LEAVE;  // 2
        return process.start < round.arrived_tick || is_cleanup(process, round) ? WAIT_FOR
                                                                                : LEAVE;  // 13
    }
    return LEAVE;
}
