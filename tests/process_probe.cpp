// What the tests of the command's process tree, and the helper programs of
// their commands, read of processes in /proc.

#include "process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

std::optional<std::string> proc_file(pid_t pid, const std::string &file)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    close(fd);
    if (got < 0)
        return std::nullopt;
    return bytes;
}

// Builds "1000." followed by the pid padded to seven digits and the number padded to three. For
// example, pid 4321 and number 5 give "1000.0004321005", so a test can find its own processes by
// this text.
std::string unique_duration(int number)
{
    char text[64];
    std::snprintf(text, sizeof text, "1000.%07d%03d", static_cast<int>(getpid()), number);
    return text;
}

// Scans only the all-digit entries of /proc and turns the NULs of each cmdline into spaces, so a
// text that spans several arguments still matches. A process that ends during the scan reads as
// empty and is skipped. The caller itself is listed if its own command line holds the text.
std::vector<pid_t> processes_with(const std::string &text)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string arguments = proc_file(std::stoi(pid), "cmdline").value_or("");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find(text) != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

namespace {

// The fields of a stat line from its state on.
std::vector<std::string> fields_of(const std::string &stat)
{
    // The last ')' ends the command name, because the name itself may hold spaces or ')'. Skipping
    // ") " starts the fields at the state, so "12 (a b) S 1" gives "S", "1".
    const size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos)
        return fields;
    size_t at = name_end + 2;
    while (at < stat.size()) {
        const size_t end = std::min(stat.find(' ', at), stat.size());
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

char state_in(const std::vector<std::string> &fields)
{
    // '?' stands for a stat line that could not be read or parsed.
    return fields.empty() || fields[0].empty() ? '?' : fields[0][0];
}

}  // namespace

std::vector<std::string> stat_fields(pid_t pid)
{
    return fields_of(proc_file(pid, "stat").value_or(""));
}

char state_of(pid_t pid)
{
    return state_in(stat_fields(pid));
}

// Index n counts from the state field, so n = 1 is the parent pid. Returns 0 when the field is
// missing.
pid_t stat_number(pid_t pid, size_t n)
{
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.size() > n ? std::atoi(fields[n].c_str()) : 0;
}

char thread_state_of(pid_t pid, pid_t thread)
{
    return state_in(
        fields_of(proc_file(pid, "task/" + std::to_string(thread) + "/stat").value_or("")));
}

unsigned long long status_mask(const std::string &status, const std::string &name)
{
    // Searching for "\n" + name + ":" matches only at the start of a line. Skipping the name, the
    // newline and the colon leaves strtoull to pass over the tab and read hex. Returns 0 if the
    // line is absent.
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos
               ? 0
               : std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

long file_position(pid_t pid, const std::string &path)
{
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR *descriptors = opendir(directory.c_str());
    if (descriptors == nullptr)
        return -1;
    long position = -1;
    // Compares each descriptor's link target exactly against the path, then reads the "pos:\t"
    // first line of its fdinfo. The loop stops at the first descriptor that yields a position; -1
    // means none did.
    for (const struct dirent *entry = readdir(descriptors); entry != nullptr && position < 0;
         entry = readdir(descriptors)) {
        char target[PATH_MAX];
        const std::string link = directory + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0 ||
            path.compare(0, std::string::npos, target, static_cast<size_t>(length)) != 0)
            continue;
        const std::string info =
            proc_file(pid, std::string("fdinfo/") + entry->d_name).value_or("");
        if (info.rfind("pos:\t", 0) == 0)
            position = std::atol(info.c_str() + 5);
    }
    closedir(descriptors);
    return position;
}

bool stopped_by_signal(char state)
{
    return state == 'T';
}

std::string end_leftovers(const std::string &text)
{
    std::string left;
    size_t count = 0;
    size_t stopped = 0;
    // Kills every matching process but describes only the first 20 as pid:state<parent. For
    // example, 23 matches with one stopped give 20 entries, then "and 3 more (1 stopped)".
    for (pid_t pid : processes_with(text)) {
        const char state = state_of(pid);
        stopped += stopped_by_signal(state) ? 1U : 0U;
        if (++count <= 20U)
            left +=
                std::to_string(pid) + ":" + state + "<" + std::to_string(stat_number(pid, 1)) + " ";
        kill(pid, SIGKILL);
    }
    if (count > 20U)
        left += "and " + std::to_string(count - 20U) + " more ";
    if (stopped > 0)
        left += "(" + std::to_string(stopped) + " stopped)";
    return left;
}
