#ifndef TOVIK_SENDER_H
#define TOVIK_SENDER_H

// Who sent a signal that the tool took: the tool alone, or its whole
// process group, as its witness tells (witness.h). The round asks this
// before it signals anything, and again before it continues what it
// stopped; the witness asks it of each copy that it gets; the wait asks it
// of a first signal after the interpreter's end.

#include <signal.h>
#include <sys/types.h>

// What the tool knows of a sending when it judges it.
struct SenderFacts {
    bool witness_held;      // the witness held a copy when read (0: there was none)
    bool held_before_thaw;  // not at first, but when read again before the continue
    bool enclosed;          // an enclosing tool of the same group passes it on to all below it
};

enum Sending {
    SENT_TO_TOOL,       // the round signals what the signal reaches
    SENT_TO_GROUP,      // what is in the group has it from the sender
    SENT_TO_ENCLOSING,  // the enclosing tool's round reaches all: none from this one
    SENT_BY_BOTH,       // to the tool, then to the group: the group's copy merged
                        // into the round's, and the tool's second copy is the same
};

Sending sending_of(const SenderFacts &facts);

// What the witness knows of a copy of a signal that it got.
struct CopyFacts {
    bool tool_has_one;  // the tool has the signal pending too
    bool tool_judging;  // the tool took a signal and has not yet judged it
    bool past_limit;    // stray_limit has passed since the copy came
};

enum CopyFate { KEEP_COPY, DROP_COPY, WAIT_FOR_TOOL };

CopyFate fate_of_copy(const CopyFacts &facts);

// When the round reads the witness: before it signals anything (for
// SIGINT and SIGQUIT before the freeze, see judged_before_freeze), and
// again before it continues what it stopped, when the first found none.
enum Reading { FIRST_READING, BEFORE_THAW };

bool judged_before_freeze(int signal);

// Reads the witness (0: none) and judges the sending of signal.
Sending judge_sending(pid_t witness, int signal, Reading reading);

// Whether a first signal that the tool takes after the interpreter has
// ended is still passed on: only when it went to the whole group, which may
// well end the interpreter before the tool takes its copy. One sent to the
// tool alone after the command's end is not passed on to what the
// interpreter left behind.
bool passed_on_after_the_end(pid_t witness, int signal);

// After a round for a sending that reached the whole group: the tool's own
// copy of signal, which may come after the round's start (timeout signals
// the tool, then the group), is taken as the same sending, not a further
// round, and a fresh witness with nothing pending takes over. Returns it.
pid_t close_sending(pid_t witness, int signal, const sigset_t &passed);

#endif
