// The host layer on Windows. The command line is taken as the system holds
// it, in wide characters, and run as it is; the interpreter is started with
// CreateProcessW, as the C library's system() would find it, so that a failed
// start and any 32-bit exit code stay apart (system() returns -1 for both,
// and Wine's leaves errno set after a run that started). Only KERNEL32 and
// msvcrt functions that Windows XP has.

#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

// The command line as typed, kept by command_line_as_typed; run_command runs
// it in place of its code-page form.
static const wchar_t *typed_command_line = nullptr;

const char *command_line_as_typed(const wchar_t *typed)
{
    typed_command_line = typed;
    // A character that the code page lacks becomes its default character
    // ("?"), never a look-alike: "Ωmega.txt" must not be recorded as the name
    // of another file, "Omega.txt".
    const int size =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, typed, -1, nullptr, 0, nullptr, nullptr);
    char *text = size > 0 ? static_cast<char *>(malloc(static_cast<size_t>(size))) : nullptr;
    if (text == nullptr || WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, typed, -1, text, size,
                                               nullptr, nullptr) != size) {
        free(text);
        return "?";
    }
    return text;
}

void guard_own_writes()
{
    // Windows ends no process for a failed write: nothing to guard.
}

bool bind_capture_file(const char *name, FILE *stream)
{
    // The C library's append mode only moves to the end before the tool's
    // own writes; the command writes through the inherited handle at that
    // handle's position, over whatever another writer appended meanwhile.
    // A handle with FILE_APPEND_DATA but without FILE_WRITE_DATA makes
    // Windows put every write through it at the current end of the file.
    SECURITY_ATTRIBUTES inheritable = {};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE file =
        CreateFileA(name, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_TEXT | _O_WRONLY);
    if (opened == -1) {
        CloseHandle(file);
        return false;
    }

    // Descriptor 2 or 1 takes an inheritable duplicate of the handle, in text
    // mode, and becomes the process's standard handle, which the interpreter
    // gets as its own.
    const int target = stream == stderr ? 2 : 1;
    fflush(stream);
    const bool bound = _dup2(opened, target) == 0;
    _close(opened);
    if (!bound)
        return false;
    SetStdHandle(target == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
                 reinterpret_cast<HANDLE>(_get_osfhandle(target)));
    return true;
}

bool write_line(FILE *stream, const char *text)
{
    // In one WriteFile call: the C library's text mode would hand a long line
    // to the system in pieces. Each line feed becomes CR LF, as text mode
    // stores it.
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (file == INVALID_HANDLE_VALUE)
        return false;
    size_t length = 0;
    size_t line_feeds = 1;
    for (const char *c = text; *c != '\0'; ++c, ++length)
        line_feeds += *c == '\n' ? 1 : 0;
    const size_t size = length + 2 * line_feeds;
    if (size / 2 > 0x7FFFFFFF / 2)
        return false;  // more than one WriteFile call can take
    char *line = static_cast<char *>(malloc(size));
    if (line == nullptr)
        return false;
    size_t at = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '\n')
            line[at++] = '\r';
        line[at++] = *c;
    }
    line[at++] = '\r';
    line[at++] = '\n';
    DWORD written = 0;
    const BOOL done = WriteFile(file, line, static_cast<DWORD>(at), &written, nullptr);
    free(line);
    return done && written == at;
}

int keep_console()
{
    // A handle that is not inheritable, so that the command never gets it.
    const intptr_t original = _get_osfhandle(_fileno(stdout));
    if (original == -1)
        return -1;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(original),
                         GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return -1;
    const int console = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_TEXT);
    if (console == -1)
        CloseHandle(copy);
    return console;
}

void tell_console(int console, const char *text)
{
    if (console < 0)
        return;
    _write(console, text, static_cast<unsigned>(strlen(text)));
    _close(console);
}

void drop_console(int console)
{
    if (console >= 0)
        _close(console);
}

// The console's Ctrl-C and Ctrl-Break reach every process of the console:
// while the command runs they are the command's to answer, and the tool
// waits for it. Close, logoff and shutdown end the tool as usual. A handler
// routine is not inherited, where SetConsoleCtrlHandler(NULL, TRUE) would
// make the command ignore Ctrl-C too.
static BOOL WINAPI leave_to_the_command(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// The C library's error kind for a system error that has a message of its
// own; 0 for any other.
static int error_kind(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_BAD_FORMAT:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return E2BIG;
    default:
        return 0;
    }
}

