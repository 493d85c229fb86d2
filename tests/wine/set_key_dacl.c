/* Test helper for the Wine tests: sets the DACL of a key under
 * HKEY_LOCAL_MACHINE from an SDDL string, as an administrator would with
 * the key's permissions dialog. Wine's `reg` has no way to do it.
 * Usage: set_key_dacl SUBKEY SDDL. Exit status 0 on success, 1 otherwise,
 * with the failing call's error code on standard output. */
#include <windows.h>  // first: sddl.h needs its types

#include <sddl.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  PSECURITY_DESCRIPTOR sd = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[2], SDDL_REVISION_1, &sd, NULL)) {
    printf("bad SDDL: %lu\n", GetLastError());
    return 1;
  }
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, argv[1], 0, WRITE_DAC, &key);
  if (rc == ERROR_SUCCESS) rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
  if (rc == ERROR_SUCCESS) rc = RegCloseKey(key);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) printf("error %ld\n", rc);
  return rc == ERROR_SUCCESS ? 0 : 1;
}
