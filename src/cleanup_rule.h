#ifndef TOVIK_CLEANUP_RULE_H
#define TOVIK_CLEANUP_RULE_H

// Whether the tool waits for a process that it first sees once a signal
// that it passed on has gone out: one that got the signal, or a cleanup
// that a process which got it started, is waited for; a worker started
// after the signal, which a signal to a process group would not have
// reached either, is not.

// What the process's parent did with the signal, as far as the tool knows.
enum ParentPart {
    PARENT_GONE,         // ended before the tool saw the process: it came to the tool
    PARENT_NOT_REACHED,  // the signal did not reach it (ignored, beyond its reach)
    PARENT_DEFAULT,      // reached, at the signal's default: it dies of it, at once or once unblocked
    PARENT_CATCHES,      // reached, with a handler of its own (a trap, a C handler)
};

struct Newcomer {
    bool reached;               // the signal reaches the process, and it does not ignore it
    bool started_before;        // started in a clock tick before the tool took the signal
    ParentPart parent;
    bool some_reached_catches;  // a process that the rounds reached had a handler for it
};

bool waits_for_newcomer(const Newcomer &process);

#endif
