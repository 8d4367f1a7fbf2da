/*
 * dunvarre-demo: a small host for Dunvarre.
 *
 * It loads the library by name through the platform loader, as real hosts
 * do, runs the capture service for a while, shows a live frame rate, and can
 * save the last frame it received as a PNG.
 *
 *   dunvarre-demo [--seconds N] [--png FILE]
 *
 * Threads: the frame callback runs on the capture service's delivery thread.
 * It only touches C11 atomics and, with --png, a host-owned copy buffer that
 * the main thread reads after stopCapture() has returned, when no delivery
 * can still be running. No lock is needed for either.
 */
#if defined(_WIN32)
#  ifndef __USE_MINGW_ANSI_STDIO
#    define __USE_MINGW_ANSI_STDIO 1 /* %zu and %llu with mingw's printf */
#  endif
#elif !defined(_POSIX_C_SOURCE)
#  define _POSIX_C_SOURCE 200809L /* clock_nanosleep, sigaction, fileno */
#endif

/* The demo calls the service's shutdown only through a pointer found by name;
 * it never declares a global shutdown() that could clash with the socket one. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <io.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <time.h>
#  include <unistd.h>
#endif

#define PROG "dunvarre-demo"
#define EXIT_USAGE 2

/* The number of the signal that asked to stop (SIGINT, SIGTERM), 0 until
 * then. Set from the signal handler, read by the main loop and the sleep. */
static volatile sig_atomic_t stop_requested;

/* ------------------------------------------------------------------------ */
/* Platform: loader, clock, sleep, signals, terminal test.                  */
/* Everything that differs between POSIX and Windows lives in this section. */
/* ------------------------------------------------------------------------ */

/* Symbols travel as a generic function pointer; converting it to each
 * function's own type is a plain function-pointer cast. */
typedef void (*GenericFunction)(void);

#ifdef _WIN32

#  define LIBRARY_NAME "Dunvarre.dll"

static void *library_open(void)
{
    return (void *)LoadLibraryA(LIBRARY_NAME);
}

static GenericFunction library_symbol(void *library, const char *name)
{
    /* Through void (*)(void) so that the cast from FARPROC stays quiet. */
    return (GenericFunction)(void (*)(void))GetProcAddress((HMODULE)library, name);
}

static void library_error(char *out, size_t size)
{
    const DWORD code = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, code, 0, out, (DWORD)size, NULL);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r' ||
                          out[length - 1] == ' ' || out[length - 1] == '.'))
        out[--length] = '\0'; /* system messages end in ".\r\n" */
    if (length == 0)
        snprintf(out, size, "Windows error %lu", (unsigned long)code);
}

static double monotonic_seconds(void)
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* Signals do not interrupt Sleep(), so it sleeps in short slices and the
 * caller's loop, which re-checks the stop flag, sleeps again. */
static void sleep_briefly_until(double deadline)
{
    double left = deadline - monotonic_seconds();
    if (left > 0.05)
        left = 0.05;
    if (left > 0)
        Sleep((DWORD)(left * 1000.0) + 1);
}

static int stdout_is_terminal(void)
{
    return _isatty(_fileno(stdout));
}

#else /* POSIX */

#  define LIBRARY_NAME "libDunvarre.so.1"

static void *library_open(void)
{
    return dlopen(LIBRARY_NAME, RTLD_NOW);
}

static GenericFunction library_symbol(void *library, const char *name)
{
    /* ISO C has no cast from an object pointer to a function pointer; copying
     * the representation is the conversion POSIX guarantees for dlsym. */
    _Static_assert(sizeof(void *) == sizeof(GenericFunction),
                   "function and object pointers differ in size");
    GenericFunction function;
    void *address;
    dlerror();
    address = dlsym(library, name);
    memcpy(&function, &address, sizeof function);
    return function;
}

static void library_error(char *out, size_t size)
{
    const char *message = dlerror();
    snprintf(out, size, "%s", message ? message : "unknown loader error");
}

static double monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Sleeps to an absolute deadline, so a signal that interrupts the sleep
 * (EINTR) costs nothing: the retry sleeps to the same deadline. Signals come
 * from more than Ctrl-C (a managed runtime in the process uses them between
 * its threads), so only a stop request ends the sleep early. */
