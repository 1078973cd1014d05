#ifndef TOVIK_TREE_WAIT_H
#define TOVIK_TREE_WAIT_H

// What the rounds tell the wait that follows them (command_tree_holds, in
// process_tree.h): a process that a round looked at, named by its id and
// start, and whether the tool waits for its end. A process that an earlier
// round signalled stays waited for.

#include <sys/types.h>

void remember_process(pid_t id, unsigned long long start, bool waited);

// What a round of signal tells the wait: the clock tick in which the tool
// took the signal, and whether a process that it reached has a handler for
// it (cleanup_rule.h).
void remember_round(int signal, unsigned long long arrived_tick, bool reached_a_catcher);

// Whether a process that a round of signal reached had a handler for it.
bool rounds_reached_a_catcher(int signal);

#endif
