/* A deliberately wrong writer for the power-loss test: it renames the new
 * value file into place without syncing its data first. The test must
 * catch it. Usage: rename_unsynced KEY_DIRECTORY */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const unsigned char value[16] = {'R', 'E', 'G', 'V', 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  if (argc != 2) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  int fd = openat(dir, ".tmp.wrong", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dir < 0 || fd < 0 || write(fd, value, sizeof value) != sizeof value || close(fd) != 0) return 1;
  /* Missing here: fdatasync(fd) before the rename. */
  if (renameat(dir, ".tmp.wrong", dir, "@QuendalTurboMode") != 0 || fsync(dir) != 0) return 1;
  return close(dir) != 0;
}
