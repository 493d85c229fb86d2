// The registry API the store is written against: the system's own on
// Windows, our stand-in elsewhere. This is the only place in the code that
// chooses; the build links what this includes (advapi32, or the stand-in's
// library, in src/console/CMakeLists.txt), on the same test of _WIN32/WIN32.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "registry/registry.h"
#endif
