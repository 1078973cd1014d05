// What Linux's /proc tells of a process.

#include "proc_reading.h"

#ifdef __linux__

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Reads path into text (at most size - 1 bytes, then a NUL). A read that
// comes back short has reached the end: /proc gives a record such as a
// stat line whole in one read when it fits, and no read is spent on
// learning that nothing follows.
static bool read_text(const char *path, char *text, size_t size)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    size_t filled = 0;
    ssize_t got = 0;
    while (filled < size - 1 && (got = read(file, text + filled, size - 1 - filled)) > 0) {
        const bool short_read = static_cast<size_t>(got) < size - 1 - filled;
        filled += static_cast<size_t>(got);
        if (short_read)
            break;
    }
    close(file);
    text[filled] = '\0';
    return filled > 0;
}

// "PID (NAME) STATE PPID PGRP SESSION ... NUM_THREADS ITREALVALUE STARTTIME
// ... SIGIGNORE SIGCATCH ...", where the name may hold blanks and parentheses of its
// own.
static bool read_stat(const char *path, ProcessStat *stat)
{
    char text[1024];
    if (!read_text(path, text, sizeof text))
        return false;
    const char *at = strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == '\0')
        return false;
    stat->state = at[2];
    at += 3;
    for (int field = 4; field <= 34; ++field) {
        char *end = nullptr;
        const long long value = *at == ' ' ? strtoll(at + 1, &end, 10) : 0;
        if (end == nullptr || end == at + 1)
            return false;
        at = end;
        if (field == 4)
            stat->parent = static_cast<pid_t>(value);
        else if (field == 5)
            stat->group = static_cast<pid_t>(value);
        else if (field == 6)
            stat->session = static_cast<pid_t>(value);
        else if (field == 20)
            stat->threads = static_cast<long>(value);
        else if (field == 22)
            stat->start = static_cast<unsigned long long>(value);
        else if (field == 33)
            stat->ignored = static_cast<unsigned long long>(value);
        else if (field == 34)
            stat->caught = static_cast<unsigned long long>(value);
    }
    return true;
}

bool read_process_stat(pid_t process, ProcessStat *stat)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    return read_stat(path, stat);
}

bool ignores(const ProcessStat &stat, int signal)
{
    return ((stat.ignored >> (signal - 1)) & 1U) != 0;
}

bool catches(const ProcessStat &stat, int signal)
{
    return ((stat.caught >> (signal - 1)) & 1U) != 0;
}

bool has_pending(pid_t process, int signal)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(process));
    char text[4096];
    if (!read_text(path, text, sizeof text))
        return false;
    static const char *const fields[] = {"\nSigPnd:\t", "\nShdPnd:\t"};
    for (const char *field : fields) {
        const char *line = strstr(text, field);
        if (line != nullptr && ((strtoull(line + 9, nullptr, 16) >> (signal - 1)) & 1U) != 0)
            return true;
    }
    return false;
}

int shows_name(pid_t process, const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(process));
    char shown[32];
    if (!read_text(path, shown, sizeof shown))
        return access(path, F_OK) == 0 ? 0 : -1;
    const size_t length = strlen(name);
    return strncmp(shown, name, length) == 0 && shown[length] == '\n' ? 1 : 0;
}

size_t own_command_line_length()
{
    const int file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    char text[4096];
    size_t length = 0;
    ssize_t got = 0;
    while ((got = read(file, text, sizeof text)) > 0)
        length += static_cast<size_t>(got);
    close(file);
    return length;
}

static bool shows_stopped(char state)
{
    return state == 'T' || state == 't';
}

static bool shows_ended(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

Showing showing(pid_t process, const ProcessStat &stat)
{
    if (stat.threads <= 1)
        return shows_stopped(stat.state) ? SHOWS_STOPPED
               : shows_ended(stat.state) ? SHOWS_ENDED
                                         : SHOWS_RUNNING;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return SHOWS_ENDED;
    Showing result = SHOWS_ENDED;
    for (const struct dirent *task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/stat", static_cast<int>(process),
                 task->d_name);
        ProcessStat thread = {};
        if (!read_stat(path, &thread) || shows_ended(thread.state))
            continue;
        if (!shows_stopped(thread.state)) {
            result = SHOWS_RUNNING;
            break;
        }
        result = SHOWS_STOPPED;
    }
    closedir(tasks);
    return result;
}

// Adds the ids in a children file (separated by blanks) to children.
// Returns false when the list took more than one read (the kernel gives at
// most a page per read), or could not be read.
static bool read_children_file(const char *path, PidList<pid_t> *children)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char piece[8192];
    int reads = 0;
    long id = 0;
    ssize_t got = 0;
    while ((got = read(file, piece, sizeof piece)) > 0) {
        ++reads;
        for (ssize_t i = 0; i < got; ++i) {
            if (piece[i] >= '0' && piece[i] <= '9') {
                id = id * 10 + (piece[i] - '0');
            } else if (id > 0) {
                add(children, static_cast<pid_t>(id));
                id = 0;
            }
        }
    }
    if (id > 0)
        add(children, static_cast<pid_t>(id));
    close(file);
    return reads <= 1 && got == 0;
}

// Adds the children of every thread of process to children. Returns false
// when a list took more than one read.
static bool read_thread_children(pid_t process, long threads, PidList<pid_t> *children)
{
    char path[64];
    if (threads == 1) {
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(process),
                 static_cast<int>(process));
        return read_children_file(path, children);
    }
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return false;
    bool whole = true;
    for (const struct dirent *task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(process),
                 task->d_name);
        whole = read_children_file(path, children) && whole;
    }
    closedir(tasks);
    return whole;
}

// Adds every process whose parent is process to children: /proc lists the
// processes in the order of their ids, so one that lives through the scan
// is listed.
static bool scan_for_children(pid_t process, PidList<pid_t> *children)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    for (const struct dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const pid_t id = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        ProcessStat stat = {};
        if (read_process_stat(id, &stat) && stat.parent == process)
            add(children, id);
    }
    closedir(proc);
    return true;
}

bool read_children_at_once(pid_t process, long threads, PidList<pid_t> *children)
{
    return read_thread_children(process, threads, children);
}

bool read_children(pid_t process, long threads, PidList<pid_t> *children)
{
    // children is a plain list (no index): what the files gave is dropped
    // for the scan's answer.
    const size_t before = children->count;
    if (read_thread_children(process, threads, children))
        return true;
    children->count = before;
    return scan_for_children(process, children);
}

unsigned long long ticks_now()
{
    struct timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long per_second = sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(now.tv_sec) *
               static_cast<unsigned long long>(per_second) +
           static_cast<unsigned long long>(now.tv_nsec) /
               (1000000000ULL / static_cast<unsigned long long>(per_second));
}

#endif