static void sleep_briefly_until(double deadline)
{
    struct timespec until;
    until.tv_sec = (time_t)deadline; /* truncation: the deadline is positive */
    until.tv_nsec = (long)((deadline - (double)until.tv_sec) * 1e9);
    if (until.tv_nsec > 999999999L)
        until.tv_nsec = 999999999L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR &&
           !stop_requested) {
    }
}

static int stdout_is_terminal(void)
{
    return isatty(fileno(stdout));
}

#endif

static void on_stop_signal(int signal_number)
{
    stop_requested = signal_number;
}

static void install_stop_handlers(void)
{
#ifdef _WIN32
    /* The Windows C runtime resets a handler to the default after it runs,
     * so a second Ctrl-C ends a stuck process, as SA_RESETHAND does below. */
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    /* No SA_RESTART: the sleep wakes up and the stop is noticed promptly.
     * SA_RESETHAND: a second Ctrl-C kills the demo if stopping hangs. */
    action.sa_flags = (int)SA_RESETHAND; /* an unsigned constant on glibc */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
#endif
}

/* ------------------------------------------------------------------------ */
/* The library's five entry points, found by name.                          */
/* ------------------------------------------------------------------------ */

struct dunvarre_api {
    InitFunction init;
    SetFrameArrivedCallbackFunction setFrameArrivedCallback;
    ShutdownFunction shutdown;
    StartCaptureFunction startCapture;
    StopCaptureFunction stopCapture;
};

static int load_symbol(void *library, const char *name, GenericFunction *out)
{
    char reason[512];
    *out = library_symbol(library, name);
    if (*out)
        return 1;
    library_error(reason, sizeof reason);
    fprintf(stderr, PROG ": %s has no entry point '%s': %s\n", LIBRARY_NAME, name, reason);
    return 0;
}

/* The library stays loaded until the process exits: the service may keep
 * runtime state of its own, and unloading it just before exit gains nothing. */
static int load_dunvarre(struct dunvarre_api *api)
{
    char reason[512];
    GenericFunction init_fn, set_callback_fn, shutdown_fn, start_fn, stop_fn;
    void *library = library_open();
    if (!library) {
        library_error(reason, sizeof reason);
        fprintf(stderr, PROG ": cannot load %s: %s\n", LIBRARY_NAME, reason);
        return 0;
    }
    if (!load_symbol(library, "init", &init_fn) ||
        !load_symbol(library, "setFrameArrivedCallback", &set_callback_fn) ||
        !load_symbol(library, "shutdown", &shutdown_fn) ||
        !load_symbol(library, "startCapture", &start_fn) ||
        !load_symbol(library, "stopCapture", &stop_fn))
        return 0;
    api->init = (InitFunction)init_fn;
    api->setFrameArrivedCallback = (SetFrameArrivedCallbackFunction)set_callback_fn;
    api->shutdown = (ShutdownFunction)shutdown_fn;
    api->startCapture = (StartCaptureFunction)start_fn;
    api->stopCapture = (StopCaptureFunction)stop_fn;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* The frame callback and what it records.                                  */
/* ------------------------------------------------------------------------ */

/* Written on the capture thread, read live by the main thread. Relaxed
 * order is enough: each value is a statistic on its own. The three geometry
 * values may briefly come from different frames in a live read, which only
 * affects one progress line. */
static atomic_uint_fast64_t frames_seen;
static atomic_uint_fast64_t bytes_seen;
static atomic_int last_width, last_height, last_bits;

/* The copy of the last frame for --png. Written only on the capture thread;
 * read only by the main thread after stopCapture() has returned. */
struct frame_copy {
    int wanted;          /* set before the callback is registered */
    unsigned char *data; /* host-owned, grown with realloc */
    size_t capacity;
    size_t length;
    int32_t width, height, bits;
    int valid;           /* data/length/geometry describe one whole frame */
    int out_of_memory;   /* the latest frame could not be copied */
};
static struct frame_copy last_frame;

static void DUNVARRE_CALL on_frame(char *data, int32_t length, int32_t width, int32_t height,
                                   int32_t bits)
{
    atomic_fetch_add_explicit(&frames_seen, 1, memory_order_relaxed);
    if (length > 0)
        atomic_fetch_add_explicit(&bytes_seen, (uint_fast64_t)length, memory_order_relaxed);
    atomic_store_explicit(&last_width, width, memory_order_relaxed);
    atomic_store_explicit(&last_height, height, memory_order_relaxed);
    atomic_store_explicit(&last_bits, bits, memory_order_relaxed);

    /* `data` is only valid during this call, so the PNG needs a copy. A frame
     * without bytes leaves the previous copy in place. */
    if (!last_frame.wanted || data == NULL || length <= 0)
        return;
    if ((size_t)length > last_frame.capacity) {
        unsigned char *grown = realloc(last_frame.data, (size_t)length);
        if (!grown) {
            last_frame.valid = 0;
            last_frame.out_of_memory = 1;
            return;
        }
        last_frame.data = grown;
        last_frame.capacity = (size_t)length;
    }
    memcpy(last_frame.data, data, (size_t)length);
    last_frame.length = (size_t)length;
    last_frame.width = width;
    last_frame.height = height;
    last_frame.bits = bits;
    last_frame.valid = 1;
    last_frame.out_of_memory = 0;
}

/* ------------------------------------------------------------------------ */
/* Command line.                                                            */
/* ------------------------------------------------------------------------ */

/* Caps the run so that the deadline arithmetic cannot overflow. */
#define MAX_SECONDS 1e9

struct options {
    double seconds;
    const char *png_path;
};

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

static int usage_error(const char *message, const char *detail)
{
    if (detail)
        fprintf(stderr, PROG ": %s '%s'\n", message, detail);
    else
        fprintf(stderr, PROG ": %s\n", message);
    fprintf(stderr, "try '" PROG " --help' for more information\n");
    return EXIT_USAGE;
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

/* Returns -1 to go on, otherwise the exit status to end with. Accepts
 * "--opt value" and "--opt=value". */
static int parse_options(int argc, char **argv, struct options *options)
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
                fprintf(stderr, "try '" PROG " --help' for more information\n");
                return EXIT_USAGE;
            }
        } else {
            if (*value == '\0')
                return usage_error("option --png needs a file name", NULL);
            options->png_path = value;
        }
    }
    return -1;
}

