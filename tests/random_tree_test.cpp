// Random process trees under tovik, ended by SIGTERM or SIGHUP: tovik must
// pass the signal on as a signal to a process group would reach the tree.
//
// Each tree is built from the behaviours of tests/tree_node.cpp: processes
// that die of the signal, shells that trap it and clean up, jobs that ignore
// it, workers that fork in a loop or leave orphans behind, paused jobs (one
// kind ignoring the signal), daemons, orphans and children of a second
// thread. The interpreter is one of the nodes (the command line execs it).
// Tovik leads a process group of its own, beside a neighbour that is not part
// of the tree. Once every node has reported ready and shows its set-up, the
// signal goes to tovik alone, or to its whole process group followed by
// SIGCONT (as `kill %job` and `timeout` send it). Then tovik must end by the
// signal, with nothing of the command left stopped but the paused jobs that
// the signal does not reach, nothing that the signal reaches left running,
// every cleanup that it started finished, and the neighbour alive. While the
// tree runs, tovik's unreaped children must stay few.
//
// The seed is printed first; on a failure, the seed, the tree and every
// process of it left behind. The environment:
//   TOVIK_RANDOM_TREE_SEED        replays a run
//   TOVIK_RANDOM_TREES            the number of trees (the first is wide, the
//                                 second deep)
//   TOVIK_RANDOM_TREE_FIRST       the first tree to run, to replay one alone
//   TOVIK_RANDOM_TREE_TIGHT_LOOPS=0  draws no workers that fork in a tight
//                                 loop, to tell a fault of theirs from others
// tests/random_trees.sh runs many trees.
//
// A hang shows as tovik's death by the alarm that it is started with.

#include "harness.h"
#include "process_probe.h"
#include "tovik_runner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Long enough for the widest tree to start on a loaded machine; a hang shows
// as tovik's death by SIGALRM.
const unsigned tree_alarm_seconds = 300;

// Tovik's unreaped children (zombies) at most in one look, of those that it
// has had the chance to reap (see ZombieWatch).
const size_t most_zombies = 20;

// The behaviours of tests/tree_node.cpp, by letter.
struct Behaviour {
    char letter;
    const char *name;
    unsigned weight;   // in a random draw
    bool may_be_root;  // an interpreter that ignores the signal keeps tovik waiting by design
};

const Behaviour behaviours[] = {
    {'d', "dies of the signal", 8, true},
    {'t', "traps it and cleans up", 4, true},
    {'i', "ignores", 2, false},
    {'w', "forks in a tight loop", 1, true},
    {'o', "leaves orphans", 1, true},
    {'p', "paused", 2, true},
    {'q', "paused, ignores", 2, false},
    {'s', "daemon", 2, true},
    {'S', "daemon that left its children in the session", 1, true},
    {'r', "orphan", 2, false},
    {'h', "children from a second thread", 2, true},
};

const Behaviour &behaviour_of(char letter)
{
    for (const Behaviour &behaviour : behaviours) {
        if (behaviour.letter == letter)
            return behaviour;
    }
    return behaviours[0];
}

bool is_worker(char letter)
{
    return letter == 'w' || letter == 'o';
}

bool is_paused(char letter)
{
    return letter == 'p' || letter == 'q';
}

// The bit of signal in a mask of /proc/PID/status (SigIgn, SigCgt).
unsigned long long signal_bit(int signal)
{
    return 1ULL << (signal - 1);
}

std::string signal_name(int signal)
{
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGALRM:
        return "SIGALRM";
    case SIGKILL:
        return "SIGKILL";
    default:
        return "signal " + std::to_string(signal);
    }
}

// The signals that a node's mask (bit 0 SIGTERM, bit 1 SIGHUP) names.
std::string ignored_names(int mask)
{
    return mask == 3 ? "SIGTERM and SIGHUP" : mask == 1 ? "SIGTERM" : "SIGHUP";
}

struct Node {
    char behaviour;
    int ignored;  // 'i' and 'q': bit 0 SIGTERM, bit 1 SIGHUP
    int parent;   // -1 for the root, the interpreter
    int depth;
    std::vector<int> children;
    // As the node reported itself, and what its set-up still lacks:
    pid_t pid = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // with the id, names the process
    pid_t children_session = 0;    // the session that its children start in
    bool set_up = false;
    std::string lacking = "no ready file";
};

