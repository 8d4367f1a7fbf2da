#include "options.h"

#include "platform.h"
#include "program_name.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXIT_USAGE 2

/* Caps the run so that the deadline arithmetic cannot overflow. */
#define MAX_SECONDS 1e9

static void print_help(void)
{
    printf("Usage: " PROG " [--seconds N] [--png FILE]\n"
           "\n"
           "Loads %s, captures frames from the capture service and shows\n"
           "a live frame rate, then prints a summary.\n"
           "\n"
           "  --seconds N   capture for N seconds (decimals allowed, e.g. 0.5;\n"
           "                default 3). Ctrl-C stops earlier.\n"
           "  --png FILE    save the last frame received as a PNG image\n"
           "                (8-bit gray, 24-bit RGB or 32-bit RGBA frames).\n"
           "  -h, --help    show this help and exit.\n"
           "\n"
           "Exit status: 0 on success, 1 when loading, capture or saving\n"
           "failed, 2 for a bad command line.\n",
           LIBRARY_NAME);
}

static int point_to_help(void)
{
    fprintf(stderr, "try '" PROG " --help' for more information\n");
    return EXIT_USAGE;
}

static int usage_error(const char *message, const char *detail)
{
    if (detail)
        fprintf(stderr, PROG ": %s '%s'\n", message, detail);
    else
        fprintf(stderr, PROG ": %s\n", message);
    return point_to_help();
}

/* A positive decimal number of seconds and nothing after it. */
static int parse_seconds(const char *text, double *out)
{
    char *end;
    double value;
    if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '\n')
        return 0; /* strtod would skip leading blanks */
    errno = 0;
    value = strtod(text, &end);
    /* Written so that NaN fails too; the range also rules out infinities. */
    if (errno != 0 || *end != '\0' || !(value > 0 && value <= MAX_SECONDS))
        return 0;
    *out = value;
    return 1;
}

/* Accepts "--opt value" and "--opt=value". */
int parse_options(int argc, char **argv, struct options *options)
{
    options->seconds = 3.0;
    options->png_path = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = NULL;
        size_t name_length = strcspn(arg, "=");
        int is_seconds;

        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_help();
            return 0;
        }
        if (name_length == 9 && strncmp(arg, "--seconds", 9) == 0)
            is_seconds = 1;
        else if (name_length == 5 && strncmp(arg, "--png", 5) == 0)
            is_seconds = 0;
        else if (arg[0] == '-')
            return usage_error("unknown option", arg);
        else
            return usage_error("unexpected argument", arg);

        if (arg[name_length] == '=')
            value = arg + name_length + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return usage_error(is_seconds ? "option --seconds needs a number"
                                          : "option --png needs a file name",
                               NULL);

        if (is_seconds) {
            if (!parse_seconds(value, &options->seconds)) {
                fprintf(stderr, PROG ": --seconds wants a number greater than 0 "
                                "(at most %.0f), not '%s'\n", MAX_SECONDS, value);
                return point_to_help();
            }
        } else {
            if (*value == '\0')
                return usage_error("option --png needs a file name", NULL);
            options->png_path = value;
        }
    }
    return -1;
}