/* ------------------------------------------------------------------------ */
/* PNG output.                                                              */
/* ------------------------------------------------------------------------ */

static void png_failure(png_structp png, png_const_charp message)
{
    fprintf(stderr, PROG ": cannot write PNG: %s\n", message);
    png_longjmp(png, 1);
}

static void png_warning_message(png_structp png, png_const_charp message)
{
    (void)png;
    fprintf(stderr, PROG ": PNG warning: %s\n", message);
}

/* The 8, 24 and 32-bit frames map straight onto PNG colour types. */
static int png_layout(int32_t bits, int *colour_type, size_t *bytes_per_pixel)
{
    switch (bits) {
    case 8: *colour_type = PNG_COLOR_TYPE_GRAY; *bytes_per_pixel = 1; return 1;
    case 24: *colour_type = PNG_COLOR_TYPE_RGB; *bytes_per_pixel = 3; return 1;
    case 32: *colour_type = PNG_COLOR_TYPE_RGB_ALPHA; *bytes_per_pixel = 4; return 1;
    default: return 0;
    }
}

/* Writes rows of width * bytes_per_pixel bytes, top row first. On failure
 * the file is left as it is: the path need not be a regular file (a device,
 * a pipe), so deleting it is not this program's call. */
static int write_png_file(const char *path, const struct frame_copy *frame, int colour_type,
                          size_t row_bytes)
{
    png_structp png;
    png_infop info = NULL;
    FILE *file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, PROG ": cannot open '%s' for writing: %s\n", path, strerror(errno));
        return 0;
    }
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, png_failure,
                                  png_warning_message);
    if (png)
        info = png_create_info_struct(png);
    if (!png || !info) {
        fprintf(stderr, PROG ": cannot write PNG: out of memory\n");
        png_destroy_write_struct(&png, NULL);
        fclose(file);
        return 0;
    }
    /* Nothing assigned after setjmp is read after the longjmp, so no local
     * needs to be volatile. */
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return 0;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)frame->width, (png_uint_32)frame->height, 8,
                 colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < frame->height; ++y)
        png_write_row(png, frame->data + (size_t)y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);

    /* fclose reports a write that failed late, e.g. a full disk. */
    if (fclose(file) != 0) {
        fprintf(stderr, PROG ": cannot write '%s': %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

static int save_last_frame(const char *path)
{
    const struct frame_copy *frame = &last_frame;
    int colour_type;
    size_t bytes_per_pixel;
    uint64_t pixels;

    if (!frame->valid) {
        fprintf(stderr, PROG ": no PNG written: %s\n",
                frame->out_of_memory ? "out of memory copying the last frame"
                                     : "no frame with data was received");
        return 0;
    }
    if (frame->width <= 0 || frame->height <= 0) {
        fprintf(stderr, PROG ": no PNG written: the last frame has no size (%dx%d)\n",
                (int)frame->width, (int)frame->height);
        return 0;
    }
    if (!png_layout(frame->bits, &colour_type, &bytes_per_pixel)) {
        fprintf(stderr, PROG ": no PNG written: %d bits per pixel is not supported "
                        "(8, 24 or 32)\n", (int)frame->bits);
        return 0;
    }
    /* width * height < 2^62, so only the multiplication by bytes per pixel
     * could overflow; comparing against length / bpp avoids it. */
    pixels = (uint64_t)frame->width * (uint64_t)frame->height;
    if (pixels > (uint64_t)(frame->length / bytes_per_pixel)) {
        fprintf(stderr, PROG ": no PNG written: the last frame has %zu bytes, "
                        "%dx%d at %d bits needs %llu\n",
                frame->length, (int)frame->width, (int)frame->height, (int)frame->bits,
                (unsigned long long)(pixels * bytes_per_pixel));
        return 0;
    }
    return write_png_file(path, frame, colour_type, (size_t)frame->width * bytes_per_pixel);
}

/* ------------------------------------------------------------------------ */
/* Progress and summary.                                                    */
/* ------------------------------------------------------------------------ */

static void format_geometry(char *out, size_t size, int width, int height, int bits)
{
    if (atomic_load_explicit(&frames_seen, memory_order_relaxed) == 0)
        snprintf(out, size, "no frame yet");
    else
        snprintf(out, size, "%dx%d %d bits", width, height, bits);
}

/* The live rates cover about the last second: over a single 250 ms step a
 * steady 30 fps would read as 28 or 32, depending on where the frames fall. */
#define RATE_HISTORY 4

struct progress {
    int terminal;
    unsigned window; /* lines back the rates are measured over */
    unsigned count;  /* samples taken so far, the start included */
    struct {
        double time;
        uint_fast64_t frames, bytes;
    } history[RATE_HISTORY]; /* ring of the latest samples */
    int drawn_length; /* width of the line currently on the terminal */
};

static void start_progress(struct progress *progress, int terminal, double now)
{
    memset(progress, 0, sizeof *progress);
    progress->terminal = terminal;
    progress->window = terminal ? RATE_HISTORY : 1;
    progress->history[0].time = now;
    progress->count = 1;
}

static void show_progress(struct progress *progress, double now)
{
    char geometry[64], line[160];
    const uint_fast64_t frames = atomic_load_explicit(&frames_seen, memory_order_relaxed);
    const uint_fast64_t bytes = atomic_load_explicit(&bytes_seen, memory_order_relaxed);
    /* Until the ring has filled up, the oldest sample is the start. */
    const unsigned back = progress->count >= progress->window
                              ? (progress->count - progress->window) % RATE_HISTORY
                              : 0;
    const double span = now - progress->history[back].time;
    const double fps = span > 0 ? (double)(frames - progress->history[back].frames) / span : 0;
    const double mbps =
        span > 0 ? (double)(bytes - progress->history[back].bytes) / span / 1e6 : 0;
    const unsigned next = progress->count % RATE_HISTORY;
    int length;

    format_geometry(geometry, sizeof geometry,
                    atomic_load_explicit(&last_width, memory_order_relaxed),
                    atomic_load_explicit(&last_height, memory_order_relaxed),
                    atomic_load_explicit(&last_bits, memory_order_relaxed));
    length = snprintf(line, sizeof line, "frames %llu  %.1f fps  %.2f MB/s  %s",
                      (unsigned long long)frames, fps, mbps, geometry);
    if (length < 0)
        return;
    if (length >= (int)sizeof line)
        length = (int)sizeof line - 1;

    if (progress->terminal) {
        /* Redraw in place; spaces over whatever a longer earlier line left,
         * which needs no terminal escape codes. */
        int pad = progress->drawn_length > length ? progress->drawn_length - length : 0;
        printf("\r%s%*s", line, pad, "");
        if (pad > 0)
            printf("\r%s", line);
        progress->drawn_length = length;
    } else {
        printf("%s\n", line);
    }
    fflush(stdout);
    progress->history[next].time = now;
    progress->history[next].frames = frames;
    progress->history[next].bytes = bytes;
    progress->count++;
}

static void print_summary(double seconds, int signal_number)
{
    char geometry[64];
    const uint_fast64_t frames = atomic_load_explicit(&frames_seen, memory_order_relaxed);
    const uint_fast64_t bytes = atomic_load_explicit(&bytes_seen, memory_order_relaxed);
    const int width = atomic_load_explicit(&last_width, memory_order_relaxed);
    const int height = atomic_load_explicit(&last_height, memory_order_relaxed);
    const int bits = atomic_load_explicit(&last_bits, memory_order_relaxed);

    if (frames == 0)
        snprintf(geometry, sizeof geometry, "none");
    else
        snprintf(geometry, sizeof geometry, "%dx%d", width, height);
    if (signal_number == SIGINT)
        printf("capture stopped by Ctrl-C\n");
    else if (signal_number == SIGTERM)
        printf("capture stopped by SIGTERM\n");
    else if (signal_number != 0)
        printf("capture stopped by signal %d\n", signal_number);
    else
        printf("capture stopped after the requested time\n");
    printf("  frames       %llu\n", (unsigned long long)frames);
    printf("  seconds      %.3f\n", seconds);
    printf("  average fps  %.2f\n", seconds > 0 ? (double)frames / seconds : 0.0);
    printf("  MB/s         %.2f\n", seconds > 0 ? (double)bytes / seconds / 1e6 : 0.0);
    printf("  geometry     %s\n", geometry);
    if (frames == 0)
        printf("  bits         none\n");
    else
        printf("  bits         %d\n", bits);
    fflush(stdout);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv)
{
    struct options options;
    struct dunvarre_api api;
    struct progress progress;
    double started, deadline, interval, next_line, stopped;
    int status = parse_options(argc, argv, &options);
    if (status >= 0)
        return status;

    if (!load_dunvarre(&api))
        return EXIT_FAILURE;
    install_stop_handlers();

    /* Set before the callback is registered, which publishes it to the
     * capture thread along with the callback itself. */
    last_frame.wanted = options.png_path != NULL;
    api.setFrameArrivedCallback(on_frame);
    if (!api.init()) {
        fprintf(stderr, PROG ": init failed: the capture service did not accept the "
                        "frame relay\n");
        api.shutdown();
        return EXIT_FAILURE;
    }

    interval = stdout_is_terminal() ? 0.25 : 1.0;
    started = monotonic_seconds();
    api.startCapture();
    start_progress(&progress, interval < 1.0, started);
    deadline = started + options.seconds;
    next_line = started + interval;

    /* Each pass sleeps to the next progress line or the end, whichever is
     * first; the stop flag is checked after every wake-up. */
    while (!stop_requested) {
        double now = monotonic_seconds();
        if (now >= deadline)
            break;
        if (now >= next_line) {
            show_progress(&progress, now);
            while (next_line <= now)
                next_line += interval;
            continue;
        }
        sleep_briefly_until(next_line < deadline ? next_line : deadline);
    }

    api.stopCapture();
    stopped = monotonic_seconds();
    /* From here on no delivery runs: the frame copy belongs to this thread. */
    api.shutdown();

    if (progress.terminal && progress.drawn_length > 0)
        printf("\n");
    print_summary(stopped - started, (int)stop_requested);

    status = EXIT_SUCCESS;
    if (options.png_path) {
        if (save_last_frame(options.png_path))
            printf("saved last frame to %s\n", options.png_path);
        else
            status = EXIT_FAILURE;
    }
    free(last_frame.data);
    return status;
}
