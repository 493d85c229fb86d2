// Runs of turbomode whose real-time clock stands still (frozen_clock.c,
// preloaded), so that their temporary names are known in advance.
#pragma once

#include <string>
#include <vector>

#include "temp_store.h"

#if !defined(TURBOMODE_FROZEN_CLOCK) || !defined(TURBOMODE_FROZEN_NANOSECONDS)
#error "TURBOMODE_FROZEN_CLOCK and TURBOMODE_FROZEN_NANOSECONDS must name the clock's library and its instant"
#endif

// The name of the temporary file that a run of pid whose clock stands still
// tries after skipping `skipped` names that exist.
inline std::string FrozenTemporaryName(long pid, unsigned skipped = 0) {
  return ".tmp." + std::to_string(pid) + "." + std::to_string(TURBOMODE_FROZEN_NANOSECONDS + skipped);
}

// The words that run a command with the frozen clock: `env` with the
// preload set. LD_PRELOAD splits its list at blanks and colons, so a library
// whose path has one is copied to spare (a directory) first; "" where
// neither path will do.
inline std::vector<std::string> FrozenClockEnv(const fs::path& spare) {
  auto clean = [](const std::string& path) { return path.find_first_of(" :\t\n") == std::string::npos; };
  std::string library = TURBOMODE_FROZEN_CLOCK;
  if (!clean(library)) {
    fs::path copy = spare / "frozen_clock.so";
    if (!clean(copy.string())) return {};
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    library = copy.string();
  }
  // A preload comes before the sanitizers' runtime, which must be told so;
  // the other sanitizers' options of a traced run as RunTurbomode sets them.
  return {"/usr/bin/env", "LD_PRELOAD=" + library, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}
