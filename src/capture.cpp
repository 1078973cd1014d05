#include "capture.h"

#include "host.h"

#include <errno.h>
#include <stdio.h>

// The exit status of a run in which nothing was run: a capture file could not
// be opened or written, or no interpreter could be started. The usage screen
// never exits with 2 (its argument count is 1, or 3 and more).
static const int nothing_run = 2;

void report_run_failure(int error_kind, unsigned long error_code)
{
    const char *message = nullptr;
    switch (error_kind) {
    case ENOENT:
        message = "Command Interpreter nicht gefunden !\n";
        break;
    case E2BIG:
        message = "Parameterliste zu lang !\n";
        break;
    case ENOEXEC:
        message = "Programm nicht ausf\xFChrbar !\n";
        break;
    case ENOMEM:
        message = "Nicht genug Speicher zum ausf\xFChren !\n";
        break;
    default: {
        // Without a word for the reason, the record would read as a command
        // that ran and printed nothing. The number is written by hand: a
        // printf would bring a formatter into the Windows build whose
        // imports Windows XP's msvcrt.dll may lack.
        char digits[24];
        char *first = digits + sizeof digits;
        *--first = '\0';
        do
            *--first = static_cast<char>('0' + error_code % 10);
        while ((error_code /= 10) != 0);
        fputs("Command Interpreter nicht gestartet (Fehler ", stdout);
        fputs(first, stdout);
        fputs(") !\n", stdout);
        return;
    }
    }
    fputs(message, stdout);
}

// Closes both capture files, standard error first.
static void close_capture_files()
{
    fclose(stderr);
    fclose(stdout);
}

int run_captured(const char *command_line)
{
    if (!bind_capture_file("stderr.err", stderr)) {
        fputs("Umleitung von stderr in stderr.err fehlgeschlagen !\n", stdout);
        return nothing_run;
    }

    // A failed rebinding closes standard output, and a header that did not
    // reach its file must not go unnoticed, so the messages about either go
    // to a copy of the console taken beforehand.
    const int console = keep_console();
    if (!bind_capture_file("stdout.err", stdout)) {
        tell_console(console, "Umleitung von stdout in stdout.err fehlgeschlagen !\n");
        fclose(stderr);
        return nothing_run;
    }

    // Each header line is one write: whole or reported, never torn by another
    // run appending at the same moment. Without both, the command does not
    // run; without the first, neither file records it.
    if (!write_line(stdout, command_line)) {
        tell_console(console, "Schreiben in stdout.err fehlgeschlagen !\n");
        close_capture_files();
        return nothing_run;
    }
    if (!write_line(stderr, command_line)) {
        static const char message[] = "Schreiben in stderr.err fehlgeschlagen !\n";
        tell_console(console, message);
        fputs(message, stdout);  // behind the header that stands
        close_capture_files();
        return nothing_run;
    }
    drop_console(console);

    int status = 0;
    StartFailure failure = {0, 0};
    const bool started = run_command(command_line, &status, &failure);
    if (!started)
        report_run_failure(failure.kind, failure.code);
    const int signal = started ? signal_to_end_by(status) : 0;

    close_capture_files();
    end_run();
    if (signal != 0) {
        end_by_signal(signal);
        return 128 + signal;  // as a shell reports it, should the signal not end the process
    }
    return started ? exit_status_after(status) : nothing_run;
}
