// What the tests of the command's process tree, and the helper programs of
// their commands, read of processes in /proc, and how the tests end what a
// test left running. Nothing here needs the test framework.
#ifndef TOVIK_TESTS_PROCESS_PROBE_H
#define TOVIK_TESTS_PROCESS_PROBE_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The bytes of /proc/PID/FILE, or nothing when it cannot be read (the
// process has gone).
std::optional<std::string> proc_file(pid_t pid, const std::string &file);

// A sleep's duration that no other test uses, to find its processes by: the
// test's process id and number at fixed widths, so that no test's duration
// holds another's.
std::string unique_duration(int number);

// The process ids whose arguments, joined by blanks, hold text.
std::vector<pid_t> processes_with(const std::string &text);

// The fields of a process's stat line from its state on (the state is field
// 0 here, the parent 1, the group 2, the session 3), empty once it has gone.
std::vector<std::string> stat_fields(pid_t pid);

// The state letter of a process (R, S, T, Z, ...), or '?' when it has gone.
char state_of(pid_t pid);

// Field n of stat_fields as a number, 0 when the process has gone.
pid_t stat_number(pid_t pid, size_t n);

// The state letter of one thread of a process, '?' when it has gone.
char thread_state_of(pid_t pid, pid_t thread);

// A signal mask of the text of /proc/PID/status by the name of its line
// (SigPnd, ShdPnd, SigBlk, SigIgn, SigCgt), 0 when there is no such line.
unsigned long long status_mask(const std::string &status, const std::string &name);

// The position at which a process has the file path open, -1 when it has
// not (or has gone).
long file_position(pid_t pid, const std::string &path);

// Whether a state is a stop by signal (T), as the round's SIGSTOP or a
// user's leaves a process. A tracing stop (t) is a tracer's and passes: in
// the sanitizer build each helper program, as it exits, stops itself that
// way for its leak check.
bool stopped_by_signal(char state);

// Ends what a test left running: SIGKILL to every process with text in its
// arguments. Returns the first of them with their states and parents
// ("PID:STATE<PARENT ...", and how many were stopped by signal), "" for
// none.
std::string end_leftovers(const std::string &text);

#endif
