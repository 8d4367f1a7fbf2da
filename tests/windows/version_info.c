/* Reads a DLL's version resource back as Windows' file properties do, with
 * GetFileVersionInfo and VerQueryValue, and compares it with what the build
 * put there.
 *
 *   dunvarre-version-info <DLL beside this program> <major.minor.patch> <Name=value>...
 *
 * The fixed part must say FileVersion and ProductVersion major.minor.patch.0
 * and a DLL; each Name=value must be a string of the resource's first
 * language and code page, as VarFileInfo\Translation lists it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static int failures;

static void check(int ok, const char *what, const char *detail)
{
    if (!ok) {
        fprintf(stderr, "version_info: %s%s\n", what, detail);
        ++failures;
    }
}

int main(int argc, char **argv)
{
    wchar_t path[MAX_PATH];
    wchar_t query[128];
    char *resource;
    VS_FIXEDFILEINFO *fixed;
    WORD *translation;
    UINT size;
    DWORD length;
    unsigned major, minor, patch;

    if (argc < 3 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
        fputs("usage: dunvarre-version-info <DLL> <major.minor.patch> <Name=value>...\n", stderr);
        return 2;
    }
    /* The DLL in this program's own directory, not one found on a search path. */
    length = GetModuleFileNameW(NULL, path, MAX_PATH);
    while (length > 0 && path[length - 1] != L'\\')
        --length;
    swprintf(path + length, MAX_PATH - length, L"%hs", argv[1]);

    size = GetFileVersionInfoSizeW(path, NULL);
    if (size == 0) {
        fprintf(stderr, "version_info: %s has no version resource (error %lu)\n", argv[1],
                GetLastError());
        return 1;
    }
    resource = malloc(size);
    if (resource == NULL || !GetFileVersionInfoW(path, 0, size, resource))
        return 1;

    check(VerQueryValueW(resource, L"\\", (void **)&fixed, &size) && size >= sizeof *fixed &&
              fixed->dwSignature == VS_FFI_SIGNATURE,
          "no fixed file information", "");
    if (failures == 0) {
        const DWORD high = (DWORD)major << 16 | minor, low = (DWORD)patch << 16;
        check(fixed->dwFileVersionMS == high && fixed->dwFileVersionLS == low,
              "FILEVERSION is not ", argv[2]);
        check(fixed->dwProductVersionMS == high && fixed->dwProductVersionLS == low,
              "PRODUCTVERSION is not ", argv[2]);
        check(fixed->dwFileType == VFT_DLL, "FILETYPE is not a DLL", "");
    }

    check(VerQueryValueW(resource, L"\\VarFileInfo\\Translation", (void **)&translation, &size) &&
              size >= 2 * sizeof(WORD),
          "no translation", "");
    for (int i = 3; i < argc && failures == 0; ++i) {
        const char *equals = strchr(argv[i], '=');
        wchar_t *found;
        char value[256];
        if (equals == NULL)
            return 2;
        swprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\%04x%04x\\%.*hs",
                 translation[0], translation[1], (int)(equals - argv[i]), argv[i]);
        if (!VerQueryValueW(resource, query, (void **)&found, &size) || size == 0) {
            check(0, "no string ", argv[i]);
            continue;
        }
        WideCharToMultiByte(CP_UTF8, 0, found, -1, value, sizeof value, NULL, NULL);
        if (strcmp(value, equals + 1) != 0) {
            fprintf(stderr, "version_info: expected %s, read back \"%s\"\n", argv[i], value);
            ++failures;
        }
    }
    free(resource);
    if (failures == 0)
        printf("version_info: %s %s, %d strings as built\n", argv[1], argv[2], argc - 3);
    return failures == 0 ? 0 : 1;
}
