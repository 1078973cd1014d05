#ifndef TOVIK_WITNESS_H
#define TOVIK_WITNESS_H

// A small process in the tool's process group that blocks every signal, so
// that a signal sent to the whole group stays pending in it: it tells a
// signal sent to the group (kill %job, kill -TERM -PGID, timeout, a
// terminal's hangup) from one sent to the tool alone, which siginfo does
// not. It holds no descriptor, is no part of the command, and ends with
// the tool, after continuing what a round of the tool's had stopped.

#include <sys/types.h>

#include <signal.h>

// Starts a witness for the signals in passed (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT) that the tool passes on: it ignores the others, so that a signal
// to the group leaves none of them pending, and a nested tool sees which
// ones this tool takes. A copy that the tool does not get too (a kill of
// the witness alone) it drops once it has waited stray_limit_ms for the
// tool's (sender.h). Returns its id, or 0 when none could be started.
pid_t start_witness(const sigset_t &passed);

// Whether the witness has signal pending, as a signal to its process group
// leaves it.
bool witness_holds(pid_t witness, int signal);

// What the witness reads of the tool's signals, to tell a copy of a
// sending that reached the tool too from one sent to the witness alone:
// each signal that the tool takes is noted at once, and once the tool has
// judged what it took, all of it is.
void note_signal_taken();
void note_signals_judged();

// Returns once a sending to a process group that is under way has reached
// every process of the group.
void let_sendings_land();

// Whether the tool runs below another of its kind, in the same process
// group, whose live witness does not ignore signal: a sending of it to that
// group has reached the enclosing tool too, which passes it on to all below
// it, this tool's command included.
bool enclosing_tool_in_group(int signal);

// The ledger of what a round has stopped, which the witness reads should
// the tool die (SIGKILL) before the round has continued it: the witness
// then continues each process listed that is still the one noted. A process
// is noted before its stop, and the ledger is cleared once the round has
// continued what it stopped.
void note_stopping(pid_t process, unsigned long long start);
void note_all_continued();

// Starts a fresh witness, with nothing pending, in place of old: the new
// one is awaited until it has set itself up and shows its name (at most
// two seconds) before old ends, so that a nested tool looking for this
// tool's witness always finds one. Returns the new one's id, or 0.
pid_t replace_witness(pid_t old, const sigset_t &passed);

// Ends the witness (0: none, or reaped already) and reaps it: a witness
// left to die after the tool would come to the tool's caller, if that is a
// subreaper (a service manager, a container's init), as a zombie that it
// never asked for.
void end_witness(pid_t witness);

// The same in two steps, so that the witness's exit overlaps the tool's own
// work in between: dismiss_witness kills it, reap_dismissed_witness reaps
// it, and must follow before the tool ends.
void dismiss_witness(pid_t witness);
void reap_dismissed_witness();

#endif
