#ifndef TOVIK_PROCESS_TREE_H
#define TOVIK_PROCESS_TREE_H

// The command's processes below the tool, as Linux's /proc tells them: what
// a SIGTERM or SIGHUP that the tool passes on reaches, and what the tool
// waits for afterwards. Elsewhere, and where /proc describes another PID
// namespace, the tree cannot be read: only the interpreter is signalled.

#include <signal.h>
#include <sys/types.h>

// Whether the tree can be read. When it can, every orphan that the command
// leaves behind becomes the tool's child from now on (a subreaper), so that
// the tree stays below the tool and the tool reaps it.
bool adopt_command_tree();

// One round of signal, as a process group would get it: every process below
// the tool that the signal reaches and that does not ignore it, as they are
// at this moment, is stopped, then signalled, then continued, children
// before parents. The interpreter (0 once reaped) always gets the signal.
// SIGHUP reaches only the tool's own session; SIGTERM every process.
void signal_command_tree(pid_t interpreter, int signal);

// Whether a process below the tool remains that one of the signals passed on
// (SIGTERM, SIGHUP) reaches and that does not ignore it: one that the tool
// waits for after its rounds.
bool command_tree_holds(const sigset_t &passed);

#endif
