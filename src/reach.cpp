// What a signal to the command's process group would hit (Linux): the facts
// of a process that the round's rules read, and whether the signal reaches
// a process below one that it does not reach.

#include "reach.h"

#ifdef __linux__

#include "round_limits.h"

static ParentPart part_of_parent(const Round &round, const Process &process)
{
    const Process *parent =
        process.parent == round.self ? nullptr : find(round.processes, process.parent);
    if (parent == nullptr)
        return PARENT_GONE;
    if (!parent->reached)
        return PARENT_NOT_REACHED;
    return parent->catches ? PARENT_CATCHES : PARENT_DEFAULT;
}

ProcessFacts recorded_facts(const Round &round, const Process &process)
{
    return ProcessFacts{process.part == FROZEN || process.part == GATE || process.part == PAUSED,
                        process.group,
                        process.session,
                        process.start,
                        process.ignores,
                        process.id == round.interpreter,
                        process.part,
                        process.parent_stopped,
                        BELOW_UNKNOWN,
                        part_of_parent(round, process),
                        process.waited,
                        true,
                        true};
}

ProcessFacts facts_of(const Round &round, const Process &process, const ProcessStat *stat)
{
    ProcessFacts facts = recorded_facts(round, process);
    const Showing shows = stat != nullptr ? showing(process.id, *stat) : SHOWS_ENDED;
    facts.shows_stopped = shows == SHOWS_STOPPED;
    facts.same_start = shows != SHOWS_ENDED && (process.start == 0 || stat->start == process.start);
    facts.same_parent =
        facts.same_start && (stat->parent == process.parent || stat->parent == round.self);
    if (stat != nullptr) {
        facts.group = stat->group;
        facts.session = stat->session;
        facts.start = stat->start;
        facts.ignores = ignores(*stat, round.facts.signal);
    }
    return facts;
}

Process found_process(pid_t id, pid_t parent, bool parent_stopped)
{
    return Process{id, parent, 0, 0, 0, 0, FOUND, false, false, false, parent_stopped, false};
}

void record_stat(const Round &round, const ProcessStat &stat, Process *process)
{
    process->start = stat.start;
    process->group = stat.group;
    process->session = stat.session;
    process->ignores = ignores(stat, round.facts.signal);
    process->catches = catches(stat, round.facts.signal);
    process->reached = reaches(round, process->id, stat);
}

bool reaches(const Round &round, pid_t id, const ProcessStat &stat)
{
    ProcessFacts facts = {};
    facts.group = stat.group;
    facts.session = stat.session;
    facts.interpreter = id == round.interpreter;
    return in_reach(facts, round.facts) && !ignores(stat, round.facts.signal);
}

// A process on the way down of reaches_below.
struct Frame {
    pid_t id;
    size_t begin;  // its children in the walk's stack: begin to end
    size_t next;
    size_t end;
};

inline pid_t id_of(const Frame &frame)
{
    return frame.id;
}

bool reaches_below(Round *round, pid_t process, long threads)
{
    const BelowAnswer *answer = find(round->below, process);
    if (answer != nullptr)
        return answer->reaches;
    PidList<Frame> frames = pid_list<Frame>(false);
    PidList<pid_t> *stack = &round->children;  // the children of every frame, in turn
    empty(stack);
    read_children(process, threads, stack);
    // Without room to walk, the answer that stops the process is the safe one.
    bool found = add(&frames, Frame{process, 0, 0, stack->count}) == nullptr;
    size_t walked = 0;
    while (!found && frames.count > 0) {
        Frame *frame = &frames.items[frames.count - 1];
        if (frame->next == frame->end) {  // nothing below this one that the signal reaches
            add(&round->below, BelowAnswer{frame->id, false});
            stack->count = frame->begin;
            --frames.count;
            continue;
        }
        const pid_t id = stack->items[frame->next++];
        answer = find(round->below, id);
        ProcessStat stat = {};
        if (answer != nullptr) {
            found = answer->reaches;
        } else if (++walked >= walk_limit) {
            found = true;
        } else if (read_process_stat(id, &stat) && showing(id, stat) != SHOWS_ENDED) {
            found = reaches(*round, id, stat);
            if (!found) {
                const size_t begin = stack->count;
                read_children(id, stat.threads, stack);
                found = add(&frames, Frame{id, begin, begin, stack->count}) == nullptr;
            }
        }
    }
    // What was found is reached from every process on the way down to it.
    for (size_t at = 0; found && at < frames.count; ++at)
        add(&round->below, BelowAnswer{frames.items[at].id, true});
    release(&frames);
    empty(stack);
    return found;
}

#endif
