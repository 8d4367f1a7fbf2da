/* Saves one frame as a PNG file with libpng, where the demo was built with
 * it (png_writer.c); built without it (png_writer_missing.c), there is no
 * PNG output. */
#ifndef DUNVARRE_DEMO_PNG_WRITER_H
#define DUNVARRE_DEMO_PNG_WRITER_H

#include <stddef.h>
#include <stdint.h>

/* Writes 8-bit gray, 24-bit RGB or 32-bit RGBA pixels, rows of width pixels
 * packed top row first. Returns 1 on success, or 0 after saying on stderr why
 * no PNG was written (bad geometry, too few bytes, or a failed write). */
int write_frame_png(const char *path, const unsigned char *data, size_t length, int32_t width,
                    int32_t height, int32_t bits);

/* 1 when PNG output is built into the demo, 0 when it is not. */
int png_writer_built(void);

#endif
