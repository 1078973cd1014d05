#ifndef TOVIK_ROUND_LIMITS_H
#define TOVIK_ROUND_LIMITS_H

// Every bound of a round of signal and of the wait after it, in one place,
// each with the case that set it, and the clock they are measured by.
// Nothing here is read at run time: the tool has no configuration.

#include <stddef.h>
#include <time.h>

// The clock of the round and the wait: microseconds on a monotonic clock.
inline long long microseconds_now()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The freeze looks for new processes until this long after the signal
// came: a job that forks without end would otherwise hold it for ever.
const long long freeze_deadline_us = 500000;

// ... or until nothing new that the signal reaches was found for this
// long: a tree that has stopped growing needs no more passes.
const long long freeze_quiet_us = 50000;

// A process that the round stopped is waited for until it shows stopped,
// up to this long after the signal came: one stopped inside a fork links
// its child only when the fork returns (a child missed so was never
// signalled, and waited for for ever: 1 in 20 runs of the tight-loop test
// under load). A vfork parent whose child the round stopped never shows
// stopped; it meets this limit.
const long long settle_limit_us = 3000000;

// A process just stopped gets this many yields, then sleeps of this many
// nanoseconds, to show it: one pass then goes down a deep tree.
const int yields_before_sleeping = 50;
const long stopped_sleep_ns = 200000;

// A walk down processes that ignore the signal, looking for one below that
// it reaches, takes this many to have found one: an ignoring job that forks
// in a loop would never let it end.
const size_t walk_limit = 65536;

// The late look after a cut freeze reads every process again this many
// times (a fork in progress may have returned meanwhile), then only below
// what the sweep before found.
const int late_full_sweeps = 3;

// The wait after a round looks at what it waits for first this long after
// it, doubling up to the longest: a grandchild's end sends no SIGCHLD.
const long long look_first_us = 20000;
const long long look_longest_us = 160000;

// A witness just started is awaited until it shows its name, at most this
// long, before the old one ends: a nested tool then always finds one.
const long witness_await_s = 2;

// The witness drops a copy of a signal that the tool did not get too
// within this many milliseconds: it was sent to the witness alone. A
// sending to the group reaches both in one system call; a service manager
// that signals each process of a control group in turn, moments apart.
const long stray_limit_ms = 1000;

// The ledger of what a round stopped, shared with the witness for the
// rescue: pages are taken only as entries fill them (130,000 processes).
const size_t ledger_bytes = size_t{2} * 1024 * 1024;

// How far up the tool looks for an enclosing tool of its process group.
const int enclosing_depth = 256;

// The witness closes descriptors up to this one where close_range is
// missing (kernels before 5.9) and the limit is higher or unlimited.
const long highest_descriptor_closed = 65536;

#endif
