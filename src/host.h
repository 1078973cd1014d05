#ifndef TOVIK_HOST_H
#define TOVIK_HOST_H

// What differs between hosts: binding a standard stream to a capture file,
// writing a line into it, reaching the console after standard output was
// rebound, starting the command interpreter, and ending the process the way
// the command ended. host_posix.cpp and host_windows.cpp implement it.

#include <stdio.h>

// Makes the tool's own failed writes (to a full disk, past a file-size limit,
// into a pipe without reader) come back as errors instead of signals that
// would end it: called once, first thing. The command still starts with
// those signals as the tool's caller left them.
void guard_own_writes();

// Rebinds stream (stderr or stdout) to the file name, opened for appending
// only and created when absent, so that descriptor 2 or 1 (and on Windows
// the process's standard handle) refer to it and a process started later
// inherits it. Returns false when the file cannot be opened; the stream's
// previous destination is closed either way.
bool bind_capture_file(const char *name, FILE *stream);

// Writes text and a line end (CR LF on Windows) to the file behind stream,
// past its buffer, with one write call: one atomic append, whoever else
// appends to the file. Returns false unless the whole line was written.
bool write_line(FILE *stream, const char *text);

// A private copy of the console (standard output as the tool was started),
// taken before standard output is rebound; it never reaches the command.
// Returns -1 when there is none.
int keep_console();

// Writes text to the copy of the console, then closes the copy.
void tell_console(int console, const char *text);

// Closes the copy of the console unused.
void drop_console(int console);

// Why no interpreter could be started: kind is ENOENT, E2BIG, ENOEXEC or
// ENOMEM when the reason is one of those, else 0; code is the system's own
// error number (errno; on Windows GetLastError()).
struct StartFailure {
    int kind;
    unsigned long code;
};

// Runs command_line through the host's command interpreter and waits for it
// to end, with the caller's environment, working directory, standard input
// and standard streams. Returns true once the interpreter was started, with
// *status its wait status (POSIX) or its exit code (Windows); false when no
// interpreter could be started, with *failure the reason.
bool run_command(const char *command_line, int *status, StartFailure *failure);

// Ends what run_command left running for the tool's own end to overlap
// with (POSIX: the witness, killed when the wait ended, is reaped): called
// once the capture files are closed, before the tool ends by any way.
void end_run();

// The signal by which the tool must end once its files are closed, so that
// its caller sees what stopped the command: a terminal's SIGINT or SIGQUIT
// that ended the interpreter (status as run_command returned it), or the
// first SIGTERM or SIGHUP that the tool received during the run, passed on or
// (after the interpreter's end) not. 0 when the tool is to exit normally, and
// always on Windows.
int signal_to_end_by(int status);

// Ends the process by signal, at its default disposition and without a core
// file. Returns only if the signal did not end the process.
void end_by_signal(int signal);

// The exit status after a started command: 0, except where the host has an
// exit code that tells a caller that the command was interrupted (Windows:
// the interpreter ended by Ctrl-C), which is passed on as it is.
int exit_status_after(int status);

// The largest exit status that a caller sees as it is: 255 where an exit
// status keeps 8 bits (POSIX); on Windows, whose exit codes hold 32 bits,
// the largest int.
int largest_exit_status();

#ifdef _WIN32
// Keeps typed, the command line as the system holds it (wide characters), to
// be run exactly so, and returns its form in the ANSI code page for the header
// lines, where a character that the code page lacks shows as "?".
const char *command_line_as_typed(const wchar_t *typed);
#else
// run_command with the interpreter named; run_command uses "/bin/sh". The
// interpreter is started as "sh -c -- command_line".
bool run_command_with(const char *shell_path, const char *command_line, int *status,
                      StartFailure *failure);
#endif

#endif
