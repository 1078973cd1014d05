#ifndef TOVIK_PROC_READING_H
#define TOVIK_PROC_READING_H

// What Linux's /proc tells of a process: its stat line, how its threads
// show, and its children, read so that no live child is lost.

#include "pid_list.h"

#include <sys/types.h>

struct ProcessStat {
    char state;  // R, S, D, T (stopped), t (traced), Z (zombie), ...
    pid_t parent;
    pid_t group;
    pid_t session;
    long threads;
    unsigned long long start;    // clock ticks after boot: with the id, names the process
    unsigned long long ignored;  // the signals 1 to 32 at SIG_IGN, bit n - 1 for signal n
    unsigned long long caught;   // the signals 1 to 32 with a handler, likewise
};

bool read_process_stat(pid_t process, ProcessStat *stat);

bool ignores(const ProcessStat &stat, int signal);
bool catches(const ProcessStat &stat, int signal);

// Whether process has signal pending: sent to it, or to its first thread.
bool has_pending(pid_t process, int signal);

// Whether process shows name (its comm): 1, 0, or -1 when it has gone.
int shows_name(pid_t process, const char *name);

// The length of the calling process's command line, as /proc shows it
// (its arguments with their NULs), or 0.
size_t own_command_line_length();

enum Showing { SHOWS_RUNNING, SHOWS_STOPPED, SHOWS_ENDED };

// How the threads of process show. A thread-group leader that has exited
// while other threads run shows Z: the process has not ended until they have.
Showing showing(pid_t process, const ProcessStat &stat);

// Adds the children of process (with threads threads; 0 when unknown) to
// children. A child belongs to the thread that started it. A children file
// longer than one read is not trusted: the kernel resumes a read by
// position, so a sibling's end between two reads shifts a live child out
// of it. Such a list is taken from a scan of /proc by parent instead, which
// lists every process that lives through it. Returns false when /proc
// could not be read.
bool read_children(pid_t process, long threads, PidList<pid_t> *children);

// Like read_children, but returns false instead of scanning /proc when a
// children file takes more than one read: for a caller that looks again
// soon and scans only when the answer matters.
bool read_children_at_once(pid_t process, long threads, PidList<pid_t> *children);

// The clock ticks after boot of this moment, as /proc counts a start time.
unsigned long long ticks_now();

#endif
