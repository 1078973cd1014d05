#ifndef TOVIK_ROUND_STATE_H
#define TOVIK_ROUND_STATE_H

// What one round of signal keeps while it runs (Linux): the processes it
// found, each named by its id and start, with its part in the round, and
// the facts that the round's decisions read (round_rules.h).

#include "pid_list.h"
#include "proc_reading.h"
#include "round_rules.h"

#include <sys/types.h>

struct Process {
    pid_t id;
    pid_t parent;  // the one it was found below
    pid_t group;
    pid_t session;
    unsigned long long start;  // 0 until it has been looked at
    unsigned pass;             // the last pass that found it alive
    Part part;
    bool reached;         // the signal reaches it, and it does not ignore it
    bool ignores;         // the signal
    bool catches;         // it has a handler for the signal
    bool parent_stopped;  // found below a process that the round stopped, or the tool
    bool waited;          // the tool waits for its end after the round
};

inline pid_t id_of(const Process &process)
{
    return process.id;
}

// Whether the signal reaches a process below one that it does not reach
// itself, found once per round and process (reach.cpp).
struct BelowAnswer {
    pid_t id;
    bool reaches;
};

inline pid_t id_of(const BelowAnswer &answer)
{
    return answer.id;
}

struct Round {
    RoundFacts facts;  // the signal, the tool's group and session, the sending, the ticks
    pid_t self;
    pid_t interpreter;       // 0 once reaped
    pid_t witness;           // not part of the command, never signalled
    long long deadline;      // nothing new is looked for after it
    long long settle_limit;  // nor waited for to show stopped
    long long last_progress;
    bool cut;                    // the freeze ended with processes not yet read
    unsigned last_pass;          // the freeze's last: what it found alive is signalled
    PidList<Process> processes;  // in the order found: parents before children
    PidList<pid_t> order;        // the last pass's processes, in the order found
    PidList<pid_t> pending;      // stopped by this pass, not showing stopped yet
    PidList<pid_t> children;     // scratch
    PidList<BelowAnswer> below;  // reach.cpp's answers
};

// The facts of a process of the round, with its stat as read now (nullptr:
// none could be read, it has gone).
ProcessFacts facts_of(const Round &round, const Process &process, const ProcessStat *stat);

// The facts of a process as the round recorded them, taking its id to name
// it still: what the rules would do with it, before anything is read.
ProcessFacts recorded_facts(const Round &round, const Process &process);

// A Process for an id found below parent, not looked at yet.
Process found_process(pid_t id, pid_t parent, bool parent_stopped);

// Takes what stat shows into process, which it names.
void record_stat(const Round &round, const ProcessStat &stat, Process *process);

#endif
