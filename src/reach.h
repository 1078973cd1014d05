#ifndef TOVIK_REACH_H
#define TOVIK_REACH_H

// What a signal to the command's process group would hit (Linux): the rule
// itself is in_reach (round_rules.h); here the facts it reads.

#include "round_state.h"

// Whether the signal of the round reaches a process that shows stat: in
// reach, and not ignoring it.
bool reaches(const Round &round, pid_t id, const ProcessStat &stat);

// Whether the signal reaches a process below process, as the tree is now:
// a child, or one further down below processes that it does not reach
// either (the subshell of a moment between an interpreter that ignores the
// signal and its workers). Each process walked is remembered with its
// answer, so that a chain is walked once in a round, however deep. A walk
// that keeps finding more (an ignoring job forking in a loop) is taken to
// have found one.
bool reaches_below(Round *round, pid_t process, long threads);

#endif
