// What the tests of the command's process tree read of processes in /proc.

#include "process_probe.h"
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string unique_duration(int number)
{
    char text[64];
    std::snprintf(text, sizeof text, "1000.%07d%03d", static_cast<int>(getpid()), number);
    return text;
}

std::vector<pid_t> processes_with(const std::string &text)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string arguments = read_file(entry.path().string() + "/cmdline").value_or("");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find(text) != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

std::vector<std::string> stat_fields(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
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

char state_of(pid_t pid)
{
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0].empty() ? '?' : fields[0][0];
}

pid_t stat_number(pid_t pid, size_t n)
{
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.size() > n ? std::atoi(fields[n].c_str()) : 0;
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
