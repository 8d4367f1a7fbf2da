// decodePng() where the service is built without libpng (no libpng for the
// target, as for mingw-w64 on Debian): png= is refused at reading.
#include "png_image.h"

#include "emulator_settings.h"

namespace vantel::emulator {

std::vector<char> decodePng(const std::string &path, const std::vector<char> &,
                            control::FrameFormat &)
{
    throw SettingsError(path, "this build of the service reads no PNG (built without libpng)");
}

} // namespace vantel::emulator
