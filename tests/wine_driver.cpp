// A Windows program for the tests under Wine that need a console event, in
// two roles:
//
//   wine_driver ctrl-c TOVIK COMMAND-LINE
//     starts TOVIK with COMMAND-LINE in this console, with COMSPEC naming this
//     program, so that it is the interpreter (Wine's own cmd.exe dies of
//     Ctrl-C, where Windows' waits for its child). Once the interpreter has
//     made the file "started" it sends Ctrl-C to the console, waits for tovik
//     and writes "result.txt": tovik's exit code in hexadecimal, a line end,
//     and stdout.err as it was the moment tovik ended.
//
//   wine_driver ctrl-c-ignored TOVIK COMMAND-LINE
//     the same, with Ctrl-C ignored (SetConsoleCtrlHandler(NULL, TRUE)) from
//     before tovik starts: tovik and the command inherit that.
//
//   wine_driver run COMSPEC LENGTH TOVIK
//     starts TOVIK with COMSPEC set as given (longer than a batch file's line
//     can hold) and a command line of LENGTH characters, "rem yyy...", made
//     here: passed on the driver's own command line, one at the system's
//     limit would not fit there. Waits for TOVIK and writes its exit code
//     to "result.txt".
//
//   wine_driver /c ANYTHING
//     the interpreter: in the roles above, it makes "started" and waits for
//     Ctrl-C (ten seconds at most; two when it is to be ignored). Once it
//     comes, it takes its time, writes "finished" to standard output and
//     exits with STATUS_CONTROL_C_EXIT, as a program ended by Ctrl-C does;
//     without it, it writes "not interrupted" and exits 0. Otherwise (copied as cmd.exe, to be
//     found in place of the system's) it writes "stand-in interpreter" and exits 0.
//
// Every file is in the current directory.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static volatile LONG interrupted = 0;

static BOOL WINAPI on_console_event(DWORD event)
{
    if (event == CTRL_C_EVENT)
        InterlockedExchange(&interrupted, 1);
    return TRUE;
}

static void say(const char *text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written,
              nullptr);
}

static int interpreter()
{
    wchar_t mode[16] = L"";
    if (GetEnvironmentVariableW(L"WINE_DRIVER_CTRL_C", mode, 16) == 0) {
        say("stand-in interpreter\r\n");
        return 0;
    }
    const bool ignored = wcscmp(mode, L"ignored") == 0;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    HANDLE started = CreateFileW(L"started", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(started);
    for (int waited = 0; interrupted == 0 && waited < (ignored ? 200 : 1000); ++waited)
        Sleep(10);
    if (interrupted == 0) {
        say("not interrupted\r\n");
        return 0;
    }
    Sleep(300);  // a tool that did not wait would be gone by now
    say("finished\r\n");
    return static_cast<int>(0xC000013AUL);
}

static bool exists(const wchar_t *name)
{
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

// Starts tovik with the command line as its one argument; 0 on failure.
static HANDLE start_tovik(const wchar_t *tovik, const wchar_t *command_line)
{
    const size_t size = wcslen(tovik) + wcslen(command_line) + 6;
    wchar_t *whole = static_cast<wchar_t *>(malloc(size * sizeof(wchar_t)));
    if (whole == nullptr)
        return nullptr;
    _snwprintf(whole, size, L"\"%ls\" \"%ls\"", tovik, command_line);
    whole[size - 1] = L'\0';
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(tovik, whole, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    free(whole);
    if (!started)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

static bool write_result(HANDLE tovik, const char *captured, size_t length)
{
    DWORD code = 0;
    GetExitCodeProcess(tovik, &code);
    FILE *result = _wfopen(L"result.txt", L"wb");
    if (result == nullptr)
        return false;
    fprintf(result, "%08lX\n", static_cast<unsigned long>(code));
    fwrite(captured, 1, length, result);
    fclose(result);
    return true;
}

static int run_with_comspec(const wchar_t *comspec, const wchar_t *length, const wchar_t *tovik)
{
    const size_t characters = wcstoul(length, nullptr, 10);
    if (characters < 4 || !SetEnvironmentVariableW(L"COMSPEC", comspec))
        return 90;
    wchar_t *command_line = static_cast<wchar_t *>(malloc((characters + 1) * sizeof(wchar_t)));
    if (command_line == nullptr)
        return 90;
    wcscpy(command_line, L"rem ");
    for (size_t i = 4; i < characters; ++i)
        command_line[i] = L'y';
    command_line[characters] = L'\0';
    HANDLE process = start_tovik(tovik, command_line);
    free(command_line);
    if (process == nullptr)
        return 91;
    WaitForSingleObject(process, INFINITE);
    return write_result(process, "", 0) ? 0 : 94;
}

static int send_ctrl_c(const wchar_t *tovik, const wchar_t *command_line, bool ignored)
{
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0 ||
        !SetEnvironmentVariableW(L"COMSPEC", self) ||
        !SetEnvironmentVariableW(L"WINE_DRIVER_CTRL_C", ignored ? L"ignored" : L"handled"))
        return 90;
    SetConsoleCtrlHandler(on_console_event, TRUE);  // the driver stays
    if (ignored && !SetConsoleCtrlHandler(nullptr, TRUE))
        return 95;

    HANDLE process = start_tovik(tovik, command_line);
    if (process == nullptr)
        return 91;
    for (int waited = 0; !exists(L"started") && waited < 1000; ++waited)
        Sleep(10);
    if (!exists(L"started") || !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        return 92;
    if (WaitForSingleObject(process, 20000) != WAIT_OBJECT_0)
        return 93;

    // stdout.err as tovik left it, before anything else can add to it.
    char captured[4096];
    size_t length = 0;
    FILE *out = _wfopen(L"stdout.err", L"rb");
    if (out != nullptr) {
        length = fread(captured, 1, sizeof captured, out);
        fclose(out);
    }
    return write_result(process, captured, length) ? 0 : 94;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc >= 2 && wcscmp(argv[1], L"/c") == 0)
        return interpreter();
    if (argc == 4 && wcscmp(argv[1], L"ctrl-c") == 0)
        return send_ctrl_c(argv[2], argv[3], false);
    if (argc == 4 && wcscmp(argv[1], L"ctrl-c-ignored") == 0)
        return send_ctrl_c(argv[2], argv[3], true);
    if (argc == 5 && wcscmp(argv[1], L"run") == 0)
        return run_with_comspec(argv[2], argv[3], argv[4]);
    return 99;
}
