// Runs of turbomode whose real-time clock stands still (frozen_clock.c,
// preloaded), so that their temporary names are known in advance.
#pragma once

#include <string>
#include <vector>

#include "preload.h"
#include "temp_registry.h"

#if !defined(TURBOMODE_FROZEN_CLOCK) || !defined(TURBOMODE_FROZEN_NANOSECONDS)
#error "TURBOMODE_FROZEN_CLOCK and TURBOMODE_FROZEN_NANOSECONDS must name the clock's library and its instant"
#endif

// The name of the temporary file that a run of pid whose clock stands still
// tries after skipping `skipped` names that exist.
inline std::string FrozenTemporaryName(long pid, unsigned skipped = 0) {
  return ".tmp." + std::to_string(pid) + "." + std::to_string(TURBOMODE_FROZEN_NANOSECONDS + skipped);
}

// The words that run a command with the frozen clock (see PreloadEnv).
inline std::vector<std::string> FrozenClockEnv(const fs::path& spare) {
  return PreloadEnv(TURBOMODE_FROZEN_CLOCK, spare);
}