// A failure to start that the default command processor may mend: the
// interpreter is missing or not accessible.
static bool is_missing(DWORD error)
{
    return error_kind(error) == ENOENT || error == ERROR_ACCESS_DENIED;
}

// The value of an environment variable, allocated; nullptr when unset.
static wchar_t *environment_value(const wchar_t *name)
{
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return nullptr;
    wchar_t *value = static_cast<wchar_t *>(malloc(size * sizeof(wchar_t)));
    if (value != nullptr && GetEnvironmentVariableW(name, value, size) + 1 != size) {
        free(value);
        return nullptr;
    }
    return value;
}

// Starts interpreter with "/c" and the command line and waits for it.
// Returns 0 with *status its exit code, or the system's error.
static DWORD start_and_wait(const wchar_t *interpreter, const wchar_t *command_line, int *status)
{
    // "INTERPRETER" /c LINE: the line goes on exactly as typed.
    const size_t length = wcslen(interpreter) + wcslen(command_line) + 7;
    if (length > 32767)
        return ERROR_FILENAME_EXCED_RANGE;  // the system's limit for a command line
    wchar_t *whole = static_cast<wchar_t *>(malloc((length + 1) * sizeof(wchar_t)));
    if (whole == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    wcscpy(whole, L"\"");
    wcscat(whole, interpreter);
    wcscat(whole, L"\" /c ");
    wcscat(whole, command_line);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    const BOOL ok = CreateProcessW(interpreter, whole, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &started);
    const DWORD error = ok ? 0 : GetLastError();
    free(whole);
    if (!ok)
        return error == 0 ? ERROR_GEN_FAILURE : error;
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    *status = static_cast<int>(code);
    return 0;
}

// The interpreter as the C library's system() finds it: COMSPEC, or, when
// that is unset, missing or not accessible, the default command processor
// looked up in the current directory and then along PATH. (SearchPathW with
// no path of its own would look in the tool's folder and the system's first.)
static DWORD run_interpreter(const wchar_t *command_line, int *status)
{
    wchar_t *comspec = environment_value(L"COMSPEC");
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (comspec != nullptr && comspec[0] != L'\0')
        error = start_and_wait(comspec, command_line, status);
    free(comspec);
    if (!is_missing(error))
        return error;

    wchar_t *path = environment_value(L"PATH");
    const size_t path_length = path == nullptr ? 0 : wcslen(path);
    wchar_t *folders = static_cast<wchar_t *>(malloc((path_length + 3) * sizeof(wchar_t)));
    if (folders == nullptr) {
        free(path);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    wcscpy(folders, L".;");
    if (path != nullptr)
        wcscat(folders, path);
    free(path);
    wchar_t found[MAX_PATH];
    const DWORD size = SearchPathW(folders, L"cmd.exe", nullptr, MAX_PATH, found, nullptr);
    free(folders);
    if (size == 0 || size >= MAX_PATH)
        return ERROR_FILE_NOT_FOUND;
    return start_and_wait(found, command_line, status);
}

// The command line in wide characters, allocated: the one typed, or this
// one converted from the code page when none was kept.
static wchar_t *wide_command_line(const char *command_line)
{
    if (typed_command_line != nullptr)
        return _wcsdup(typed_command_line);
    const int size = MultiByteToWideChar(CP_ACP, 0, command_line, -1, nullptr, 0);
    wchar_t *wide =
        size > 0 ? static_cast<wchar_t *>(malloc(static_cast<size_t>(size) * sizeof(wchar_t)))
                 : nullptr;
    if (wide != nullptr && MultiByteToWideChar(CP_ACP, 0, command_line, -1, wide, size) != size) {
        free(wide);
        return nullptr;
    }
    return wide;
}

void end_run() {}

bool run_command(const char *command_line, int *status, StartFailure *failure)
{
    wchar_t *wide = wide_command_line(command_line);
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (wide != nullptr) {
        SetConsoleCtrlHandler(leave_to_the_command, TRUE);
        error = run_interpreter(wide, status);
        SetConsoleCtrlHandler(leave_to_the_command, FALSE);
        free(wide);
    }
    if (error == 0)
        return true;
    failure->kind = error_kind(error);
    failure->code = error;
    return false;
}

int signal_to_end_by(int)
{
    return 0;
}

void end_by_signal(int) {}

int exit_status_after(int status)
{
    // An interpreter ended by Ctrl-C: a calling batch file sees what it would
    // see without tovik.
    const int control_c_exit = static_cast<int>(0xC000013AUL);
    return status == control_c_exit ? status : 0;
}

int largest_exit_status()
{
    return INT_MAX;
}
