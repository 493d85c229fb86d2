// The driver settings store: the four registry calls and their statuses.
#include "store/store.h"

#include <stdio.h>

namespace {

// Relative to the HKEY_LOCAL_MACHINE handle passed with it, so the hive's name is not repeated
// here.
constexpr char kDriverKey[] = "System\\CurrentControlSet\\Services\\KELMORAX";
constexpr char kModeValue[] = "QuendalTurboMode";

// Hands status back unchanged, so that a failing step can print and return in one statement.
RunStatus Fail(const char* message, RunStatus status) {
  fputs(message, stdout);
  return status;
}

}  // namespace

RunStatus StoreTurboMode(DWORD mode) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return Fail(" open key failed!!\n", kOpenKeyFailed);
  }
  // Least significant byte first, whatever the host's byte order.
  const BYTE data[4] = {static_cast<BYTE>(mode), static_cast<BYTE>(mode >> 8), static_cast<BYTE>(mode >> 16),
                        static_cast<BYTE>(mode >> 24)};
  // The size passed is 4, the array's whole length, which is what a REG_DWORD holds.
  if (RegSetValueExA(key, kModeValue, 0, REG_DWORD, data, sizeof data) != ERROR_SUCCESS) {
    return Fail(">> setValue failed\n", kSetValueFailed);
  }
  // The flush needs the handle still open, so it comes before the close.
  if (RegFlushKey(key) != ERROR_SUCCESS) return Fail(">> FlushKey  failed\n", kFlushKeyFailed);
  if (RegCloseKey(key) != ERROR_SUCCESS) return Fail(">> close key  failed\n", kCloseKeyFailed);
  return kStored;
}
