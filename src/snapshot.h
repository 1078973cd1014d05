#ifndef TOVIK_SNAPSHOT_H
#define TOVIK_SNAPSHOT_H

// The freeze (Linux): the processes of the command found and stopped, pass
// by pass, until a pass finds nothing new that the signal reaches and
// nothing ended since the pass before, or nothing changed for a while, or
// the deadline has come (round_limits.h). A last pass then settles what
// the round stopped, and the freeze ends at the settle limit however the
// tree behaves.

#include "round_state.h"

// Freezes the tree into round->processes. Returns the number of the last
// pass: the processes that it found alive carry it. round->cut tells
// whether processes were read before they showed stopped (or could not be
// noted), so that what the last pass missed is left to a late look.
unsigned freeze(Round *round);

#endif
