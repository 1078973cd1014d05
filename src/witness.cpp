// The witness of a signal sent to the tool's process group (Linux).

#include "witness.h"

#ifdef __linux__

#include "proc_reading.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>  // program_invocation_name comes with errno.h under _GNU_SOURCE

// The witness's name in ps and /proc, and in its command line: nothing that
// `pkill tovik` or `pkill -f tovik` matches, or a kill by name would leave
// the signal pending in it and the tool would take it for a signal to the
// whole group.
static const char witness_name[] = "sigwitness";

// The command line of a forked process is the tool's own: overwritten in
// place (this process's copy of it), as its length allows.
static void rename_process()
{
    prctl(PR_SET_NAME, witness_name, 0, 0, 0);
    char text[4096];
    const int file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    ssize_t length = 0;
    ssize_t got = 0;
    while ((got = read(file, text, sizeof text)) > 0)
        length += got;
    close(file);
    if (length <= 0)
        return;
    memset(program_invocation_name, 0, static_cast<size_t>(length));
    memcpy(program_invocation_name, witness_name,
           static_cast<size_t>(length) < sizeof witness_name ? static_cast<size_t>(length) - 1
                                                             : sizeof witness_name - 1);
}

static void close_every_descriptor()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit limit = {};
    const rlim_t highest =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (rlim_t descriptor = 0; descriptor < highest; ++descriptor)
        close(static_cast<int>(descriptor));
}

[[noreturn]] static void be_witness(pid_t tool, const sigset_t &passed)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (sigismember(&passed, SIGTERM) != 1)
        signal(SIGTERM, SIG_IGN);
    if (sigismember(&passed, SIGHUP) != 1)
        signal(SIGHUP, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != tool)
        _exit(0);
    close_every_descriptor();
    rename_process();
    for (;;)
        pause();
}

pid_t start_witness(const sigset_t &passed)
{
    const pid_t tool = getpid();
    const pid_t witness = fork();
    if (witness == 0)
        be_witness(tool, passed);
    return witness > 0 ? witness : 0;
}

bool witness_holds(pid_t witness, int signal)
{
    if (witness == 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(witness));
    char text[4096];
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    text[got > 0 ? got : 0] = '\0';
    const char *line = strstr(text, "\nShdPnd:\t");
    if (line == nullptr)
        return false;
    unsigned long long pending = 0;
    if (sscanf(line + 9, "%llx", &pending) != 1)
        return false;
    return ((pending >> (signal - 1)) & 1U) != 0;
}

// Whether process is the live witness of parent, in the process group
// given, for signal. A witness outlives its tool only as a zombie (it dies
// with it), which may have come to another parent meanwhile.
static bool is_witness(pid_t process, pid_t parent, pid_t group, int signal)
{
    ProcessStat stat = {};
    if (!read_process_stat(process, &stat) || stat.group != group || stat.parent != parent ||
        stat.state == 'Z' || stat.state == 'X' || ignores(stat, signal))
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(process));
    char name[32] = "";
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t got = read(file, name, sizeof name - 1);
    close(file);
    return got == static_cast<ssize_t>(sizeof witness_name) &&
           memcmp(name, witness_name, sizeof witness_name - 1) == 0 &&
           name[sizeof witness_name - 1] == '\n';
}

bool enclosing_tool_in_group(int signal)
{
    const pid_t group = getpgrp();
    PidList<pid_t> children = pid_list<pid_t>(false);
    bool found = false;
    pid_t ancestor = getppid();
    for (int depth = 0; !found && ancestor > 1 && depth < 256; ++depth) {
        ProcessStat stat = {};
        if (!read_process_stat(ancestor, &stat) || stat.group != group)
            break;
        read_children(ancestor, stat.threads, &children);
        for (size_t at = 0; !found && at < children.count; ++at)
            found = is_witness(children.items[at], ancestor, group, signal);
        empty(&children);
        ancestor = stat.parent;
    }
    release(&children);
    return found;
}

void end_witness(pid_t witness)
{
    if (witness == 0)
        return;
    kill(witness, SIGKILL);
}

#else

// Elsewhere the command's tree is not read, and no witness is needed.
pid_t start_witness(const sigset_t &)
{
    return 0;
}

bool witness_holds(pid_t, int)
{
    return false;
}

bool enclosing_tool_in_group(int)
{
    return false;
}

void end_witness(pid_t) {}

#endif
