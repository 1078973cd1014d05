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
// at this moment, is stopped, then signalled once, then continued, children
// before parents. When the signal went to the tool's whole process group
// (witness, the tool's own child that is no part of the command, has it
// pending), what is still in that group has it already and gets it from
// its sender alone; the round then returns true. The interpreter (0 once
// reaped) always gets the signal. SIGHUP reaches only the tool's own
// session; SIGTERM every process.
bool signal_command_tree(pid_t interpreter, int signal, pid_t witness);

// Whether a process remains that a round signalled (or that the sending
// reached), or that its cleanup started: what the tool waits for after its
// rounds. passed holds the signals passed on (SIGTERM, SIGHUP).
bool command_tree_holds(const sigset_t &passed, pid_t witness);

// Lets go of what the rounds remembered, at the end of the run.
void forget_command_tree();

#endif
