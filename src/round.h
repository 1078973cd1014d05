#ifndef TOVIK_ROUND_H
#define TOVIK_ROUND_H

// A round of signal through the command's processes below the tool, as
// Linux's /proc tells them, as a signal to a process group would reach
// them. Elsewhere, and where /proc describes another PID namespace, the
// tree cannot be read: only the interpreter is signalled.

#include <sys/types.h>

// Whether the tree can be read. When it can, every orphan that the command
// leaves behind becomes the tool's child from now on (a subreaper), so that
// the tree stays below the tool and the tool reaps it.
bool adopt_command_tree();

// One round of signal: every process below the tool that the signal reaches
// and that does not ignore it, as they are at this moment, is stopped, then
// signalled once, then continued, children before parents, as the rules of
// round_rules.h say. The interpreter (0 once reaped) is always reached.
// Returns true when the tool's own copy of the signal, should another come,
// is the same sending: it went to the tool's whole process group, as the
// witness tells (sender.h).
bool signal_command_tree(pid_t interpreter, int signal, pid_t witness);

#endif
