/* The public header beside the Windows headers that declare a socket
 * shutdown() of their own: <winsock2.h>, and <windows.h> unless
 * WIN32_LEAN_AND_MEAN is defined, since it then includes <winsock.h>. Each
 * case of the table in CMakeLists.txt is a translation unit of its own
 * (header_case.c, compiled as C and as C++, with the headers in either
 * order); this program runs them all, after an init() through the import
 * library. */
#include "dunvarre.h"

#include <stdio.h>

#define HEADER_CASE(name) int name(void);
#include "header_cases.h"
#undef HEADER_CASE

int main(void)
{
    static const struct {
        const char *name;
        int (*run)(void);
    } cases[] = {
#define HEADER_CASE(name) {#name, name},
#include "header_cases.h"
#undef HEADER_CASE
    };
    const int count = (int)(sizeof cases / sizeof cases[0]);
    int failures = 0;

    if (init() != 1) {
        fputs("winsock_host: init returned 0\n", stderr);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        const int failed = cases[i].run();
        printf("winsock_host: %-40s %s\n", cases[i].name, failed == 0 ? "passed" : "FAILED");
        failures += failed;
    }
    printf("winsock_host: %d cases, %d failures\n", count, failures);
    return failures == 0 ? 0 : 1;
}
