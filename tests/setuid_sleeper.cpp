// A process that the tool, run as another user, cannot signal: installed
// setuid root, it takes root as its real user too (a process keeps the
// signals of its real user's processes), writes its real user id to its
// standard output and sleeps until killed. With "--check" it exits after
// writing: whether the installed copy gets root at all (a file system
// mounted nosuid would not give it).
//
// It runs nothing else and reads no input: a copy of it that is setuid root
// lends no power but the sleep.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (setresuid(0, 0, 0) != 0)
        return 1;
    printf("%d\n", static_cast<int>(getuid()));
    fflush(stdout);
    if (argc > 1 && strcmp(argv[1], "--check") == 0)
        return 0;
    for (;;)
        pause();
}