struct Tree {
    const char *shape;
    std::vector<Node> nodes;
    int signal;
    bool to_group;  // as drawn: the signal for tovik's whole process group
    unsigned delay_ms;
};

// One engine per tree, from the run's seed and the tree's number, so that a
// tree comes out the same whatever the trees before it drew.
std::mt19937_64 tree_engine(std::uint64_t seed, unsigned number)
{
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(number)};
    return std::mt19937_64(sequence);
}

// Tree 0 is wide (a parent of more than 700 children), tree 1 deep (a chain
// of at least 200), the others random and small, of 5 to 40 nodes.
Tree random_tree(std::uint64_t seed, unsigned number, bool tight_loops)
{
    std::mt19937_64 engine = tree_engine(seed, number);
    const auto below = [&engine](size_t bound) {
        return static_cast<size_t>(engine() % bound);
    };
    Tree tree{number == 0 ? "wide" : number == 1 ? "deep" : "random", {}, 0, false, 0};
    // Workers keep a core busy: one in a big tree, two in a small one.
    const unsigned most_workers = number < 2 ? 1 : 2;
    unsigned workers = 0;
    unsigned total_weight = 0;
    for (const Behaviour &behaviour : behaviours)
        total_weight += behaviour.weight;
    const auto draw = [&](bool root, bool in_chain) {
        for (;;) {
            size_t pick = below(total_weight);
            const Behaviour *drawn = behaviours;
            while (pick >= drawn->weight)
                pick -= (drawn++)->weight;
            // An orphan would cut the chain's processes apart.
            if ((root && !drawn->may_be_root) || (in_chain && drawn->letter == 'r') ||
                (drawn->letter == 'w' && !tight_loops) ||
                (is_worker(drawn->letter) && workers == most_workers))
                continue;
            if (is_worker(drawn->letter))
                ++workers;
            return drawn->letter;
        }
    };
    const auto add = [&](int parent, char behaviour) {
        const int id = static_cast<int>(tree.nodes.size());
        const int ignored =
            behaviour == 'i' || behaviour == 'q' ? 1 + static_cast<int>(below(3)) : 0;
        const int depth = parent < 0 ? 0 : tree.nodes[static_cast<size_t>(parent)].depth + 1;
        tree.nodes.push_back(Node{behaviour, ignored, parent, depth, {}});
        if (parent >= 0)
            tree.nodes[static_cast<size_t>(parent)].children.push_back(id);
    };
    add(-1, draw(true, number == 1));
    if (number == 0) {
        for (size_t count = 701 + below(60); count > 0; --count)
            add(0, draw(false, false));
    } else if (number == 1) {
        const int length = 200 + static_cast<int>(below(30));
        for (int id = 1; id < length; ++id)
            add(id - 1, draw(false, true));
    } else {
        for (size_t count = 5 + below(36); tree.nodes.size() < count;) {
            // Half below any node, half below one of the latest three: bushes
            // and chains.
            const size_t latest = tree.nodes.size();
            const size_t parent =
                below(2) == 0 ? below(latest) : latest - 1 - below(std::min<size_t>(latest, 3));
            add(static_cast<int>(parent), draw(false, false));
        }
    }
    if (number < 2) {
        for (size_t extra = below(8); extra > 0; --extra)
            add(static_cast<int>(below(tree.nodes.size())), draw(false, false));
    }
    // A node that starts its children from a second thread needs one.
    for (size_t id = 0; id < tree.nodes.size(); ++id) {
        if (tree.nodes[id].behaviour == 'h' && tree.nodes[id].children.empty())
            add(static_cast<int>(id), 'd');
    }
    tree.signal = below(2) == 0 ? SIGTERM : SIGHUP;
    tree.to_group = below(4) == 0;
    tree.delay_ms = static_cast<unsigned>(below(101));
    return tree;
}

// The file "tree" that tests/tree_node.cpp reads.
std::string tree_file(const Tree &tree)
{
    std::string text;
    for (const Node &node : tree.nodes) {
        text += node.behaviour;
        text += " " + std::to_string(node.ignored);
        for (int child : node.children)
            text += " " + std::to_string(child);
        text += "\n";
    }
    return text;
}

