/*
 * Entry point: exactly one argument is run through run_captured; any other count shows usage.
 */
#include "capture.h"
#include "entry.h"
#include "host.h"

int main(int argc, char **argv)
{
    guard_own_writes();
    if (argc == 2)
        return run_captured(argv[1]);
    show_usage();
    return usage_exit_status(argc);
}
