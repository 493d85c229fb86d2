// Stand-in for the four registry calls turbomode makes, for Linux, which has
// no registry API. Keys are directories under a root on disk; see
// docs/registry.md for the layout and the value file format.
//
// Names, widths and constant values follow the platform's registry API so
// that the store compiles unchanged against either. Only what turbomode
// passes is served; anything else is refused with the platform's error.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef DWORD REGSAM;
typedef const char* LPCSTR;

struct RegistryKey;  // never defined: a handle is a number, not a pointer
typedef RegistryKey* HKEY;
typedef HKEY* PHKEY;

// As the platform defines it: the 32-bit value sign-extended to a pointer's
// width, so 0xFFFFFFFF80000002 with 64-bit pointers.
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)(intptr_t)(LONG)0x80000002u)

// The codes the stand-in returns, with the platform's values.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L

#define KEY_SET_VALUE 0x0002u
#define REG_DWORD 4u

// Opens the existing key lpSubKey ("A\B\C", '\' between names, matched
// without regard to ASCII case) below HKEY_LOCAL_MACHINE for setting values;
// an empty or null lpSubKey opens HKEY_LOCAL_MACHINE's own key. Never creates
// a key. ulOptions is ignored. One key is open at a time.
// Returns ERROR_SUCCESS with the new handle in *phkResult. Otherwise
// *phkResult is left null and the result is ERROR_INVALID_PARAMETER
// (phkResult null), ERROR_INVALID_HANDLE (hKey is not HKEY_LOCAL_MACHINE),
// ERROR_ACCESS_DENIED (samDesired is not KEY_SET_VALUE; the caller may not
// read, write and search the key's directory, all three needed: write and
// search to make and rename the value's files, read because the directory
// is opened for reading, to list its names and to sync it; the directory is
// immutable or on a read-only file system), ERROR_TOO_MANY_OPEN_FILES (a
// key is open already), ERROR_FILE_NOT_FOUND (no such key: no directory at
// its path, or no registry tree at the root) or ERROR_GEN_FAILURE (any other
// failure).
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Creates or replaces the value lpValueName (null or "" for the key's
// default value) with type dwType and the cbData bytes at lpData, any type
// and any length. The replace is atomic: readers, and a crash, see the old
// value or the new one. The new data is synced before it is renamed into
// place; RegFlushKey makes the rename itself durable. Other values of the
// key are untouched. Reserved is ignored.
// Returns ERROR_SUCCESS. Otherwise the old value, if any, is intact and
// the result is ERROR_INVALID_HANDLE (hKey not open), ERROR_INVALID_PARAMETER
// (the name cannot be stored, or lpData is null with cbData > 0),
// ERROR_ACCESS_DENIED (the system refused, or a directory stands where the
// value's file would) or ERROR_GEN_FAILURE (any other failure: no room, an
// I/O error, a file-size limit).
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);

// Makes every change made through hKey durable (syncs the key's directory).
// Returns ERROR_SUCCESS once it is; otherwise ERROR_INVALID_HANDLE (hKey not
// open) or ERROR_GEN_FAILURE (the sync failed).
LONG RegFlushKey(HKEY hKey);

// Releases hKey; a closed handle is never valid again, not even once a
// later open has taken its place.
// Returns ERROR_SUCCESS; otherwise ERROR_INVALID_HANDLE (hKey not open:
// never opened, or closed already) or ERROR_GEN_FAILURE (the system reported
// an error while closing; the handle is released anyway, and an interrupted
// close is no error).
LONG RegCloseKey(HKEY hKey);
