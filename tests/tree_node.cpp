// One node of a random process tree, for tests/random_tree_test.cpp:
//
//     tree_node MARK ID
//
// The file "tree" in the current directory describes every node, one line
// each, line ID for node ID: a behaviour letter, the signals that the node
// ignores (bit 0 SIGTERM, bit 1 SIGHUP), then the ids of its children.
//
// A node first starts its children (its subtree), then sets up its
// behaviour, then reports itself ready: the file "ready.ID" gets its process
// id and session id in one write. Then it waits for a signal. Whatever goes
// wrong is added to the file "errors". MARK is digits: it stands in the
// arguments of every process of the tree, also of the sleeps that a trap
// starts, so that the test finds them all in /proc.
//
// The behaviours:
//   d  dies of the signal (default disposition)
//   t  a shell that traps SIGTERM and SIGHUP; its cleanup starts a sleep and
//      then writes "done.ID": a second signal would end the sleep first
//   i  ignores the signals of its mask
//   w  forks in a tight loop once the file "go" exists (so that it takes no
//      core while the rest of the tree starts), keeping its eight youngest
//      children, which wait for the signal
//   o  leaves short-lived orphans behind, one every five milliseconds: they
//      come to tovik, which must reap them
//   p  paused: stops itself once ready
//   q  paused, and ignores the signals of its mask
//   s  a daemon: makes a session of its own, then starts its children
//   S  makes a session of its own after its children have started, which
//      stay in the session it left
//   r  an orphan: its parent starts it through a child that exits at once
//   h  starts its children from a second thread, which keeps running
//
// Nothing here sets a signal handler: a child in the moment between fork
// and exec would run it and lose the signal. The trap is set by a shell
// that this program becomes once every child has started, and that starts
// nothing long-lived after setting it.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *mark = "";
const char *self_path = "";
long self_id = 0;

// Adds text to the file "errors"; safe between fork and exec.
void report_error(const char *text)
{
    const int file = open("errors", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file >= 0) {
        const ssize_t written = write(file, text, strlen(text));
        static_cast<void>(written);
        close(file);
    }
}

[[noreturn]] void fail(const char *what)
{
    char text[256];
    snprintf(text, sizeof text, "node %ld: %s: %s\n", self_id, what, strerror(errno));
    report_error(text);
    _exit(1);
}

// The description of one node, read from its line of "tree".
struct Node {
    char behaviour;
    int ignored;
    long *children;
    size_t child_count;
};

char *tree_text = nullptr;

// The start of line id of the tree, or nullptr.
const char *line_of(long id)
{
    const char *at = tree_text;
    for (long line = 0; at != nullptr && line < id; ++line) {
        at = strchr(at, '\n');
        if (at != nullptr)
            ++at;
    }
    return at == nullptr || *at == '\0' ? nullptr : at;
}

void load_tree()
{
    const int file = open("tree", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        fail("open tree");
    size_t size = 0;
    size_t room = 4096;
    tree_text = static_cast<char *>(malloc(room));
    for (;;) {
        if (tree_text == nullptr)
            fail("malloc");
        const ssize_t got = read(file, tree_text + size, room - size - 1);
        if (got < 0)
            fail("read tree");
        if (got == 0)
            break;
        size += static_cast<size_t>(got);
        if (size + 1 == room) {
            room *= 2;
            tree_text = static_cast<char *>(realloc(tree_text, room));
        }
    }
    tree_text[size] = '\0';
    close(file);
}

Node read_node(long id)
{
    Node node = {0, 0, nullptr, 0};
    const char *at = line_of(id);
    if (at == nullptr) {
        errno = EINVAL;
        fail("no such node");
    }
    node.behaviour = *at++;
    char *end = nullptr;
    node.ignored = static_cast<int>(strtol(at, &end, 10));
    at = end;
    const char *line_end = strchr(at, '\n');
    size_t room = 0;
    while (line_end == nullptr || at < line_end) {
        const long child = strtol(at, &end, 10);
        if (end == at)
            break;
        at = end;
        if (node.child_count == room) {
            room = room == 0 ? 16 : 2 * room;
            node.children = static_cast<long *>(realloc(node.children, room * sizeof(long)));
            if (node.children == nullptr)
                fail("malloc");
        }
        node.children[node.child_count++] = child;
    }
    return node;
}

// fork(), tried again for a while when the process table is full.
pid_t fork_patiently()
{
    for (int attempt = 0;; ++attempt) {
        const pid_t child = fork();
        if (child >= 0 || errno != EAGAIN || attempt == 500)
            return child;
        usleep(10000);
    }
}

[[noreturn]] void become_node(long id)
{
    char id_text[24];
    snprintf(id_text, sizeof id_text, "%ld", id);
    char *const arguments[] = {const_cast<char *>(self_path), const_cast<char *>(mark), id_text,
                               nullptr};
    execv(self_path, arguments);
    char text[128];
    snprintf(text, sizeof text, "node %ld: exec: %s\n", id, strerror(errno));
    report_error(text);
    _exit(127);
}

void start_children(const Node &node)
{
    for (size_t i = 0; i < node.child_count; ++i) {
        const long child_id = node.children[i];
        const bool orphan = read_node(child_id).behaviour == 'r';
        const pid_t child = fork_patiently();
        if (child < 0)
            fail("fork");
        if (child == 0 && !orphan)
            become_node(child_id);
        if (child == 0) {
            // The orphan's parent: gone as soon as the orphan has started.
            const pid_t grandchild = fork_patiently();
            if (grandchild == 0)
                become_node(child_id);
            if (grandchild < 0) {
                char text[128];
                snprintf(text, sizeof text, "node %ld: fork: %s\n", child_id, strerror(errno));
                report_error(text);
            }
            _exit(0);
        }
        if (orphan && waitpid(child, nullptr, 0) != child)
            fail("waitpid");
    }
}

// The write end of the pipe through which the second thread of node 'h'
// says that the children have started.
int thread_pipe = -1;

// The second thread of node 'h': starts the children, says so, and keeps
// running.
void *start_from_thread(void *argument)
{
    start_children(*static_cast<const Node *>(argument));
    const char started = 1;
    if (write(thread_pipe, &started, 1) != 1)
        fail("write to the pipe");
    for (;;)
        pause();
}

void start_children_from_a_second_thread(Node *node)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    thread_pipe = ends[1];
    pthread_t thread;
    errno = pthread_create(&thread, nullptr, start_from_thread, node);
    if (errno != 0)
        fail("pthread_create");
    char started = 0;
    if (read(ends[0], &started, 1) != 1)
        fail("read from the pipe");
    close(ends[0]);
    close(ends[1]);
}