// Digits that stand in the arguments of every process of one tree (kind '1')
// or of its neighbour (kind '2'), and in no other test's: all of one length,
// so that none holds another.
std::string mark_of(unsigned number, char kind)
{
    char text[32];
    std::snprintf(text, sizeof text, "7%07d%05u%c7", static_cast<int>(getpid() % 10000000),
                  number % 100000, kind);
    return text;
}

// What /proc tells of a process.
struct ProcessInfo {
    bool exists = false;
    std::string name;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    long threads = 0;
    unsigned long long start = 0;
    unsigned long long ignored = 0;  // SigIgn
    unsigned long long caught = 0;   // SigCgt
};

ProcessInfo process_info(pid_t pid)
{
    ProcessInfo info;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(base + "/stat").value_or("");
    const size_t name_start = stat.find('(');
    const size_t name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start)
        return info;
    // STATE PPID PGRP SESSION TTY TPGID FLAGS MINFLT CMINFLT MAJFLT CMAJFLT
    // UTIME STIME CUTIME CSTIME PRIORITY NICE NUM_THREADS ITREALVALUE STARTTIME
    std::istringstream fields(stat.substr(name_end + 1));
    fields >> info.state >> info.parent >> info.group >> info.session;
    std::string skipped;
    for (int field = 7; field <= 19; ++field)
        fields >> skipped;
    fields >> info.threads >> skipped >> info.start;
    if (!fields)
        return info;
    const std::string status = read_file(base + "/status").value_or("");
    info.ignored = status_mask(status, "SigIgn");
    info.caught = status_mask(status, "SigCgt");
    info.name = stat.substr(name_start + 1, name_end - name_start - 1);
    info.exists = true;
    return info;
}

bool has_ended(const ProcessInfo &info)
{
    return !info.exists || info.state == 'Z' || info.state == 'X';
}

bool shows_stopped(const ProcessInfo &info)
{
    return stopped_by_signal(info.state);
}

std::string describe(const ProcessInfo &info)
{
    char masks[64];
    std::snprintf(masks, sizeof masks, "SigIgn %016llx SigCgt %016llx", info.ignored, info.caught);
    return info.name + ", state " + info.state + ", parent " + std::to_string(info.parent) +
           ", group " + std::to_string(info.group) + ", session " + std::to_string(info.session) +
           ", " + masks;
}

