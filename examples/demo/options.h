/* The demo's command line: [--seconds N] [--png FILE] [--raw FILE] [--help]. */
#ifndef DUNVARRE_DEMO_OPTIONS_H
#define DUNVARRE_DEMO_OPTIONS_H

struct options {
    double seconds;       /* how long to capture, > 0 */
    const char *png_path; /* where to save the last frame, or NULL */
    const char *raw_path; /* where to write every frame's bytes ("-": stdout), or NULL */
};

/* Returns -1 to go on, otherwise the exit status to end with: 0 after --help,
 * 2 after saying on stderr what is wrong with the command line. */
int parse_options(int argc, char **argv, struct options *options);

#endif
