// The host layer on POSIX systems. glibc's system() reports a failed start of
// /bin/sh as an exit with status 127, never as -1 with errno, and it cannot
// pass a signal on to the command, so the tool starts the shell itself.

#include "host.h"

#include "round.h"
#include "round_limits.h"
#include "sender.h"
#include "wait_set.h"
#include "witness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>  // environ, as g++ builds with _GNU_SOURCE

static bool was_ignored(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

static bool is_ignored(int signal)
{
    struct sigaction action = {};
    sigaction(signal, nullptr, &action);
    return was_ignored(action);
}

// SIGPIPE and SIGXFSZ as the tool's caller left them, once guard_own_writes
// has taken them over.
static bool write_signals_guarded = false;
static bool caller_ignored_pipe = false;
static bool caller_ignored_file_size = false;

void guard_own_writes()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old = {};
    sigaction(SIGPIPE, &ignore, &old);
    caller_ignored_pipe = was_ignored(old);
    sigaction(SIGXFSZ, &ignore, &old);
    caller_ignored_file_size = was_ignored(old);
    write_signals_guarded = true;
}

static bool caller_ignored(int signal)
{
    if (!write_signals_guarded)
        return is_ignored(signal);
    return signal == SIGPIPE ? caller_ignored_pipe : caller_ignored_file_size;
}

bool bind_capture_file(const char *name, FILE *stream)
{
    // Mode "a" opens with O_APPEND: every write, the tool's and the
    // command's through the inherited descriptor, lands at the end of the
    // file, whoever else writes to it.
    // freopen hands back stream itself, which stays the caller's to close.
    // cppcheck-suppress leakReturnValNotUsed
    return freopen(name, "a", stream) != nullptr;
}

bool write_line(FILE *stream, const char *text)
{
    // The stream's buffer would split a long line into several writes, and
    // with them into pieces that another appender can come between.
    char line_end[] = "\n";
    struct iovec parts[2] = {{const_cast<char *>(text), strlen(text)}, {line_end, 1}};
    const ssize_t whole = static_cast<ssize_t>(parts[0].iov_len + 1);
    ssize_t written = 0;
    do
        written = writev(fileno(stream), parts, 2);
    while (written == -1 && errno == EINTR);
    return written == whole;
}

int keep_console()
{
    // Close-on-exec from the start, and above the standard three, so that
    // the copy never reaches the command and never fills a closed 0, 1 or 2.
    return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
}

void tell_console(int console, const char *text)
{
    if (console < 0)
        return;
    ssize_t written = write(console, text, strlen(text));
    static_cast<void>(written);
    close(console);
}

void drop_console(int console)
{
    if (console >= 0)
        close(console);
}

bool run_command(const char *command_line, int *status, StartFailure *failure)
{
    return run_command_with("/bin/sh", command_line, status, failure);
}

// The first SIGTERM or SIGHUP that the tool took while the command ran: the
// signal that it passes on and, once its files are closed, ends by. A
// SIGINT or SIGQUIT is passed on too, but the tool ends by it only when
// the interpreter died of it.
static int passed_on = 0;

static bool ends_by(int signal)
{
    return signal == SIGTERM || signal == SIGHUP;
}

static bool is_passed_on(int signal)
{
    return ends_by(signal) || signal == SIGINT || signal == SIGQUIT;
}

// Takes the next signal of taken (held all along), waiting until wake_at
// (microseconds_now), or for ever when it is negative. Returns 0 on time.
static int take_signal(const sigset_t &taken, long long wake_at)
{
    for (;;) {
        int signal = 0;
        if (wake_at < 0) {
            signal = sigwaitinfo(&taken, nullptr);
        } else {
            const long long left = wake_at > microseconds_now() ? wake_at - microseconds_now() : 0;
            const struct timespec timeout = {static_cast<time_t>(left / 1000000),
                                             static_cast<long>(left % 1000000) * 1000};
            signal = sigtimedwait(&taken, nullptr, &timeout);
        }
        if (signal > 0)
            return signal;
        if (errno == EAGAIN)
            return 0;
        // EINTR: a signal outside the set, for a handler of the caller.
    }
}

// The interpreter, and its wait status once it has ended.
struct Interpreter {
    pid_t id;
    int status;
    bool ended;
};

// Reaps every child of the tool that has ended: the interpreter, and the
// orphans of the command that the tool adopted, so that none of them stays
// a zombie that fills the process table while the run lasts. A witness that
// something else ended is reaped too, and is gone (0). Returns whether it
// was.
static bool reap_ended(Interpreter *interpreter, pid_t *witness)
{
    bool witness_gone = false;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(-1, &status, WNOHANG)) != 0) {
        if (reaped == -1 && errno == EINTR)
            continue;
        if (reaped == -1) {  // no child left: none to wait for
            interpreter->ended = true;
            return witness_gone;
        }
        if (reaped == interpreter->id) {
            interpreter->status = status;
            interpreter->ended = true;
        }
        if (reaped == *witness) {
            *witness = 0;
            witness_gone = true;
        }
    }
    return witness_gone;
}

