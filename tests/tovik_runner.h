// How the end-to-end tests run the tovik under test (TOVIK_BINARY): to its
// end with run_tovik, or in the background with start_tovik, and how they
// wait for it.
//
// Every run is under an alarm: set in the child just before exec, it
// outlives exec and is not inherited by the command's processes. Where a
// fault shows as a hang, tovik dies of SIGALRM and the test fails on that
// signal instead of hanging.
#ifndef TOVIK_TESTS_TOVIK_RUNNER_H
#define TOVIK_TESTS_TOVIK_RUNNER_H

#include "harness.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The alarm of a run, unless the test names another.
constexpr unsigned tovik_alarm_seconds = 60;

struct TovikOptions {
    // Runs in the child just before the alarm is set and tovik exec'd (its
    // console and working directory already set); it may end the child with
    // _exit(code) to report that it could not prepare.
    std::function<void()> in_child;
    unsigned alarm_seconds = tovik_alarm_seconds;
    // Behind the words of $TOVIK_TEST_WRAPPER (a checker such as valgrind),
    // or the binary alone.
    bool wrapped = true;
    // run_tovik: the standard input.
    std::string stdin_data;
    // start_tovik: a directory for the console ("out" and "err" there), or
    // "" for a console of /dev/null.
    std::string console_dir;
};

// Runs tovik with the one argument command_line in dir, to its end.
RunResult run_tovik(const std::string &dir, const std::string &command_line,
                    const std::function<void()> &in_child = nullptr);

// Runs tovik with any number of arguments (none, one, many) in dir, with
// stdin_data as its standard input.
RunResult run_tovik_with_arguments(const std::string &dir,
                                   const std::vector<std::string> &arguments,
                                   const std::string &stdin_data = "",
                                   const std::function<void()> &in_child = nullptr);

// The same, with every option open.
RunResult run_tovik_with(const std::string &dir, const std::vector<std::string> &arguments,
                         const TovikOptions &options);

// in_child (if any), then the alarm: for a test that runs tovik through
// run_program itself (a copy of tovik, another user).
std::function<void()> with_alarm(const std::function<void()> &in_child = nullptr,
                                 unsigned seconds = tovik_alarm_seconds);

// In a child of the test: execs tovik on command_line in dir, in the
// process group the child is in. Does not return.
[[noreturn]] void exec_tovik(const std::string &dir, const std::string &command_line,
                             const TovikOptions &options = {});

// Starts tovik on command_line in dir without waiting, as the leader of a
// process group of its own. A child of the test: wait_status reaps it.
pid_t start_tovik(const std::string &dir, const std::string &command_line,
                  const TovikOptions &options = {});

// The wait status of a child of the test, once it has ended.
int wait_status(pid_t child);

// The path of a shell script of tests/fixtures.
std::string fixture(const std::string &name);

// Copies a script of tests/fixtures to path, for a command that runs it
// from the test's directory.
void copy_fixture(const std::string &name, const std::string &path);

#endif
