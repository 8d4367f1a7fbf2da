/*
 * Turns the command line into a struct options. parse_options() walks the arguments once, left to
 * right, finds each in the option_names table and passes the text of --seconds through
 * parse_seconds(). Its result doubles as the exit status: 0 after the help text, 2 after an error
 * reported on stderr, and -1 when the program should carry on.
 */
#include "options.h"

#include "platform.h"
#include "png_writer.h"
#include "program_name.h"
#include "raw_writer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXIT_USAGE 2

/* Caps the run so that the deadline arithmetic cannot overflow. */
#define MAX_SECONDS 1e9

/* --png only where it is built (png_writer_built()). */
static void print_help(void)
{
    /* Without PNG support two of the %s places receive empty strings, so the arguments must keep
       the order of the conversions: usage part, library name, PNG text, queue length. */
    const int png = png_writer_built();
    printf("Usage: " PROG " [--seconds N]%s [--raw FILE]\n"
           "\n"
           "Loads %s, captures frames from the capture service and shows\n"
           "a live frame rate, then prints a summary.\n"
           "\n"
           "  --seconds N   capture for N seconds (decimals allowed, e.g. 0.5;\n"
           "                default 3). Ctrl-C stops earlier.\n"
           "%s"
           "  --raw FILE    write every frame's bytes, as delivered, back to back\n"
           "                to FILE (- for standard output, the progress and the\n"
           "                summary then go to stderr). Written by a thread of\n"
           "                its own through a queue of %d frames: a slow FILE\n"
           "                costs dropped frames, which the summary counts.\n"
           "  -h, --help    show this help and exit.\n"
           "\n"
           "The stand-in capture services are an emulator: OSKELIN_EMULATOR sets\n"
           "the frames they deliver and the faults they show, inline or as the path\n"
           "of a settings file, e.g.\n"
           "  OSKELIN_EMULATOR=bits=8,width=1280,height=720,rate=60 " PROG "\n"
           "(every key in docs/services.md).\n"
           "\n"
           "Exit status: 0 on success, 1 when loading, capture or saving\n"
           "failed, 2 for a bad command line.\n",
           png ? " [--png FILE]" : "", LIBRARY_NAME,
           png ? "  --png FILE    save the last frame received as a PNG image\n"
                 "                (8-bit gray, 24-bit RGB or 32-bit RGBA frames).\n"
               : "",
           RAW_QUEUE_FRAMES);
}

static int point_to_help(void)
{
    fprintf(stderr, "try '" PROG " --help' for more information\n");
    return EXIT_USAGE;
}

/* Hands back the exit status, so a caller can report and leave in one statement. With a NULL
   detail no quoted text follows the message. */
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
    /* strtod leaves errno alone on success, so an old error has to be cleared first. Then "1e999"
       is caught by its range error, and "1.5s" because end stops at the s. */
    errno = 0;
    value = strtod(text, &end);
    /* Written so that NaN fails too; the range also rules out infinities. */
    if (errno != 0 || *end != '\0' || !(value > 0 && value <= MAX_SECONDS))
        return 0;
    *out = value;
    return 1;
}

/* The options that take a value, and what to say when it is missing. */
enum option { OPTION_SECONDS, OPTION_PNG, OPTION_RAW, OPTION_COUNT };
/* Indexed by enum option. Each value below OPTION_COUNT needs an entry, because the lookup calls
   strlen() on the names it passes. */
static const struct {
    const char *name;
    const char *missing;
} option_names[OPTION_COUNT] = {
    [OPTION_SECONDS] = {"--seconds", "option --seconds needs a number"},
    [OPTION_PNG] = {"--png", "option --png needs a file name"},
    [OPTION_RAW] = {"--raw", "option --raw needs a file name, or - for standard output"},
};

/* Accepts "--opt value" and "--opt=value". */
int parse_options(int argc, char **argv, struct options *options)
{
    /* Defaults go in first; an option given twice simply overwrites its earlier value. */
    options->seconds = 3.0;
    options->png_path = NULL;
    options->raw_path = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = NULL;
        /* Without a '=' this is the whole length. "--png=a=b" gives 5, so only the first '='
           separates and the value is "a=b". */
        size_t name_length = strcspn(arg, "=");
        int option = 0;

        /* Help ends the parsing at once: later arguments go unchecked, but a bad one before it is
           reported instead. */
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_help();
            return 0;
        }
        /* Length and text must both match, so neither "--pn" nor "--pngs" passes for --png.
           Running off the table leaves option at OPTION_COUNT. */
        while (option < OPTION_COUNT &&
               !(strlen(option_names[option].name) == name_length &&
                 strncmp(arg, option_names[option].name, name_length) == 0))
            ++option;
        if (option == OPTION_COUNT)
            return usage_error(arg[0] == '-' ? "unknown option" : "unexpected argument", arg);

        /* The separate form takes the next argument whatever it looks like, so "--png --raw" names
           a file "--raw"; the increment keeps the loop from reading it again as an option. */
        if (arg[name_length] == '=')
            value = arg + name_length + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        /* value is still NULL when the option came last, and empty for "--png=". */
        if (!value || *value == '\0')
            return usage_error(option_names[option].missing, NULL);

        if (option == OPTION_SECONDS) {
            if (!parse_seconds(value, &options->seconds)) {
                fprintf(stderr,
                        PROG ": --seconds wants a number greater than 0 "
                             "(at most %.0f), not '%s'\n",
                        MAX_SECONDS, value);
                return point_to_help();
            }
        } else if (option == OPTION_PNG) {
            /* The path is not copied: it points into argv, which must outlive options. */
            options->png_path = value;
        } else {
            /* Only OPTION_RAW reaches this branch; a further option needs a branch of its own, or
               its value would land in raw_path. */
            options->raw_path = value;
        }
    }
    return -1;
}
