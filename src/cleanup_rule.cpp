// Whether a process first seen after a signal went out is waited for.
//
// Clock ticks (10 ms) cannot tell a cleanup from a worker: both start after
// the signal. What tells them apart is the process that started it. One
// that dies of the signal at its default runs no code on it: what it starts
// after the signal came is no answer to it. That holds also when it had the
// signal blocked when the round reached it (dash blocks every signal around
// its vfork, bash blocks SIGTERM around each fork): it starts its worker,
// unblocks, and dies, and under a signal to the process group that worker
// would run on. One that catches the signal (a trap, a C handler) may start
// a cleanup, and the tool waits for what it starts.
//
// The rules:
//  1. A process that the signal does not reach, or that ignores it, is not
//     waited for.
//  2. One that started in a tick before the tool took the signal existed
//     when it came: it got the signal, and is waited for.
//  3. One whose parent the tool knows is waited for when that parent was
//     reached and catches the signal.
//  4. One that came to the tool, its parent gone, is waited for when some
//     process that the rounds reached catches the signal: the tool cannot
//     tell whose it was.
//
// Where the same facts stand for opposite cases, the tool errs thus:
//  - A program that takes the signal with sigwaitinfo or a signalfd (it has
//    it blocked, and no handler) looks like a shell in its fork window: the
//    cleanup it starts is not waited for, and may write after the tool has
//    ended.
//  - A shell that traps the signal and was in its fork window when the
//    signal came starts its worker after the signal: that worker is waited
//    for like the cleanup its trap starts, for as long as it runs. So is
//    any worker that comes to the tool after the signal while some process
//    that the signal reached catches it.

#include "cleanup_rule.h"

bool waits_for_newcomer(const Newcomer &process)
{
    if (!process.reached)
        return false;  // 1
    if (process.started_before)
        return true;  // 2
    if (process.parent != PARENT_GONE)
        return process.parent == PARENT_CATCHES;  // 3
    return process.some_reached_catches;          // 4
}