void ignore(int mask)
{
    if ((mask & 1) != 0)
        signal(SIGTERM, SIG_IGN);
    if ((mask & 2) != 0)
        signal(SIGHUP, SIG_IGN);
}

void report_ready()
{
    char path[32];
    snprintf(path, sizeof path, "ready.%ld", self_id);
    char text[64];
    const int length = snprintf(text, sizeof text, "%ld %ld\n", static_cast<long>(getpid()),
                                static_cast<long>(getsid(0)));
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || write(file, text, static_cast<size_t>(length)) != length)
        fail("write the ready file");
    close(file);
}

// Node 't': becomes a shell that starts a long sleep, then traps the
// signals (never the other way round), reports ready, and waits. Its
// children stay its children across exec.
[[noreturn]] void become_trapping_shell()
{
    char script[512];
    snprintf(script, sizeof script,
             "sleep 100000.%s & trap 'sleep 0.4000%s && echo done >> done.%ld; exit 0' TERM HUP; "
             "echo %ld %ld > ready.%ld; wait",
             mark, mark, self_id, static_cast<long>(getpid()), static_cast<long>(getsid(0)),
             self_id);
    execl("/bin/sh", "sh", "-c", script, mark, static_cast<char *>(nullptr));
    fail("exec /bin/sh");
}

// Node 'w': forks as fast as it can. It blocks no signal around its forks,
// so a signal at its default ends it at once and every child it leaves was
// forked before; each child waits for the signal. The oldest of nine is
// ended, so that the loop does not fill the process table.
[[noreturn]] void fork_in_a_tight_loop()
{
    while (access("go", F_OK) != 0)
        usleep(1000);
    pid_t kept[8] = {};
    size_t next = 0;
    for (;;) {
        const pid_t child = fork();
        if (child == 0) {
            for (;;)
                pause();
        }
        if (child < 0) {
            usleep(1000);
            continue;
        }
        if (kept[next] > 0) {
            kill(kept[next], SIGKILL);
            waitpid(kept[next], nullptr, 0);
        }
        kept[next] = child;
        next = (next + 1) % 8;
    }
}

// Node 'o': again and again, a child that starts a grandchild and exits at
// once; the grandchild, an orphan now, ends after two milliseconds, and its
// parent from then on (tovik) must reap it.
[[noreturn]] void leave_orphans()
{
    for (;;) {
        const pid_t child = fork();
        if (child == 0) {
            if (fork() == 0)
                usleep(2000);
            _exit(0);
        }
        if (child > 0)
            waitpid(child, nullptr, 0);
        usleep(5000);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    self_path = argv[0];
    mark = argv[1];
    self_id = strtol(argv[2], nullptr, 10);
    // What a parent that ignores the signal passed on does not hold here.
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    load_tree();
    Node node = read_node(self_id);
    if (node.behaviour == 's' && setsid() < 0)
        fail("setsid");
    if (node.behaviour == 'h')
        start_children_from_a_second_thread(&node);
    else
        start_children(node);
    if (node.behaviour == 'S' && setsid() < 0)
        fail("setsid");
    if (node.behaviour == 'i' || node.behaviour == 'q')
        ignore(node.ignored);
    if (node.behaviour == 't')
        become_trapping_shell();
    report_ready();
    if (node.behaviour == 'p' || node.behaviour == 'q')
        kill(getpid(), SIGSTOP);
    if (node.behaviour == 'w')
        fork_in_a_tight_loop();
    if (node.behaviour == 'o')
        leave_orphans();
    for (;;)
        pause();
}
