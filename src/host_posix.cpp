// The host layer on POSIX systems. glibc's system() reports a failed start of
// /bin/sh as an exit with status 127, never as -1 with errno, and it cannot
// pass a signal on to the command, so the tool starts the shell itself.

#include "host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>  // environ, as g++ builds with _GNU_SOURCE
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#ifndef SYS_pidfd_open  // C library headers older than Linux 5.3
#define SYS_pidfd_send_signal 424
#define SYS_pidfd_open 434
#endif
#endif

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

// The interpreter while it runs, and the first SIGTERM or SIGHUP passed on
// to it; read and written by pass_on.
static volatile sig_atomic_t command_pid = 0;
static volatile sig_atomic_t passed_on = 0;

extern "C" {
static void pass_on(int signal)
{
    const int saved_errno = errno;
    if (passed_on == 0)
        passed_on = signal;
    if (command_pid > 0)
        kill(static_cast<pid_t>(command_pid), signal);
    errno = saved_errno;
}
}

// Process ids, in a list that grows as needed.
struct PidList {
    pid_t *ids;
    size_t count;
    size_t room;
};

// Returns false when there is no memory for one more; a process left out of
// the walk is not signalled, and the tool waits for it all the same.
static bool add_pid(PidList *list, pid_t id)
{
    if (list->count == list->room) {
        const size_t room = list->room == 0 ? 64 : 2 * list->room;
        void *grown = realloc(list->ids, room * sizeof *list->ids);
        if (grown == nullptr)
            return false;
        list->ids = static_cast<pid_t *>(grown);
        list->room = room;
    }
    list->ids[list->count++] = id;
    return true;
}

static bool holds_pid(const PidList &list, pid_t id)
{
    for (size_t i = 0; i < list.count; ++i) {
        if (list.ids[i] == id)
            return true;
    }
    return false;
}

#ifdef __linux__
// Adds child to children and its parent to parents, at the same index.
static void add_child(PidList *children, PidList *parents, long child, pid_t parent)
{
    if (add_pid(children, static_cast<pid_t>(child)) && !add_pid(parents, parent))
        --children->count;
}

// Adds to children the children of every thread of process (and to parents
// that process, once for each). Returns false when /proc cannot tell.
static bool add_children(pid_t process, PidList *children, PidList *parents)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return false;
    bool told = true;
    for (const struct dirent *task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(process),
                 task->d_name);
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            told = false;  // no such file: a kernel without CONFIG_PROC_CHILDREN
            continue;
        }
        // Process ids separated by blanks, read in pieces of any size.
        char piece[512];
        long id = 0;
        ssize_t got = 0;
        while ((got = read(file, piece, sizeof piece)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (piece[i] >= '0' && piece[i] <= '9') {
                    id = id * 10 + (piece[i] - '0');
                } else if (id > 0) {
                    add_child(children, parents, id, process);
                    id = 0;
                }
            }
        }
        if (id > 0)
            add_child(children, parents, id, process);
        close(file);
    }
    closedir(tasks);
    return told;
}

// The parent of a process as /proc/PID/stat gives it: "PID (NAME) STATE PPID",
// where the name may hold blanks and parentheses of its own.
static pid_t parent_of(pid_t process)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    char stat[512];
    const ssize_t got = read(file, stat, sizeof stat - 1);
    close(file);
    if (got <= 0)
        return -1;
    stat[got] = '\0';
    const char *name_end = strrchr(stat, ')');
    if (name_end == nullptr || strlen(name_end) < 5)
        return -1;
    char *number_end = nullptr;
    const long parent = strtol(name_end + 4, &number_end, 10);  // past ") S "
    return number_end != name_end + 4 && *number_end == ' ' ? static_cast<pid_t>(parent) : -1;
}

// Sends signal to process, which the walk found as a child of parent, unless
// the process id has since passed to a process outside the command's tree.
// A pidfd pins the process across the check; without pidfds (older kernels,
// valgrind) the window between check and kill is short.
static void signal_checked(pid_t process, pid_t parent, int signal)
{
    const pid_t self = getpid();
    if (parent == self) {  // a child of the tool keeps its id until reaped
        kill(process, signal);
        return;
    }
    const long pidfd = syscall(SYS_pidfd_open, process, 0);
    if (pidfd < 0 && errno != ENOSYS)
        return;  // ended meanwhile
    const pid_t now = parent_of(process);
    // A process whose parent ended meanwhile is now the tool's own.
    if (now == parent || now == self) {
        if (pidfd >= 0)
            syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signal, nullptr, 0);
        else
            kill(process, signal);
    }
    if (pidfd >= 0)
        close(static_cast<int>(pidfd));
}

// Sends signal to every process below the tool that is not in signalled yet,
// and adds it there. The whole tree is read before any of it is signalled, so
// that a process that ends of the signal cannot hide its children. Returns
// false when /proc cannot tell the tool's children.
static bool signal_command_tree(int signal, PidList *signalled)
{
    PidList found = {nullptr, 0, 0};
    PidList parents = {nullptr, 0, 0};
    const bool told = add_children(getpid(), &found, &parents);
    for (size_t i = 0; told && i < found.count; ++i)
        add_children(found.ids[i], &found, &parents);
    for (size_t i = 0; told && i < found.count; ++i) {
        if (holds_pid(*signalled, found.ids[i]))
            continue;
        signal_checked(found.ids[i], parents.ids[i], signal);
        add_pid(signalled, found.ids[i]);
    }
    free(found.ids);
    free(parents.ids);
    return told;
}

