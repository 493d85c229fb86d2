// Writes the controller's mode into its driver's registry key.
#pragma once

#include "store/registry_api.h"

// The mode value, stored as a REG_DWORD.
constexpr DWORD kModeFast = 0;
constexpr DWORD kModeTurbo = 1;

// Run statuses: which registry step failed. They become the exit status;
// 3 is never used.
enum RunStatus : int {
  kStored = 0,
  kOpenKeyFailed = 1,
  kSetValueFailed = 2,
  kFlushKeyFailed = 4,
  kCloseKeyFailed = 5,
};

// Opens HKEY_LOCAL_MACHINE "System\CurrentControlSet\Services\KELMORAX" for
// setting values, sets "QuendalTurboMode" to mode as a REG_DWORD, flushes
// the key and closes it. The first step that fails writes its message to
// standard output and ends the sequence; no later call is made and the open
// handle is left for the process's end to release.
// Returns kStored, or the status of the step that failed.
RunStatus StoreTurboMode(DWORD mode);