// What a run with the command's tree readable keeps between its rounds.
struct Tree {
    bool readable;
    pid_t witness;    // 0: none
    bool rounded;     // a signal has been passed on
    sigset_t rounds;  // the signals passed on so far
    sigset_t taken;   // the signals that the tool takes (and passes on: not SIGCHLD)
};

// Passes signal on to the command: to its whole tree where the tool can read
// it, else to the interpreter alone (0 once it has been reaped). After a
// signal to the whole process group, the tool's own copy of it (which may
// come after the round's start: timeout signals the tool, then the group)
// is the same sending, not a further round; a fresh witness takes over, with
// nothing pending.
static void pass_on(pid_t interpreter, int signal, Tree *tree)
{
    sigaddset(&tree->rounds, signal);
    tree->rounded = true;
    if (!tree->readable) {
        if (interpreter != 0)
            kill(interpreter, signal);
        return;
    }
    if (signal_command_tree(interpreter, signal, tree->witness))
        tree->witness = close_sending(tree->witness, signal, tree->taken);
}

// Waits for the interpreter to end and returns its wait status (-1 when it
// cannot be had). Every signal in taken is held and taken here, never by a
// handler: SIGCHLD, and SIGTERM, SIGHUP, SIGINT and SIGQUIT unless the
// caller had them blocked or ignored. Each of the last four while the
// interpreter runs, or after an earlier one, is a round of that signal
// through the command's tree. After a round, the wait lasts until what the
// rounds signalled has ended: a grandchild's end sends the tool no SIGCHLD,
// so what it waits for is looked at again on a timer that backs off. A
// witness that something else ended is started anew while the wait lasts.
static int wait_for_command(pid_t id, const sigset_t &taken, Tree *tree)
{
    Interpreter interpreter = {id, -1, false};
    long long look_every = look_first_us;
    long long next_look = 0;
    for (;;) {
        const bool looking = tree->readable && tree->rounded && interpreter.ended;
        const int signal = take_signal(taken, looking ? next_look : -1);
        if (is_passed_on(signal))
            note_signal_taken();
        if (reap_ended(&interpreter, &tree->witness) && tree->readable)
            tree->witness = replace_witness(0, tree->taken);
        if (is_passed_on(signal)) {
            const bool first = !tree->rounded && passed_on == 0;
            if (passed_on == 0 && ends_by(signal))
                passed_on = signal;
            const bool passed = !interpreter.ended || !first ||
                                (tree->readable && passed_on_after_the_end(tree->witness, signal));
            if (passed)
                pass_on(interpreter.ended ? 0 : id, signal, tree);
            note_signals_judged();
            if (!passed)
                break;
            look_every = look_first_us;
            next_look = microseconds_now();
            continue;
        }
        if (!interpreter.ended)
            continue;
        if (!tree->readable || !tree->rounded)
            break;
        if (microseconds_now() < next_look)
            continue;
        if (!command_tree_holds(tree->rounds, tree->witness))
            break;
        next_look = microseconds_now() + look_every;
        look_every = look_every < look_longest_us ? 2 * look_every : look_every;
    }
    // What ended while the tree was looked at leaves no zombie behind.
    reap_ended(&interpreter, &tree->witness);
    forget_command_tree();
    // Of the signals that came with the end, the first is the one to end by.
    const struct timespec no_time = {0, 0};
    int late = 0;
    while ((late = sigtimedwait(&taken, nullptr, &no_time)) > 0) {
        if (passed_on == 0 && ends_by(late))
            passed_on = late;
    }
    return interpreter.status;
}

static void fail_with(int error, StartFailure *failure)
{
    const bool has_message =
        error == ENOENT || error == E2BIG || error == ENOEXEC || error == ENOMEM;
    failure->kind = has_message ? error : 0;
    failure->code = static_cast<unsigned long>(error);
}

// The signals that a run takes over, and what the tool's caller left them at.
struct RunSignals {
    sigset_t caller_mask;  // the interpreter starts with it
    sigset_t taken;        // held during the run and taken by wait_for_command
    sigset_t defaults;     // at their default in the interpreter
    struct sigaction old_int;
    struct sigaction old_quit;
    struct sigaction old_child;
};

// Adds signal to the signals that the run takes, unless the tool's caller
// blocked it (it stays blocked, and is not passed on) or ignored it (it stays
// ignored, in the tool and in the command).
static void take(int signal, RunSignals *run)
{
    if (is_ignored(signal))
        return;
    sigaddset(&run->defaults, signal);
    if (sigismember(&run->caller_mask, signal) == 0)
        sigaddset(&run->taken, signal);
}

// Gives signal the disposition action for the run, saving the old one in
// old, unless the tool's caller had it ignored: then it stays ignored, in
// the tool and in the command.
static void take_over(int signal, const struct sigaction &action, struct sigaction *old,
                      sigset_t *defaults)
{
    sigaction(signal, nullptr, old);
    if (was_ignored(*old))
        return;
    sigaction(signal, &action, nullptr);
    sigaddset(defaults, signal);
}

