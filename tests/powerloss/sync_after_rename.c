/* A deliberately wrong writer for the power-loss test: it renames the new
 * value file into place first and syncs its data only afterwards. Until the
 * sync, a commit of the file system's own can make the rename durable and
 * not the data. The test must catch it.
 * Usage: sync_after_rename KEY_DIRECTORY [SECONDS]
 * SECONDS (default 0) is a pause between the rename and the sync, to see
 * the fault on a live mount with a short commit interval. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const unsigned char value[16] = {'R', 'E', 'G', 'V', 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  if (argc != 2 && argc != 3) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  int fd = openat(dir, ".tmp.wrong", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dir < 0 || fd < 0 || write(fd, value, sizeof value) != sizeof value) return 1;
  /* Wrong order: the rename before fdatasync(fd). */
  if (renameat(dir, ".tmp.wrong", dir, "@QuendalTurboMode") != 0) return 1;
  if (argc == 3) sleep((unsigned)atoi(argv[2]));
  if (fdatasync(fd) != 0 || close(fd) != 0 || fsync(dir) != 0) return 1;
  return close(dir) != 0;
}
