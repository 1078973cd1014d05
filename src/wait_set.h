#ifndef TOVIK_WAIT_SET_H
#define TOVIK_WAIT_SET_H

// The wait set (Linux): what the tool waits for after its rounds. What a
// round signalled, or what the sending to the group reached, and what their
// cleanups leave behind; only these are looked at, never the whole tree.

#include <signal.h>
#include <sys/types.h>

// What a round tells the wait: a process that it looked at, named by its id
// and start, and whether the tool waits for its end. A process that an
// earlier round signalled stays waited for.
void remember_process(pid_t id, unsigned long long start, bool waited);

// What a round of signal tells the wait: the clock tick in which the tool
// took the signal, and whether a process that it reached has a handler for
// it (cleanup_rule.h).
void remember_round(int signal, unsigned long long arrived_tick, bool reached_a_catcher);

// Whether a process that a round of signal reached had a handler for it.
bool rounds_reached_a_catcher(int signal);

// Whether a process remains that a round signalled (or that the sending
// reached), or that its cleanup started (round_rules.h, rule 13): what the
// tool waits for after its rounds. passed holds the signals passed on.
bool command_tree_holds(const sigset_t &passed, pid_t witness);

// Lets go of what the rounds remembered, at the end of the run.
void forget_command_tree();

#endif