static void take_over_signals(RunSignals *run, bool tells_senders)
{
    sigprocmask(SIG_SETMASK, nullptr, &run->caller_mask);
    sigemptyset(&run->taken);
    sigemptyset(&run->defaults);

    // A SIGTERM or SIGHUP sent to the tool goes on to the command. So does
    // a SIGINT or SIGQUIT sent to the tool alone, where the tool can tell
    // it from a terminal's Ctrl-C or Ctrl-\, which reaches the whole
    // foreground group and is the command's to handle; the tool afterwards
    // ends the way the command ended. Where it cannot tell, it ignores both
    // while the command runs.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, nullptr, &run->old_int);
    sigaction(SIGQUIT, nullptr, &run->old_quit);
    if (tells_senders) {
        take(SIGINT, run);
        take(SIGQUIT, run);
    } else {
        take_over(SIGINT, ignore, &run->old_int, &run->defaults);
        take_over(SIGQUIT, ignore, &run->old_quit, &run->defaults);
    }
    take(SIGTERM, run);
    take(SIGHUP, run);

    // SIGCHLD must be at its default, or an ignoring caller would have the
    // children reaped before the tool learns the interpreter's status.
    struct sigaction to_default = ignore;
    to_default.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &to_default, &run->old_child);
    sigaddset(&run->defaults, SIGCHLD);
    sigaddset(&run->taken, SIGCHLD);

    // SIGPIPE and SIGXFSZ, which the tool ignores for its own writes, reach
    // the command as its caller left them.
    if (!caller_ignored(SIGPIPE))
        sigaddset(&run->defaults, SIGPIPE);
    if (!caller_ignored(SIGXFSZ))
        sigaddset(&run->defaults, SIGXFSZ);

    // Held from before the start: nothing that arrives meanwhile is lost.
    sigprocmask(SIG_BLOCK, &run->taken, nullptr);
    passed_on = 0;
}

// Dispositions first, then the mask: a signal that arrives from now on acts
// as it would without tovik.
static void give_back_signals(const RunSignals &run)
{
    sigaction(SIGINT, &run.old_int, nullptr);
    sigaction(SIGQUIT, &run.old_quit, nullptr);
    sigaction(SIGCHLD, &run.old_child, nullptr);
    sigprocmask(SIG_SETMASK, &run.caller_mask, nullptr);
}

// Starts the interpreter with the caller's mask, and every signal at its
// default but those the caller ignored. Returns 0, or the reason it failed.
static int start_interpreter(const char *shell_path, const char *command_line,
                             const RunSignals &run, pid_t *child)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &run.caller_mask);
    posix_spawnattr_setsigdefault(&attributes, &run.defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // "--" keeps a command line that begins with '-' or '+' from being taken
    // as options of the shell. The shell inherits every descriptor that is
    // not close-on-exec, as from any shell: the caller may pass more than
    // the standard three on purpose (a make jobserver, a log on 3).
    char name[] = "sh";
    char command_option[] = "-c";
    char end_of_options[] = "--";
    char *arguments[] = {name, command_option, end_of_options, const_cast<char *>(command_line),
                         nullptr};
    const int error = posix_spawn(child, shell_path, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return error;
}

bool run_command_with(const char *shell_path, const char *command_line, int *status,
                      StartFailure *failure)
{
    const bool readable = adopt_command_tree();
    RunSignals run = {};
    take_over_signals(&run, readable);
    Tree tree = {readable, 0, false, {}, run.taken};
    sigemptyset(&tree.rounds);
    // Without a signal to pass on, there is no sending to tell apart.
    static const int passable[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    bool passes_any = false;
    for (const int signal : passable)
        passes_any = passes_any || sigismember(&run.taken, signal) == 1;
    if (tree.readable && passes_any)
        tree.witness = start_witness(run.taken);
    pid_t child = 0;
    const int error = start_interpreter(shell_path, command_line, run, &child);
    if (error == 0)
        *status = wait_for_command(child, run.taken, &tree);
    dismiss_witness(tree.witness);  // reaped by end_run, once the files are closed
    give_back_signals(run);
    if (error != 0)
        fail_with(error, failure);
    return error == 0;
}

void end_run()
{
    reap_dismissed_witness();
}

int signal_to_end_by(int status)
{
    if (passed_on != 0)
        return passed_on;
    if (status <= 0 || !WIFSIGNALED(status))
        return 0;
    // A shell that sees its child die of SIGINT or SIGQUIT stops its script
    // only when the child dies of it too; a caller that ignores the signal
    // would not be stopped by it, and neither is tovik.
    const int signal = WTERMSIG(status);
    if ((signal == SIGINT || signal == SIGQUIT) && !is_ignored(signal))
        return signal;
    return 0;
}

void end_by_signal(int signal)
{
    // The core file, if any, is the command's: none of the tool's own.
    struct rlimit core = {};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    struct sigaction to_default = {};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    sigaction(signal, &to_default, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

int exit_status_after(int)
{
    return 0;
}

int largest_exit_status()
{
    return 255;
}
