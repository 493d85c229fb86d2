/* A deliberately wrong writer for the power-loss test: it syncs the new
 * value file's data and renames it into place, but never syncs the
 * directory, so a success it reports can be lost. The test must catch it.
 * Usage: directory_unsynced KEY_DIRECTORY */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const unsigned char value[16] = {'R', 'E', 'G', 'V', 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  if (argc != 2) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  int fd = openat(dir, ".tmp.wrong", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dir < 0 || fd < 0 || write(fd, value, sizeof value) != sizeof value || fdatasync(fd) != 0 || close(fd) != 0) {
    return 1;
  }
  /* Missing after the rename: fsync(dir). */
  if (renameat(dir, ".tmp.wrong", dir, "@QuendalTurboMode") != 0) return 1;
  return close(dir) != 0;
}
