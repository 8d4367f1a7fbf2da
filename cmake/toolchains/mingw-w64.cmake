# What both Windows cross builds with Debian's mingw-w64 share; the file of
# each architecture sets `triplet` and CMAKE_SYSTEM_PROCESSOR, then
# includes this one.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix variants: their C++ library has std::thread and std::mutex
# (on winpthread); the -win32 variants have neither.
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

# Libraries, headers and packages come from the target's root only, never
# from the build machine's; and from the prefixes a user names in
# CMAKE_PREFIX_PATH (an installed Windows Dunvarre, say), which are searched
# as they are rather than below that root.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread are part of this compiler, not of Windows:
# no Windows machine has their DLLs. Linking them statically into every DLL
# and program built with this toolchain lets a user copy just the project's
# own DLLs. It is a property of the toolchain, the same for every target
# (GoogleTest and a consumer's own targets included), so it lives here rather
# than in each target. `-static` is the one switch that covers winpthread
# too: -static-libgcc/-static-libstdc++ alone leave libwinpthread-1.dll
# imported. Windows' own DLLs are still linked through their import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
