// A command for the process-tree tests: starts the program named by its
// arguments again and again, as fast as it can, until a signal ends it.
//
// A shell's loop (`while :; do sleep N & done`) would do the same, but a
// shell holds signals blocked around each fork. Stopped inside that fork,
// it starts its child only after it is continued, with the signal pending
// and blocked: a child started after the signal, which no signal to single
// processes can reach. This loop blocks nothing, so a signal at its
// default ends it at once, and every child it leaves was started before.

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    for (;;) {
        const pid_t child = fork();
        if (child == 0) {
            execvp(argv[1], argv + 1);
            _exit(127);
        }
        if (child < 0)
            usleep(1000);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}
