// Stand-in for the four registry calls turbomode makes, for systems without
// a registry API. Keys are directories under a root on disk; see
// docs/registry.md for the layout and the value file format.
//
// Names, widths and constant values follow the platform's registry API so
// that the store compiles unchanged against either.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef DWORD REGSAM;
typedef const char* LPCSTR;

struct RegistryKey;  // never defined: a handle is a table index, not a pointer
typedef RegistryKey* HKEY;
typedef HKEY* PHKEY;

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

// The codes the stand-in returns, with the platform's values.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L

// turbomode asks for KEY_SET_VALUE and sets a REG_DWORD; the others are
// here for the tests, which store other types and open keys for reading.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

// Opens the existing key lpSubKey ("A\B\C", '\' between names, matched
// without regard to ASCII case) under hKey, which is HKEY_LOCAL_MACHINE or a
// handle from an earlier open (turbomode opens below HKEY_LOCAL_MACHINE
// only; the tests open below handles too). An empty or null lpSubKey opens hKey itself.
// Never creates a key. With KEY_SET_VALUE in samDesired the caller must be
// allowed by the operating system to write the key's directory.
// Returns ERROR_SUCCESS and stores a new handle in *phkResult; otherwise
// ERROR_FILE_NOT_FOUND (no such key), ERROR_ACCESS_DENIED (refused),
// ERROR_INVALID_HANDLE (bad hKey), ERROR_INVALID_PARAMETER (phkResult
// null), ERROR_TOO_MANY_OPEN_FILES (64 keys open already) or
// ERROR_GEN_FAILURE (any other failure), and *phkResult is left null.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                   REGSAM samDesired, PHKEY phkResult);

// Creates or replaces the value lpValueName (null or "" for the key's
// default value) with type dwType and the cbData bytes at lpData. The
// replace is atomic: readers, and a crash, see the old value or the new one.
// The new data is synced before it is renamed into place; RegFlushKey makes
// the rename itself durable. Other values of the key are untouched.
// Returns ERROR_SUCCESS, or ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (the
// key was not opened with KEY_SET_VALUE, or the system refused),
// ERROR_INVALID_PARAMETER (the name cannot be stored, or lpData is null
// with cbData > 0) or ERROR_GEN_FAILURE (any other failure: no room, an
// I/O error, a file-size limit); on failure the old value, if any, is
// intact.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                    DWORD dwType, const BYTE* lpData, DWORD cbData);

// Returns ERROR_SUCCESS once every change made through hKey is on permanent
// storage (the key's directory is synced); otherwise ERROR_INVALID_HANDLE,
// or ERROR_GEN_FAILURE for a failed sync.
LONG RegFlushKey(HKEY hKey);

// Releases hKey. Returns ERROR_SUCCESS; ERROR_INVALID_HANDLE for a handle
// that is not open (never opened, or already closed); ERROR_GEN_FAILURE if
// the system reported an error while closing (the handle is released
// anyway; an interrupted close is no error).
LONG RegCloseKey(HKEY hKey);
