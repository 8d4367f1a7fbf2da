/* Runs the demo as a Windows user would, with --raw naming a file whose name
 * the ANSI code page cannot hold (Greek and CJK letters), through the wide
 * command line (CreateProcessW), and checks that the file was written there:
 * whole 640x480 RGB frames, at least one. The demo sits beside this program.
 *
 *   dunvarre-demo-raw-path
 *
 * Exit status 0 when the file is there and right. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#define FRAME_BYTES (640 * 480 * 3)

static int fail(const char *what)
{
    fprintf(stderr, "demo_raw_path: %s (error %lu)\n", what, GetLastError());
    return 1;
}

int main(void)
{
    wchar_t folder[MAX_PATH], output[MAX_PATH + 64], command[3 * MAX_PATH];
    const DWORD length = GetModuleFileNameW(NULL, folder, MAX_PATH);
    wchar_t *slash = length > 0 && length < MAX_PATH ? wcsrchr(folder, L'\\') : NULL;
    if (slash == NULL)
        return fail("cannot find this program's folder");
    *slash = L'\0';
    /* "frames-λ帧.raw" */
    swprintf(output, sizeof output / sizeof *output, L"%ls\\frames-\x03bb\x5e27.raw", folder);
    DeleteFileW(output);
    swprintf(command, sizeof command / sizeof *command,
             L"\"%ls\\dunvarre-demo.exe\" --seconds 0.5 --raw \"%ls\"", folder, output);

    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return fail("cannot run dunvarre-demo.exe");
    WaitForSingleObject(process.hProcess, 60000);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (status != 0) {
        fprintf(stderr, "demo_raw_path: dunvarre-demo.exe ended with status %lu\n", status);
        return 1;
    }

    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(output, GetFileExInfoStandard, &attributes))
        return fail("the demo wrote no file at the path it was given");
    const unsigned long long size =
        ((unsigned long long)attributes.nFileSizeHigh << 32) | attributes.nFileSizeLow;
    DeleteFileW(output);
    if (size == 0 || size % FRAME_BYTES != 0) {
        fprintf(stderr, "demo_raw_path: %llu bytes, not whole frames\n", size);
        return 1;
    }
    printf("demo_raw_path: %llu frames written to a non-ASCII path\n", size / FRAME_BYTES);
    return 0;
}
