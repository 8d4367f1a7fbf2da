#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#  define __USE_MINGW_ANSI_STDIO 1 /* %zu and %llu with mingw's printf */
#endif

#include "png_writer.h"

#include "platform.h"
#include "program_name.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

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
    case 8:
        *colour_type = PNG_COLOR_TYPE_GRAY;
        *bytes_per_pixel = 1;
        return 1;
    case 24:
        *colour_type = PNG_COLOR_TYPE_RGB;
        *bytes_per_pixel = 3;
        return 1;
    case 32:
        *colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
        *bytes_per_pixel = 4;
        return 1;
    default: return 0;
    }
}

/* On failure the file is left as it is: the path need not be a regular file
 * (a device, a pipe), so deleting it is not this program's call. */
static int write_png_file(const char *path, const unsigned char *data, int32_t width,
                          int32_t height, int colour_type, size_t row_bytes)
{
    png_structp png;
    png_infop info = NULL;
    FILE *file = open_file_utf8(path, "wb");
    if (!file) {
        fprintf(stderr, PROG ": cannot open '%s' for writing: %s\n", path, strerror(errno));
        return 0;
    }
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, png_failure, png_warning_message);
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
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y)
        png_write_row(png, data + (size_t)y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);

    /* fclose reports a write that failed late, e.g. a full disk. */
    if (fclose(file) != 0) {
        fprintf(stderr, PROG ": cannot write '%s': %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

int write_frame_png(const char *path, const unsigned char *data, size_t length, int32_t width,
                    int32_t height, int32_t bits)
{
    int colour_type;
    size_t bytes_per_pixel;
    uint64_t pixels;

    if (width <= 0 || height <= 0) {
        fprintf(stderr, PROG ": no PNG written: the last frame has no size (%dx%d)\n", (int)width,
                (int)height);
        return 0;
    }
    if (!png_layout(bits, &colour_type, &bytes_per_pixel)) {
        fprintf(stderr,
                PROG ": no PNG written: %d bits per pixel is not supported "
                     "(8, 24 or 32)\n",
                (int)bits);
        return 0;
    }
    /* width * height < 2^62, so only the multiplication by bytes per pixel
     * could overflow; comparing against length / bpp avoids it. */
    pixels = (uint64_t)width * (uint64_t)height;
    if (pixels > (uint64_t)(length / bytes_per_pixel)) {
        fprintf(stderr,
                PROG ": no PNG written: the last frame has %zu bytes, "
                     "%dx%d at %d bits needs %llu\n",
                length, (int)width, (int)height, (int)bits,
                (unsigned long long)(pixels * bytes_per_pixel));
        return 0;
    }
    return write_png_file(path, data, width, height, colour_type, (size_t)width * bytes_per_pixel);
}

int png_writer_built(void)
{
    return 1;
}