static void adopt_orphans()
{
    // Whatever the command leaves behind becomes the tool's child, where the
    // walk above finds it however it was started.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}
#else
// Without /proc, only the interpreter gets a signal that the tool passes on.
static bool signal_command_tree(int, PidList *)
{
    return false;
}

static void adopt_orphans() {}
#endif

// Reaps the tool's children until none is left, signalling each new process
// of the command's tree after each; the interpreter's wait status goes to
// *status. Returns false when the tree cannot be walked: nothing is reaped.
static bool end_command_tree(pid_t interpreter, int signal, int *status)
{
    PidList signalled = {nullptr, 0, 0};
    add_pid(&signalled, interpreter);  // pass_on has signalled it
    const bool walked = signal_command_tree(signal, &signalled);
    while (walked) {
        int reaped_status = 0;
        const pid_t reaped = waitpid(-1, &reaped_status, 0);
        if (reaped == -1 && errno == EINTR)
            continue;
        if (reaped == -1)
            break;  // no child left
        if (reaped == interpreter)
            *status = reaped_status;
        signal_command_tree(signal, &signalled);
    }
    free(signalled.ids);
    return walked;
}

// Gives signal the disposition action for the run, saving the old one in
// old, unless the tool's caller had it ignored: then it stays ignored, in
// the tool and in the command. Any other signal starts the command at its
// default, so it is added to defaults.
static void take_over(int signal, const struct sigaction &action, struct sigaction *old,
                      sigset_t *defaults)
{
    sigaction(signal, nullptr, old);
    if (was_ignored(*old))
        return;
    sigaction(signal, &action, nullptr);
    sigaddset(defaults, signal);
}

static sigset_t signal_set(int first, int second)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, first);
    sigaddset(&set, second);
    return set;
}

// Waits for the interpreter to end and returns its wait status, or -1 with
// errno. SIGTERM and SIGHUP are blocked once it has ended and before it is
// reaped, so that pass_on never signals a process id that is free for reuse.
// After one of them, the rest of the command's tree gets it too, and the
// wait lasts until every process of the tree has ended.
static int wait_for(pid_t child, const sigset_t &passed_signals)
{
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == -1) {
        if (errno != EINTR)
            return -1;
        if (passed_on != 0)
            break;
    }
    sigprocmask(SIG_BLOCK, &passed_signals, nullptr);
    command_pid = 0;
    int status = -1;
    if (passed_on != 0 && end_command_tree(child, passed_on, &status))
        return status;
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

static void fail_with(int error, StartFailure *failure)
{
    const bool has_message =
        error == ENOENT || error == E2BIG || error == ENOEXEC || error == ENOMEM;
    failure->kind = has_message ? error : 0;
    failure->code = static_cast<unsigned long>(error);
}

bool run_command_with(const char *shell_path, const char *command_line, int *status,
                      StartFailure *failure)
{
    // SIGTERM and SIGHUP are held from before the start until the
    // interpreter's process id is known: one that arrives meanwhile is
    // passed on as soon as the interpreter runs. SIGCHLD is held throughout,
    // as system() does.
    const sigset_t passed_signals = signal_set(SIGTERM, SIGHUP);
    sigset_t held = passed_signals;
    sigaddset(&held, SIGCHLD);
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &held, &old_mask);

    // While the command runs, a Ctrl-C or Ctrl-\ from the terminal is the
    // command's to handle: the tool ignores both, and afterwards ends the
    // way the command ended. A SIGTERM or SIGHUP sent to the tool alone goes
    // on to the command, unless the tool's caller had it ignored. SIGCHLD
    // must be at its default, or an ignoring caller would have the child
    // reaped before the tool learns its status.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction to_default = ignore;
    to_default.sa_handler = SIG_DFL;
    struct sigaction passing = ignore;
    passing.sa_handler = pass_on;  // no SA_RESTART: the wait is retried

    // The shell starts with the tool's original mask and dispositions: a
    // signal ignored by the tool's caller stays ignored, every other one is
    // at its default, SIGPIPE and SIGXFSZ too, which the tool ignores for
    // its own writes.
    sigset_t defaults;
    sigemptyset(&defaults);
    struct sigaction old_int = {};
    struct sigaction old_quit = {};
    struct sigaction old_term = {};
    struct sigaction old_hup = {};
    struct sigaction old_child = {};
    take_over(SIGINT, ignore, &old_int, &defaults);
    take_over(SIGQUIT, ignore, &old_quit, &defaults);
    take_over(SIGTERM, passing, &old_term, &defaults);
    take_over(SIGHUP, passing, &old_hup, &defaults);
    sigaction(SIGCHLD, &to_default, &old_child);
    sigaddset(&defaults, SIGCHLD);
    if (!caller_ignored(SIGPIPE))
        sigaddset(&defaults, SIGPIPE);
    if (!caller_ignored(SIGXFSZ))
        sigaddset(&defaults, SIGXFSZ);
    passed_on = 0;
    adopt_orphans();

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &old_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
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
    pid_t child = 0;
    int error = posix_spawn(&child, shell_path, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);

    if (error == 0) {
        command_pid = child;
        sigset_t waiting = old_mask;
        sigaddset(&waiting, SIGCHLD);
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        *status = wait_for(child, passed_signals);
    }

    // Dispositions first, then the mask: a SIGTERM or SIGHUP held since the
    // interpreter ended (or failed to start) acts as it would without tovik.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGCHLD, &old_child, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0)
        fail_with(error, failure);
    return error == 0;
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
