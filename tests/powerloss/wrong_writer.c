/* Deliberately wrong writers for the power-loss test, which must catch each:
 * they store FAST in the key's directory as turbomode does (a temporary
 * file, written, renamed over the value's file), but for one fault:
 *   rename_unsynced     the data is not synced before the rename;
 *   directory_unsynced  the directory is never synced after it, so a
 *                       success it reports can be lost;
 *   sync_after_rename   the data is synced only after the rename: until
 *                       then, a commit of the file system's own can make
 *                       the rename durable and not the data.
 * Usage: wrong_writer FAULT KEY_DIRECTORY [SECONDS]
 * SECONDS (sync_after_rename only; default 0) is a pause between the rename
 * and the sync, to see the fault on a live mount with a short commit
 * interval. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "facts.h"

int main(int argc, char** argv) {
  static const char value[] = TURBOMODE_VALUE_FILE_FAST;
  if (argc != 3 && argc != 4) return 2;
  const char* fault = argv[1];
  int rename_unsynced = strcmp(fault, "rename_unsynced") == 0;
  int directory_unsynced = strcmp(fault, "directory_unsynced") == 0;
  int sync_after_rename = strcmp(fault, "sync_after_rename") == 0;
  if (!rename_unsynced && !directory_unsynced && !sync_after_rename) {
    fprintf(stderr, "no fault %s\n", fault);
    return 2;
  }
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY);
  int fd = openat(dir, ".tmp.wrong", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dir < 0 || fd < 0 || write(fd, value, sizeof value - 1) != sizeof value - 1) return 1;
  if (!rename_unsynced && !sync_after_rename && fdatasync(fd) != 0) return 1;
  if (!sync_after_rename && close(fd) != 0) return 1;
  if (renameat(dir, ".tmp.wrong", dir, TURBOMODE_TREE_VALUE_FILE) != 0) return 1;
  if (sync_after_rename) {
    if (argc == 4) sleep((unsigned)atoi(argv[3]));
    if (fdatasync(fd) != 0 || close(fd) != 0) return 1;
  }
  if (!directory_unsynced && fsync(dir) != 0) return 1;
  return close(dir) != 0;
}
