// The thaw (Linux).

#include "thaw.h"

#ifdef __linux__

#include "delivery.h"
#include "witness.h"

void thaw(Round *round)
{
    // Walks last to first, so children are continued before their parents.
    for (size_t at = round->processes.count; at-- > 0;)
        deliver(round, &round->processes.items[at], THAWING);
    // The rescue ledger is cleared only after every process has been handled.
    note_all_continued();
}

#endif
