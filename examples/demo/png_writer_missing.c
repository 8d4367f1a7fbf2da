/* The PNG writer of a demo built without libpng, which is not always there
 * for the target (Debian has none for its mingw-w64 cross compilers). */
#include "png_writer.h"

#include "program_name.h"

#include <stdio.h>

int png_writer_built(void)
{
    return 0;
}

int write_frame_png(const char *path, const unsigned char *data, size_t length, int32_t width,
                    int32_t height, int32_t bits)
{
    (void)path, (void)data, (void)length, (void)width, (void)height, (void)bits;
    fprintf(stderr, PROG ": no PNG written: PNG output not built into this demo\n");
    return 0;
}
