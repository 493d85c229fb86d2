/* The floor for the benchmark: the durable atomic replace of one value file
 * and nothing else, as a hand-written C program would do it.
 * Usage: floor KEY_DIRECTORY */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const unsigned char value[16] = {'R', 'E', 'G', 'V', 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  if (argc != 2) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  int fd = openat(dir, ".tmp.floor", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, value, sizeof value) != sizeof value || fdatasync(fd) != 0 || close(fd) != 0) return 1;
  if (renameat(dir, ".tmp.floor", dir, "@QuendalTurboMode") != 0 || fsync(dir) != 0) return 1;
  return close(dir) != 0;
}
