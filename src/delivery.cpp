// Every signal of a round (Linux): the stop, the signal, the continue.
//
// No pidfd is held beyond one call, so a tree larger than the descriptor
// limit works. Where no pidfd can be had (ENOSYS under valgrind, EMFILE,
// ENFILE), kill follows the check. The tool's own children need no pidfd:
// it reaps nothing during a round, so their ids hold.

#include "delivery.h"

#ifdef __linux__

#include "reach.h"
#include "witness.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifndef SYS_pidfd_open  // C library headers older than Linux 5.3
#define SYS_pidfd_send_signal 424
#define SYS_pidfd_open 434
#endif

// A process as checked: its pidfd (-1: none, or none needed), and its stat
// read after the pidfd was opened, so that a signal through the pidfd
// reaches the process whose stat was read.
struct Checked {
    int pidfd;
    bool read;
    ProcessStat stat;
};

static Checked check(const Round &round, const Process &process)
{
    Checked checked = {-1, false, {}};
    if (process.parent != round.self) {
        checked.pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.id, 0));
        const bool no_pidfd_to_be_had = errno == ENOSYS || errno == EMFILE || errno == ENFILE;
        if (checked.pidfd < 0 && !no_pidfd_to_be_had)
            return checked;  // ended
    }
    checked.read = read_process_stat(process.id, &checked.stat);
    return checked;
}

// Sends signal (0: none, the check alone) through the pidfd, or by id.
// Returns 0, or the error.
static int send(const Checked &checked, pid_t process, int signal)
{
    const long sent = checked.pidfd >= 0
                          ? syscall(SYS_pidfd_send_signal, checked.pidfd, signal, nullptr, 0)
                          : kill(process, signal);
    return sent == 0 ? 0 : errno;
}

static void done(const Checked &checked)
{
    if (checked.pidfd >= 0)
        close(checked.pidfd);
}

bool take_in(Round *round, Process *process, ProcessStat *stat)
{
    Checked checked = check(*round, *process);
    const bool ours = checked.read && (checked.stat.parent == process->parent ||
                                       checked.stat.parent == round->self);
    if (!ours) {
        done(checked);
        return false;
    }
    *stat = checked.stat;
    record_stat(*round, *stat, process);
    ProcessFacts facts = facts_of(*round, *process, stat);
    unsigned actions = decide(TAKING_IN, facts, round->facts);
    if ((actions & WALK_BELOW) != 0) {
        facts.below = reaches_below(round, process->id, stat->threads) ? BELOW_REACHED : BELOW_NONE;
        actions = decide(TAKING_IN, facts, round->facts);
    }
    // Noted first: should the tool die now, its witness continues it.
    if ((actions & STOP) != 0)
        note_stopping(process->id, stat->start);
    const bool stopped = (actions & STOP) != 0 && send(checked, process->id, SIGSTOP) == 0;
    done(checked);
    process->part = stopped            ? (process->reached ? FROZEN : GATE)
                    : process->reached ? FOUND
                                       : PASSED_OVER;
    return true;
}

unsigned deliver(Round *round, Process *process, Moment moment)
{
    // Nothing is opened or read for a process that the rules leave anyway.
    if (decide(moment, recorded_facts(*round, *process), round->facts) == LEAVE) {
        if (moment != THAWING)
            process->waited = false;
        return LEAVE;
    }
    Checked checked = check(*round, *process);
    const ProcessFacts facts = facts_of(*round, *process, checked.read ? &checked.stat : nullptr);
    const unsigned actions = decide(moment, facts, round->facts);
    const int signal = (actions & SIGNAL) != 0     ? round->facts.signal
                       : (actions & CONTINUE) != 0 ? SIGCONT
                                                   : 0;
    const int error = actions != LEAVE ? send(checked, process->id, signal) : 0;
    done(checked);
    if (moment != THAWING)
        process->waited = (actions & WAIT_FOR) != 0 && error == 0;
    return error == 0 ? actions : static_cast<unsigned>(LEAVE);
}

#endif
