// Who sent a signal: the tool alone, or its whole process group.
//
// Caveats: what this cannot tell.
//  - A pending standard signal is one bit, and siginfo names the sender but
//    not whether it signalled one process or a group. A sending to the
//    group and one to the tool alone close together (within the witness's
//    judgement of its copy) come through as one sending to the group.
//  - A sender that signals each process in turn (a service manager
//    stopping a control group) looks like a sending to the group; the
//    processes that left the group get the signal from it and from the
//    tool.
//  - A witness that something else killed is started anew when the tool
//    has reaped it: a sending to the group in between finds no copy in
//    any witness and passes for one to the tool alone.
//  - timeout(1) signals the tool, then its group. A group copy that lands
//    while the round holds the processes stopped merges with the round's
//    own; one that lands after the continue reaches them a second time.
//
// The round reads the witness for SIGINT and SIGQUIT before any freeze: a
// terminal's Ctrl-C reaches the whole foreground group, which must not be
// stopped and continued for nothing. For SIGTERM and SIGHUP it reads it
// after the freeze, by which time a group's copy that came just after the
// tool's has landed too. The rules of sending_of:
//  1. A witness that holds a copy: the group's sending.
//  2. The same, with an enclosing tool of the same group that passes the
//     signal on: that tool's round reaches this command too.
//  3. No copy at first, but one before the continue: the group's copy came
//     after the tool's (timeout) and merged into what the round sent.
//  4. Otherwise (also with no witness) the tool alone got it.
//
// The rules of fate_of_copy, for the witness:
//  5. A copy that the tool got too, or that came while the tool judges a
//     signal it took, is the group's: kept, for the tool to read.
//  6. One that the tool has not got by the limit was sent to the witness
//     alone (a kill of a stray-looking sigwitness): dropped, or the next
//     signal sent to the tool alone would pass for one sent to the group.

#include "sender.h"

#include "witness.h"

#include <errno.h>
#include <time.h>

Sending sending_of(const SenderFacts &facts)
{
    if (facts.witness_held)
        return facts.enclosed ? SENT_TO_ENCLOSING : SENT_TO_GROUP;  // 1, 2
    if (facts.held_before_thaw)
        return SENT_BY_BOTH;  // 3
    return SENT_TO_TOOL;      // 4
}

CopyFate fate_of_copy(const CopyFacts &facts)
{
    if (facts.tool_has_one || facts.tool_judging)
        return KEEP_COPY;                                 // 5
    return facts.past_limit ? DROP_COPY : WAIT_FOR_TOOL;  // 6
}

bool judged_before_freeze(int signal)
{
    return signal == SIGINT || signal == SIGQUIT;
}

Sending judge_sending(pid_t witness, int signal, Reading reading)
{
    if (reading == FIRST_READING && judged_before_freeze(signal))
        let_sendings_land();
    const bool held = witness_holds(witness, signal);
    if (reading == BEFORE_THAW)
        return sending_of(SenderFacts{false, held, false});
    return sending_of(SenderFacts{held, false, held && enclosing_tool_in_group(signal)});
}

bool passed_on_after_the_end(pid_t witness, int signal)
{
    return judge_sending(witness, signal, FIRST_READING) != SENT_TO_TOOL;
}

pid_t close_sending(pid_t witness, int signal, const sigset_t &passed)
{
    sigset_t copy;
    sigemptyset(&copy);
    sigaddset(&copy, signal);
    const struct timespec no_time = {0, 0};
    while (sigtimedwait(&copy, nullptr, &no_time) == -1 && errno == EINTR) {
    }
    return replace_witness(witness, passed);
}
