#ifndef TOVIK_DELIVERY_H
#define TOVIK_DELIVERY_H

// Every signal of a round goes out here (Linux), to a process whose id has
// been checked to name the process that the round found: a pidfd is opened
// first, then its stat is read, and the signal goes through the pidfd.

#include "round_state.h"

// Looks at a process found for the first time (or whose id now names a
// process other than the one found before), and stops it when the round's
// rules say so. Returns false when it has ended, or its id has come to
// name a process below another parent.
bool take_in(Round *round, Process *process, ProcessStat *stat);

// Asks the round's rules what to do with process at moment (SIGNALLING,
// LATE_LOOK or THAWING) and does it: sends the signal, or SIGCONT, and
// marks whether the tool waits for the process. Returns what was done.
unsigned deliver(Round *round, Process *process, Moment moment);

#endif
