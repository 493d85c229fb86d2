// Runs of turbomode with a library of the tests' preloaded (frozen_clock.c,
// short_writes.c).
#pragma once

#include <string>
#include <vector>

#include "temp_registry.h"

// The words that run a command with library preloaded: `env` with the
// preload set. LD_PRELOAD splits its list at blanks and colons, so a library
// whose path has one is copied to spare (a directory) first; {} where
// neither path will do.
inline std::vector<std::string> PreloadEnv(const std::string& library, const fs::path& spare) {
  auto clean = [](const std::string& path) { return path.find_first_of(" :\t\n") == std::string::npos; };
  std::string preloaded = library;
  if (!clean(preloaded)) {
    fs::path copy = spare / fs::path(library).filename();
    if (!clean(copy.string())) return {};
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    preloaded = copy.string();
  }
  // A preload comes before the sanitizers' runtime, which must be told so;
  // the other sanitizers' options of a traced run as RunTurbomode sets them.
  return {"/usr/bin/env", "LD_PRELOAD=" + preloaded, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}
