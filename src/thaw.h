#ifndef TOVIK_THAW_H
#define TOVIK_THAW_H

// The thaw (Linux): what a round stopped is continued, and what it found
// paused and passed the signal to; the witness's rescue does the same
// should the tool die in the middle of a round (witness.h).

#include "round_state.h"

// Continues the processes of the round that its rules continue, children
// before parents, whatever a later pass saw of them: a parent that waits
// with WUNTRACED (a job-control shell) then finds its children running
// again, not stopped. Then clears the ledger of the rescue.
void thaw(Round *round);

#endif
