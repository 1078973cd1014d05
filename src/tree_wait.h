#ifndef TOVIK_TREE_WAIT_H
#define TOVIK_TREE_WAIT_H

// What the rounds tell the wait that follows them (command_tree_holds, in
// process_tree.h): a process that a round looked at, named by its id and
// start, and whether the tool waits for its end. A process that an earlier
// round signalled stays waited for.

#include <sys/types.h>

void remember_process(pid_t id, unsigned long long start, bool waited);

#endif
