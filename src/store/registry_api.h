// The registry API the store is written against: the system's own on
// Windows, our stand-in elsewhere. This is the only place that chooses.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "registry/registry.h"
#endif
