# Writes the built bridge's bytes as the C++ array ownBridgeImage, which the
# library compares the bridge beside it with (own_bridge.h). Rewritten only
# when the bytes change, so that an unchanged bridge recompiles nothing.
#   cmake -DBRIDGE=<Dunvarre.Bridge.dll> -DOUTPUT=<own_bridge_image.h> -P embed_bridge.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${BRIDGE}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed_bridge: ${BRIDGE} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[
// Generated from Dunvarre.Bridge.dll by embed_bridge.cmake as the library is
// built: the bridge this library belongs with.
#pragma once

namespace dunvarre::managed {

inline constexpr unsigned char ownBridgeImage[] = {
@bytes@
};

} // namespace dunvarre::managed
]] @ONLY)
