# The mingw-w64 cross toolchain for TURBOMODE_MINGW_PROCESSOR (x86_64 or
# i686), shared by the two Windows toolchain files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TURBOMODE_MINGW_PROCESSOR})
set(_triple ${TURBOMODE_MINGW_PROCESSOR}-w64-mingw32)
# The POSIX threads flavour, named: Debian's alternatives point the plain
# names at -win32 (on 12 and 13), which a builder may change; the program
# uses no threads. What ran is read back from the cache (scripts/build-info).
find_program(CMAKE_C_COMPILER NAMES ${_triple}-gcc-posix ${_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_triple}-g++-posix ${_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_triple}-windres REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
