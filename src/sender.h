#ifndef TOVIK_SENDER_H
#define TOVIK_SENDER_H

// Who sent a signal that the tool took: the tool alone, or its whole
// process group, as its witness tells (witness.h). The round asks this
// before it signals anything, and again before it continues what it
// stopped; the witness asks it of each copy that it gets.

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
    bool tool_has_one;   // the tool has the signal pending too
    bool tool_judging;   // the tool took a signal and has not yet judged it
    bool past_limit;     // stray_limit has passed since the copy came
};

enum CopyFate { KEEP_COPY, DROP_COPY, WAIT_FOR_TOOL };

CopyFate fate_of_copy(const CopyFacts &facts);

// How long the witness waits for the tool to get a copy of a signal that
// it got itself before it takes it for one sent to it alone, in
// milliseconds. A sending to the group reaches both in one system call; a
// service manager that signals each process of a control group in turn
// reaches them moments apart. A sending to the witness alone followed
// within this time by one to the tool alone passes for one to the group.
const long stray_limit_ms = 1000;

#endif
