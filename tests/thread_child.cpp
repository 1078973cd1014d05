// A command for the process-tree tests: starts the program named by its
// arguments from a second thread, which keeps running, then sends SIGTERM to
// its own parent (tovik, when the interpreter has exec'd this program) and
// waits to be ended. The child belongs to the second thread, not to the
// process's first one, in /proc.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    std::thread starter([&] {
        const pid_t child = fork();
        if (child == 0) {
            execvp(argv[1], argv + 1);
            _exit(127);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            started = true;
        }
        changed.notify_one();
        for (;;)
            pause();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return started; });
    }
    kill(getppid(), SIGTERM);
    for (;;)
        pause();
}
