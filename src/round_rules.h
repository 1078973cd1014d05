#ifndef TOVIK_ROUND_RULES_H
#define TOVIK_ROUND_RULES_H

// What a round of signal does with one process, decided from facts alone:
// no /proc, no clock. The round gathers the facts (round.cpp, snapshot.cpp,
// thaw.cpp, wait_set.cpp) and asks at each moment; round_rules.cpp numbers
// the rules, and tests/decision_test.cpp holds a table of them.

#include "sender.h"

#include <sys/types.h>

// A process's part in the round.
enum Part {
    FOUND,        // found; not stopped: new, or below a parent that runs on (signalled alone)
    FROZEN,       // stopped by the round, which signals and continues it
    GATE,         // stopped by the round though the signal does not reach it, for those below
    PAUSED,       // reached, stopped already (by its user), below a parent that runs on
    PASSED_OVER,  // beyond the signal's reach, or ignoring it: neither stopped nor signalled
    ENDED,        // seen ended, or its id names another process now
};

// When the round asks.
enum Moment {
    TAKING_IN,   // a process found for the first time, in the freeze
    SIGNALLING,  // each process of the last pass, once the sender is known
    LATE_LOOK,   // a process that a cut freeze missed, found after the signals went out
    THAWING,     // each process of the round, before the round ends
    WAITING,     // a process that came to the tool, its parent gone, after a round
};

// What the tool knows of the parent of a process that started after the
// signal came.
enum ParentPart {
    PARENT_GONE,         // ended before the tool saw the process: it came to the tool
    PARENT_NOT_REACHED,  // the signal did not reach it (ignored, beyond its reach)
    PARENT_DEFAULT,  // reached, at the signal's default: it dies of it, at once or once unblocked
    PARENT_CATCHES,  // reached, with a handler of its own (a trap, a C handler)
};

// Whether the signal reaches a process below one that it does not reach.
enum Below { BELOW_UNKNOWN, BELOW_REACHED, BELOW_NONE };

struct ProcessFacts {
    // Its stat, as read now.
    bool shows_stopped;  // every thread shows stopped
    pid_t group;
    pid_t session;
    unsigned long long start;  // clock ticks after boot
    bool ignores;              // the signal
    bool interpreter;
    // What the round recorded.
    Part part;
    bool parent_stopped;  // found below a process that the round stopped, or the tool
    Below below;
    ParentPart parent;  // what its parent did with the signal
    bool waited;        // got the signal (or is a cleanup), as delivered: the tool waits for it
    // Whether its id still names the process found: the same start, and the
    // same parent (or the tool, to which an orphan comes).
    bool same_start;
    bool same_parent;
};

struct RoundFacts {
    int signal;
    pid_t group;    // the tool's
    pid_t session;  // the tool's
    Sending sending;
    unsigned long long arrived_tick;    // the tick in which the tool took the signal
    unsigned long long signalled_tick;  // the tick in which the signals began to go out
    bool some_catch;                    // a process that the signal reached has a handler for it
};

// What the round does: a set of these, or LEAVE.
enum Action {
    LEAVE = 0,
    STOP = 1,
    SIGNAL = 2,
    CONTINUE = 4,
    WAIT_FOR = 8,     // also without SIGNAL: it has the signal from its sender, or is a cleanup
    WALK_BELOW = 16,  // ask again, once it is known whether the signal reaches below it
};

unsigned decide(Moment moment, const ProcessFacts &process, const RoundFacts &round);

// Whether a process that started at start existed when the signals went
// out, as far as clock ticks tell (rule 7).
bool older_than_the_signals(unsigned long long start, const RoundFacts &round);

// Whether the signal reaches a process at all: SIGHUP stays in the tool's
// session, SIGINT and SIGQUIT in its process group, as a terminal's would;
// the interpreter is always reached.
bool in_reach(const ProcessFacts &process, const RoundFacts &round);

#endif
