// A command for the process-tree tests: starts the program named by its
// arguments again and again, as fast as it can, until a signal ends it.
// With "--ready FILE" first, it creates FILE once it has started 50 of them,
// so that a test signals only a worker that runs this loop (and no longer
// the shell that it was forked from, with that shell's dispositions).
//
// A shell's loop (`while :; do sleep N & done`) would do the same, but a
// shell holds signals blocked around each fork. Stopped inside that fork,
// it starts its child only after it is continued, with the signal pending
// and blocked: a child started after the signal, which no signal to single
// processes can reach. This loop blocks nothing, so a signal at its
// default ends it at once, and every child it leaves was started before.
//
// It keeps at most 400 children: past that, it kills and reaps its oldest
// one for each one it starts, so that it forks as fast as ever without
// filling the system's process table when several tests run at once on a
// slow machine. It reaps no other way, so that an id that it kills is
// always one of its own children's, alive or a zombie.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *ready = nullptr;
    if (argc > 2 && strcmp(argv[1], "--ready") == 0) {
        ready = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2)
        return 2;
    const long most = 400;
    pid_t children[most] = {};
    for (long started = 0;;) {
        pid_t &oldest = children[started % most];
        if (oldest > 0) {
            kill(oldest, SIGKILL);
            waitpid(oldest, nullptr, 0);
            oldest = 0;
        }
        const pid_t child = fork();
        if (child == 0) {
            execvp(argv[1], argv + 1);
            _exit(127);
        }
        if (child < 0) {
            usleep(1000);
            continue;
        }
        oldest = child;
        if (++started == 50 && ready != nullptr)
            close(open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
}
