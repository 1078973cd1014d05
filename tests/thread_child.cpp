// A command for the process-tree tests: starts the program named by its
// arguments from a second thread, which keeps running, then sends SIGTERM to
// its own parent (tovik, when the interpreter has exec'd this program) and
// waits to be ended. The child belongs to the second thread, not to the
// process's first one, in /proc.
//
// With "--leader-exits" before the program, the first thread exits once the
// child has started, and the signal goes out only when /proc shows that
// thread as a zombie (Z): the process has not ended, as its second thread
// runs on.

#include "process_probe.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex lock;
std::condition_variable changed;
bool started = false;

}  // namespace

int main(int argc, char **argv)
{
    const bool leader_exits = argc > 1 && strcmp(argv[1], "--leader-exits") == 0;
    char **program = argv + (leader_exits ? 2 : 1);
    if (*program == nullptr)
        return 2;
    const pid_t parent = getppid();
    std::thread starter([program, parent, leader_exits] {
        const pid_t child = fork();
        if (child == 0) {
            execvp(program[0], program);
            _exit(127);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            started = true;
        }
        changed.notify_one();
        if (leader_exits) {
            while (thread_state_of(getpid(), getpid()) != 'Z')
                usleep(1000);
            kill(parent, SIGTERM);
        }
        for (;;)
            pause();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [] { return started; });
    }
    if (leader_exits) {
        starter.detach();
        pthread_exit(nullptr);
    }
    kill(parent, SIGTERM);
    for (;;)
        pause();
}