std::string wait_status_text(int status)
{
    if (WIFSIGNALED(status))
        return "ended by " + signal_name(WTERMSIG(status));
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

// Looks at tovik's children again and again, from the start of the tree
// until stopped: the most zombies (state Z) seen in one look that tovik has
// had the chance to reap. A child's end wakes tovik, which reaps every
// ended child before it sleeps again; so a zombie seen before tovik showed
// asleep (S), and still there after, is one that tovik left unreaped. One
// seen while tovik waits for a CPU on a loaded machine is not counted: the
// count would then measure the scheduler, not tovik.
class ZombieWatch {
  public:
    explicit ZombieWatch(pid_t tovik) : thread_([this, tovik] { watch(tovik); }) {}
    ~ZombieWatch()
    {
        stop();
    }
    ZombieWatch(const ZombieWatch &) = delete;
    ZombieWatch &operator=(const ZombieWatch &) = delete;

    // Returns once at least one look has been taken.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t most() const
    {
        return most_;
    }
    const std::string &at_most() const
    {
        return at_most_;
    }

  private:
    static std::vector<pid_t> zombies_of(const std::string &children_path)
    {
        std::istringstream children(read_file(children_path).value_or(""));
        std::vector<pid_t> zombies;
        for (pid_t child = 0; children >> child;)
            if (process_info(child).state == 'Z')
                zombies.push_back(child);
        return zombies;
    }

    void watch(pid_t tovik)
    {
        const std::string id = std::to_string(tovik);
        const std::string path = "/proc/" + id + "/task/" + id + "/children";
        for (bool looked = false; !looked || !stopping_; looked = true) {
            const std::vector<pid_t> before = zombies_of(path);
            if (!before.empty() && process_info(tovik).state == 'S') {
                const std::vector<pid_t> after = zombies_of(path);
                size_t left = 0;
                std::string which;
                for (pid_t zombie : before) {
                    if (std::find(after.begin(), after.end(), zombie) != after.end()) {
                        ++left;
                        which += " " + std::to_string(zombie);
                    }
                }
                if (left > most_) {
                    most_ = left;
                    at_most_ = which;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> stopping_{false};
    size_t most_ = 0;
    std::string at_most_;
    std::thread thread_;  // last: it starts once the rest is in place
};

// Starts the neighbour: a long sleep in a process group of its own, in the
// test's session. It ends with the test, should the test be killed.
pid_t start_neighbour(const std::string &mark)
{
    const std::string duration = "100000." + mark;
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        close_inherited_descriptors();
        execlp("sleep", "sleep", duration.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child > 0)
        setpgid(child, child);  // fails once it has exec'd, when it has done so itself
    return child;
}

// Starts tovik in dir as the leader of a process group of its own, with
// SIGTERM and SIGHUP at their defaults (whatever the test runner left them
// at) and an alarm that ends it if it hangs. Its console goes to console.
pid_t start_tree_tovik(const std::string &dir, const std::string &console,
                       const std::string &command_line)
{
    TovikOptions options;
    options.console_dir = console;
    options.alarm_seconds = tree_alarm_seconds;
    options.in_child = [] {
        for (int taken : {SIGTERM, SIGHUP, SIGALRM})
            std::signal(taken, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    };
    return start_tovik(dir, command_line, options);
}

// One tree's run: tovik with the tree below it, the neighbour beside it.
class TreeRun {
  public:
    TreeRun(Tree &tree, unsigned number)
        : tree_(tree), number_(number), to_group_(tree.to_group), mark_(mark_of(number, '1')),
          neighbour_mark_(mark_of(number, '2')), session_(getsid(0))
    {
    }
    ~TreeRun()
    {
        end_leftovers();
    }
    TreeRun(const TreeRun &) = delete;
    TreeRun &operator=(const TreeRun &) = delete;

    // Runs the tree and returns what went wrong, "" for nothing.
    std::string run();

    // The tree's report for a failure: its sending, its nodes, and every
    // process of it left behind.
    std::string report() const;

    std::string summary() const
    {
        return std::string(tree_.shape) + ", " + std::to_string(tree_.nodes.size()) + " nodes, " +
               signal_name(tree_.signal) +
               (to_group_ ? " to tovik's process group" : " to tovik alone") + " after " +
               std::to_string(tree_.delay_ms) + " ms";
    }

  private:
    std::string wait_until_set_up();
    std::string lacking(Node &node);
    std::string check_after_tovik(int status);
    bool reaches(pid_t pid, const ProcessInfo &info) const;
    int node_of(pid_t pid, const ProcessInfo &info) const;
    std::string who(pid_t pid, const ProcessInfo &info) const;
    std::vector<std::pair<pid_t, ProcessInfo>> leftovers();
    void end_leftovers();

    Tree &tree_;
    unsigned number_;
    bool to_group_;
    std::string mark_;
    std::string neighbour_mark_;
    pid_t session_;
    TempDir dir_;
    TempDir console_;
    pid_t tovik_ = 0;
    bool tovik_ended_ = false;
    pid_t neighbour_ = 0;
    std::string left_;  // the processes of the tree left behind, described
};

// Whether the signal of the tree reaches a process that shows info: one that
// does not ignore it, in tovik's session for SIGHUP (the interpreter always).
bool TreeRun::reaches(pid_t pid, const ProcessInfo &info) const
{
    if ((info.ignored & signal_bit(tree_.signal)) != 0)
        return false;
    return tree_.signal == SIGTERM || info.session == session_ || pid == tree_.nodes[0].pid;
}

// The node that a process is, or -1.
int TreeRun::node_of(pid_t pid, const ProcessInfo &info) const
{
    for (size_t id = 0; id < tree_.nodes.size(); ++id) {
        if (tree_.nodes[id].pid == pid && tree_.nodes[id].start == info.start)
            return static_cast<int>(id);
    }
    return -1;
}

// The node that a process is, or is below as far as its parent tells.
std::string TreeRun::who(pid_t pid, const ProcessInfo &info) const
{
    const int node = node_of(pid, info);
    if (node >= 0)
        return "node " + std::to_string(node) + " (" +
               behaviour_of(tree_.nodes[static_cast<size_t>(node)].behaviour).name + ")";
    for (size_t id = 0; id < tree_.nodes.size(); ++id) {
        if (tree_.nodes[id].pid == info.parent)
            return "a child of node " + std::to_string(id);
    }
    return "a process of the tree";
}

// The processes of the tree that are left, each described in left_.
std::vector<std::pair<pid_t, ProcessInfo>> TreeRun::leftovers()
{
    std::vector<std::pair<pid_t, ProcessInfo>> left;
    left_.clear();
    for (pid_t pid : processes_with(mark_)) {
        const ProcessInfo info = process_info(pid);
        if (has_ended(info))
            continue;
        left.emplace_back(pid, info);
        left_ += "  " + std::to_string(pid) + " " + who(pid, info) + ": " + describe(info) + "\n";
    }
    return left;
}

// What a node still lacks of its set-up, "" once it shows all of it. Its
// parent's set-up comes first.
std::string TreeRun::lacking(Node &node)
{
    const Node *parent = node.parent < 0 ? nullptr : &tree_.nodes[static_cast<size_t>(node.parent)];
    if (parent != nullptr && !parent->set_up)
        return "its parent is not set up";
    const size_t id = static_cast<size_t>(&node - tree_.nodes.data());
    const std::string ready = read_file(dir_.path + "/ready." + std::to_string(id)).value_or("");
    if (ready.empty() || ready.back() != '\n')
        return "no ready file";
    std::istringstream fields(ready);
    long pid = 0;
    long session = 0;
    fields >> pid >> session;
    node.pid = static_cast<pid_t>(pid);
    node.session = static_cast<pid_t>(session);
    const ProcessInfo info = process_info(node.pid);
    if (has_ended(info))
        return "pid " + std::to_string(pid) + " has ended";
    node.start = info.start;
    // An orphan's parent has gone: it is tovik's child, once that parent has
    // ended.
    const pid_t expected_parent = parent == nullptr || node.behaviour == 'r' ? tovik_ : parent->pid;
    if (info.parent != expected_parent)
        return "its parent is " + std::to_string(info.parent) + ", not " +
               std::to_string(expected_parent);
    const pid_t start_session = parent == nullptr ? session_ : parent->children_session;
    const pid_t expected_session =
        node.behaviour == 's' || node.behaviour == 'S' ? node.pid : start_session;
    if (info.session != expected_session || node.session != expected_session)
        return "its session is " + std::to_string(info.session) + " (reported " +
               std::to_string(session) + "), not " + std::to_string(expected_session);
    if (is_paused(node.behaviour) && info.state != 'T')
        return std::string("not paused yet: state ") + info.state;
    const unsigned long long ignored = ((node.ignored & 1) != 0 ? signal_bit(SIGTERM) : 0) |
                                       ((node.ignored & 2) != 0 ? signal_bit(SIGHUP) : 0);
    if ((info.ignored & ignored) != ignored)
        return "does not ignore " + ignored_names(node.ignored) + " yet";
    const unsigned long long trapped = signal_bit(SIGTERM) | signal_bit(SIGHUP);
    if (node.behaviour == 't' && (info.caught & trapped) != trapped)
        return "does not trap SIGTERM and SIGHUP yet";
    if (node.behaviour == 'h' && info.threads < 2)
        return "has no second thread";
    node.children_session = node.behaviour == 's' ? node.pid : start_session;
    return "";
}

// Waits until tovik leads its own process group, the neighbour runs its
// sleep in another, and every node shows its set-up. Returns "" then, or
// what went wrong: a node's error, or tovik's end (its alarm, at the
// latest).
std::string TreeRun::wait_until_set_up()
{
    for (;;) {
        bool all = true;
        for (size_t id = 0; id < tree_.nodes.size(); ++id) {
            Node &node = tree_.nodes[id];
            if (node.set_up)
                continue;
            node.lacking = lacking(node);
            node.set_up = node.lacking.empty();
            all = all && node.set_up;
        }
        const std::optional<std::string> errors = read_file(dir_.path + "/errors");
        if (errors)
            return "the tree could not be built:\n" + *errors;
        const ProcessInfo tovik = process_info(tovik_);
        const ProcessInfo neighbour = process_info(neighbour_);
        std::string arguments =
            read_file("/proc/" + std::to_string(neighbour_) + "/cmdline").value_or("");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        const bool beside = tovik.group == tovik_ && neighbour.group == neighbour_ &&
                            neighbour.session == session_ &&
                            arguments.find(neighbour_mark_) != std::string::npos;
        if (all && beside)
            return "";
        int status = 0;
        if (waitpid(tovik_, &status, WNOHANG) == tovik_) {
            tovik_ended_ = true;
            std::string why = "tovik " + wait_status_text(status) + " before the tree was set up" +
                              (beside ? "" : " (or before it and its neighbour were apart)");
            for (size_t id = 0, shown = 0; id < tree_.nodes.size() && shown < 10; ++id) {
                if (!tree_.nodes[id].set_up) {
                    why += "\n  node " + std::to_string(id) + ": " + tree_.nodes[id].lacking;
                    ++shown;
                }
            }
            return why;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string TreeRun::run()
{
    write_file(dir_.path + "/tree", tree_file(tree_));
    neighbour_ = start_neighbour(neighbour_mark_);
    if (neighbour_ < 0)
        return "cannot start the neighbour";
    const std::string command_line = "exec '" + std::string(TREE_NODE) + "' " + mark_ + " 0";
    tovik_ = start_tree_tovik(dir_.path, console_.path, command_line);
    if (tovik_ < 0)
        return "cannot start tovik";
    ZombieWatch zombies(tovik_);
    const std::string unready = wait_until_set_up();
    if (!unready.empty()) {
        leftovers();
        return unready;
    }
    // The workers that fork in a tight loop start now.
    write_file(dir_.path + "/go", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(tree_.delay_ms));
    zombies.stop();
    if (to_group_) {
        kill(-tovik_, tree_.signal);
        kill(-tovik_, SIGCONT);
    } else {
        kill(tovik_, tree_.signal);
    }
    const int status = wait_status(tovik_);
    tovik_ended_ = true;
    std::string problems = check_after_tovik(status);
    if (zombies.most() > most_zombies)
        problems += "tovik had " + std::to_string(zombies.most()) +
                    " unreaped children at once, which it slept beside, while the tree ran:" +
                    zombies.at_most() + "\n";
    return problems;
}

// The checks once tovik has ended.
std::string TreeRun::check_after_tovik(int status)
{
    std::string problems;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        problems += "tovik hung: its alarm ended it\n";
    else if (!WIFSIGNALED(status) || WTERMSIG(status) != tree_.signal)
        problems +=
            "tovik " + wait_status_text(status) + ", not by " + signal_name(tree_.signal) + "\n";
    // Each cleanup that the signal started has written its line before tovik
    // ended; one cut short by a second signal has not.
    for (size_t id = 0; id < tree_.nodes.size(); ++id) {
        const Node &node = tree_.nodes[id];
        ProcessInfo as_ready;
        as_ready.session = node.session;
        if (node.behaviour != 't' || !reaches(node.pid, as_ready))
            continue;
        const std::optional<std::string> done =
            read_file(dir_.path + "/done." + std::to_string(id));
        if (done != "done\n")
            problems += "node " + std::to_string(id) +
                        " (traps the signal) did not finish its cleanup before tovik ended: " +
                        (done ? "done file \"" + *done + "\"" : "no done file") + "\n";
    }
    // Left running: only what the signal does not reach. Left stopped: only
    // a paused job that the signal does not reach; sent to tovik alone, the
    // signal must leave such a job paused.
    for (const auto &[pid, info] : leftovers()) {
        const int node = node_of(pid, info);
        if (reaches(pid, info))
            problems += std::to_string(pid) + ", " + who(pid, info) +
                        ", which the signal reaches, outlived tovik\n";
        else if (shows_stopped(info) &&
                 (node < 0 || !is_paused(tree_.nodes[static_cast<size_t>(node)].behaviour)))
            problems += std::to_string(pid) + ", " + who(pid, info) + ", was left stopped\n";
    }
    // A paused job right below a daemon that made its session after
    // starting it stays in tovik's process group with no parent in the
    // session: once tovik has ended, that group is orphaned, and the kernel
    // continues its stopped members (SIGHUP, then SIGCONT). Not tovik's.
    const auto orphaned_by_kernel = [this](const Node &node) {
        return node.parent >= 0 && tree_.nodes[static_cast<size_t>(node.parent)].behaviour == 'S';
    };
    for (size_t id = 0; id < tree_.nodes.size() && !to_group_; ++id) {
        const Node &node = tree_.nodes[id];
        const ProcessInfo info = process_info(node.pid);
        if (is_paused(node.behaviour) && !has_ended(info) && info.start == node.start &&
            !reaches(node.pid, info) && info.state != 'T' && !orphaned_by_kernel(node))
            problems += "node " + std::to_string(id) + " (" + behaviour_of(node.behaviour).name +
                        "), which the signal does not reach, was continued: state " + info.state +
                        "\n";
    }
    const ProcessInfo neighbour = process_info(neighbour_);
    if (has_ended(neighbour))
        problems += "the neighbour has ended\n";
    return problems;
}

std::string TreeRun::report() const
{
    std::ostringstream text;
    text << "tree " << number_ << ": " << summary() << "; tovik " << tovik_ << ", session "
         << session_ << ", neighbour " << neighbour_ << "\n";
    text << "the tree (node: behaviour, pid, session), children below their parent:\n";
    std::vector<int> pending{0};
    while (!pending.empty()) {
        const int id = pending.back();
        pending.pop_back();
        const Node &node = tree_.nodes[static_cast<size_t>(id)];
        text << std::string(2 * static_cast<size_t>(std::min(node.depth, 12)), ' ');
        if (node.depth > 12)
            text << "(depth " << node.depth << ") ";
        text << id << ": " << behaviour_of(node.behaviour).name;
        if (node.ignored != 0)
            text << " " << ignored_names(node.ignored);
        text << ", pid " << node.pid << ", session " << node.session;
        if (!node.set_up)
            text << " (not set up: " << node.lacking << ")";
        text << "\n";
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            pending.push_back(*child);
    }
    text << "left behind (state, parent, session, SigIgn, SigCgt):\n"
         << (left_.empty() ? "  nothing\n" : left_);
    const std::string err = read_file(dir_.path + "/stderr.err").value_or("");
    const std::string console = read_file(console_.path + "/err").value_or("");
    if (!err.empty())
        text << "stderr.err:\n" << err;
    if (!console.empty())
        text << "tovik's console:\n" << console;
    return text.str();
}

// Ends every process of the tree that is left, and the neighbour, and reaps
// what comes to the test (a subreaper) once tovik has gone.
void TreeRun::end_leftovers()
{
    if (tovik_ > 0 && !tovik_ended_) {
        kill(tovik_, SIGKILL);
        waitpid(tovik_, nullptr, 0);
    }
    // A worker may fork while its leftovers are read: again until none is
    // found.
    for (int pass = 0; pass < 1000; ++pass) {
        const std::vector<pid_t> left = processes_with(mark_);
        if (left.empty())
            break;
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (neighbour_ > 0) {
        kill(neighbour_, SIGKILL);
        waitpid(neighbour_, nullptr, 0);
    }
    for (int look = 0; look < 1000 && waitpid(-1, nullptr, WNOHANG) >= 0; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::uint64_t seed_of_run()
{
    const char *given = std::getenv("TOVIK_RANDOM_TREE_SEED");
    if (given != nullptr && *given != '\0')
        return std::strtoull(given, nullptr, 10);
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32 | device()) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

unsigned number_from(const char *name, unsigned otherwise)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0'
               ? static_cast<unsigned>(std::strtoul(value, nullptr, 10))
               : otherwise;
}

TEST(RandomTrees, EndAsAProcessGroupSignalWouldEndThem)
{
    const std::uint64_t seed = seed_of_run();
    std::cout << "seed " << seed << std::endl;
    const unsigned trees = number_from("TOVIK_RANDOM_TREES", 40);
    const unsigned first = number_from("TOVIK_RANDOM_TREE_FIRST", 0);
    // What tovik leaves behind when it ends comes to the test, which ends and
    // reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const char *tight = std::getenv("TOVIK_RANDOM_TREE_TIGHT_LOOPS");
    const bool tight_loops = tight == nullptr || std::string(tight) != "0";
    if (!tight_loops)
        std::cout << "no tight-loop workers (TOVIK_RANDOM_TREE_TIGHT_LOOPS=0)" << std::endl;
    for (unsigned number = first; number < trees; ++number) {
        Tree tree = random_tree(seed, number, tight_loops);
        TreeRun run(tree, number);
        const std::string problems = run.run();
        std::cout << "tree " << number << ": " << run.summary() << std::endl;
        ASSERT_TRUE(problems.empty())
            << problems << "seed " << seed << " (replay: TOVIK_RANDOM_TREE_SEED=" << seed
            << " TOVIK_RANDOM_TREE_FIRST=" << number << " TOVIK_RANDOM_TREES=" << number + 1
            << ")\n"
            << run.report();
    }
}

}  // namespace
