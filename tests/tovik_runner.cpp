// How the end-to-end tests run the tovik under test.

#include "tovik_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace {

// Puts TOVIK_BINARY first and the arguments after it; with under_wrapper the whole list goes
// through wrapped instead.
std::vector<std::string> tovik_argv(const std::vector<std::string> &arguments, bool under_wrapper)
{
    std::vector<std::string> argv{TOVIK_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return under_wrapper ? wrapped(argv) : argv;
}

// What a child needs to exec tovik, made before the fork.
struct Prepared {
    std::vector<std::string> argv;
    // These point into the strings of argv, so argv must not be changed after the constructor
    // fills them; the final nullptr ends the list that execvp reads.
    std::vector<char *> args;
    std::string out;  // the console's files, or /dev/null
    std::string err;

    // An empty console_dir sends both standard output and standard error to /dev/null.
    Prepared(const std::string &command_line, const TovikOptions &options)
        : argv(tovik_argv({command_line}, options.wrapped)),
          out(options.console_dir.empty() ? "/dev/null" : options.console_dir + "/out"),
          err(options.console_dir.empty() ? "/dev/null" : options.console_dir + "/err")
    {
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
    }
};

// Any failure to open or duplicate ends the child with 126, which tells it apart from the 127 of a
// failed exec.
void redirect(const std::string &path, int flags, int target)
{
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(126);
    // If the target descriptor was closed, open can return it itself, and closing it would undo
    // the redirection.
    if (fd != target)
        close(fd);
}

[[noreturn]] void exec_prepared(const std::string &dir, Prepared &prepared,
                                const TovikOptions &options)
{
    // A console of /dev/null is open for reading and writing on all three.
    const int console = prepared.out == "/dev/null" ? O_RDWR : O_WRONLY | O_CREAT | O_TRUNC;
    // With a console directory, standard input is /dev/null read-only, while the two output files
    // are created or truncated.
    redirect("/dev/null", console == O_RDWR ? O_RDWR : O_RDONLY, 0);
    redirect(prepared.out, console, 1);
    redirect(prepared.err, console, 2);
    close_inherited_descriptors();
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    if (options.in_child)
        options.in_child();
    // A pending alarm survives exec, so it limits tovik's own run; a value of 0 sets no timer.
    alarm(options.alarm_seconds);
    execvp(prepared.args[0], prepared.args.data());
    _exit(127);
}

}  // namespace

RunResult run_tovik(const std::string &dir, const std::string &command_line,
                    const std::function<void()> &in_child)
{
    // The command line goes as one argument, with no standard input data.
    return run_tovik_with_arguments(dir, {command_line}, "", in_child);
}

RunResult run_tovik_with_arguments(const std::string &dir,
                                   const std::vector<std::string> &arguments,
                                   const std::string &stdin_data,
                                   const std::function<void()> &in_child)
{
    TovikOptions options;
    options.stdin_data = stdin_data;
    options.in_child = in_child;
    return run_tovik_with(dir, arguments, options);
}

RunResult run_tovik_with(const std::string &dir, const std::vector<std::string> &arguments,
                         const TovikOptions &options)
{
    // The child runs in_child first and then starts the alarm, so the timer limits only the
    // program.
    return run_program(tovik_argv(arguments, options.wrapped), dir, options.stdin_data,
                       with_alarm(options.in_child, options.alarm_seconds));
}

std::function<void()> with_alarm(const std::function<void()> &in_child, unsigned seconds)
{
    return [in_child, seconds] {
        if (in_child)
            in_child();
        alarm(seconds);
    };
}

void exec_tovik(const std::string &dir, const std::string &command_line,
                const TovikOptions &options)
{
    // This replaces the calling process and never returns.
    Prepared prepared(command_line, options);
    exec_prepared(dir, prepared, options);
}

pid_t start_tovik(const std::string &dir, const std::string &command_line,
                  const TovikOptions &options)
{
    Prepared prepared(command_line, options);
    const pid_t child = fork();
    if (child == 0) {
        // Parent and child both set the group, so whichever runs first makes the child the leader
        // of its own group before anything signals that group.
        setpgid(0, 0);
        exec_prepared(dir, prepared, options);
    }
    if (child > 0)
        setpgid(child, child);  // fails once it has exec'd, when it has done so itself
    // This is -1 when fork fails.
    return child;
}

int wait_status(pid_t child)
{
    int status = 0;
    // An interrupted wait is retried; any other error returns a status of 0.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string fixture(const std::string &name)
{
    return std::string(TEST_FIXTURES) + "/" + name;
}

void copy_fixture(const std::string &name, const std::string &path)
{
    const std::optional<std::string> script = read_file(fixture(name));
    if (!script)
        throw std::runtime_error("cannot read " + fixture(name));
    write_file(path, *script);
}
