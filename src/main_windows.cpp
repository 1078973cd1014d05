// The entry on Windows: the arguments as the system holds them, in wide
// characters, so that the command runs exactly as typed (main would get them
// in the ANSI code page, with look-alikes or "?" for the rest).
#include "capture.h"
#include "entry.h"
#include "host.h"

int wmain(int argc, wchar_t **argv)
{
    guard_own_writes();
    if (argc == 2)
        return run_captured(command_line_as_typed(argv[1]));
    show_usage();
    return usage_exit_status(argc);
}
